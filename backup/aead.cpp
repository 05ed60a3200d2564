#include "backup/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plat_file.h"

void aead_fatal(const char *step) {
    fprintf(stderr, "fatal: OpenSSL %s failed\n", step);
    abort();
}

static const EVP_CIPHER *aead_fetch(const char *name, const char *step) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        aead_fatal(step);
    }
    return c;
}

const EVP_CIPHER *aead_cipher_for_type(uint32_t type) {
    // Function-local statics give the once-per-process fetch that racing
    // workers may trigger; the objects live until the process ends.
    if (type == encryption_aes_256_gcm) {
        static const EVP_CIPHER *aes = aead_fetch("AES-256-GCM", "fetching AES-256-GCM");
        return aes;
    }
    if (type == encryption_chacha20_poly1305) {
        static const EVP_CIPHER *chacha = aead_fetch("ChaCha20-Poly1305",
            "fetching ChaCha20-Poly1305");
        return chacha;
    }
    return nullptr;
}

uint64_t aead_sealed_size(uint32_t type, uint64_t n) {
    return type == encryption_none ? n : n + aead_overhead;
}

uint64_t aead_encrypt(uint32_t type, const uint8_t *key, const void *src, uint64_t n, void *dst,
    uint64_t dst_cap) {
    const EVP_CIPHER *cipher = aead_cipher_for_type(type);
    // OpenSSL takes the length as an int; a longer plaintext is a caller bug.
    if (cipher == nullptr || dst_cap < aead_sealed_size(type, n) || n > INT32_MAX) {
        aead_fatal("encrypt: invalid arguments");
    }
    uint8_t *out = static_cast<uint8_t *>(dst);
    if (RAND_bytes(out, aead_nonce_size) != 1) {
        aead_fatal("RAND_bytes");
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        aead_fatal("EVP_CIPHER_CTX_new");
    }
    if (EVP_EncryptInit_ex2(ctx, cipher, key, out, nullptr) != 1) {
        aead_fatal("EVP_EncryptInit_ex2");
    }
    int len1 = 0;
    if (n != 0 && EVP_EncryptUpdate(ctx, out + aead_nonce_size, &len1,
                      static_cast<const uint8_t *>(src), static_cast<int>(n)) != 1) {
        aead_fatal("EVP_EncryptUpdate");
    }
    int len2 = 0;
    if (EVP_EncryptFinal_ex(ctx, out + aead_nonce_size + len1, &len2) != 1) {
        aead_fatal("EVP_EncryptFinal_ex");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aead_tag_size, out + aead_nonce_size + n) !=
        1) {
        aead_fatal("EVP_CTRL_AEAD_GET_TAG");
    }
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<uint64_t>(len1) + static_cast<uint64_t>(len2) + aead_overhead;
}

status_code aead_dctx_init(aead_dctx *c, uint32_t type, const uint8_t *key) {
    const EVP_CIPHER *cipher = aead_cipher_for_type(type);
    if (cipher == nullptr) {
        return status_invalid;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        aead_fatal("EVP_CIPHER_CTX_new");
    }
    // The key schedule is made here once; each block then sets only its
    // nonce, which keeps the cipher and the key.
    if (EVP_DecryptInit_ex2(ctx, cipher, key, nullptr, nullptr) != 1) {
        aead_fatal("EVP_DecryptInit_ex2");
    }
    c->ctx = ctx;
    return status_ok;
}

void aead_dctx_destroy(aead_dctx *c) {
    EVP_CIPHER_CTX_free(c->ctx);
    c->ctx = nullptr;
}

status_code aead_dctx_decrypt(aead_dctx *c, const void *sealed, uint64_t sealed_len, void *dst,
    uint64_t dst_cap, uint64_t *out_len) {
    if (sealed_len <= aead_overhead || c->ctx == nullptr) {
        return status_invalid;
    }
    uint64_t n = sealed_len - aead_overhead;
    if (dst_cap < n || n > INT32_MAX) {
        return status_invalid;
    }
    const uint8_t *in = static_cast<const uint8_t *>(sealed);
    uint8_t *out = static_cast<uint8_t *>(dst);
    EVP_CIPHER_CTX *ctx = c->ctx;
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, in, nullptr) != 1) {
        aead_fatal("EVP_DecryptInit_ex2");
    }
    int len1 = 0;
    if (EVP_DecryptUpdate(ctx, out, &len1, in + aead_nonce_size, static_cast<int>(n)) != 1) {
        aead_fatal("EVP_DecryptUpdate");
    }
    // SET_TAG takes a non-const pointer but only reads the tag.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aead_tag_size,
            const_cast<uint8_t *>(in + aead_nonce_size + n)) != 1) {
        aead_fatal("EVP_CTRL_AEAD_SET_TAG");
    }
    int len2 = 0;
    if (EVP_DecryptFinal_ex(ctx, out + len1, &len2) != 1) {
        // The update already wrote unauthenticated plaintext; leave none of it
        // behind for a caller that forgets to discard the buffer.
        OPENSSL_cleanse(out, n);
        return status_decrypt_failed;
    }
    if (out_len != nullptr) {
        *out_len = static_cast<uint64_t>(len1) + static_cast<uint64_t>(len2);
    }
    return status_ok;
}

status_code aead_decrypt(uint32_t type, const uint8_t *key, const void *sealed, uint64_t sealed_len,
    void *dst, uint64_t dst_cap, uint64_t *out_len) {
    // The cipher is fetched and keyed first, so a broken library ends the
    // process even for bad arguments.
    aead_dctx c{};
    status_code rc = aead_dctx_init(&c, type, key);
    if (rc == status_ok) {
        rc = aead_dctx_decrypt(&c, sealed, sealed_len, dst, dst_cap, out_len);
    }
    aead_dctx_destroy(&c);
    return rc;
}

static int aead_is_hex(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static uint8_t aead_hex_value(uint8_t c) {
    if (c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

status_code aead_load_key_file(const char *path, uint8_t *key) {
    uint8_t buf[aead_key_file_read_max];
    uint64_t len = 0;
    // Any file that cannot be read, a directory included, counts as one
    // that cannot be opened.
    status_code rc = plat_file_read_head(path, buf, sizeof buf, &len) == status_ok
                       ? status_ok
                       : status_not_found;
    while (rc == status_ok && len > 0 &&
           (buf[len - 1] == '\t' || buf[len - 1] == '\n' || buf[len - 1] == '\r' ||
               buf[len - 1] == ' ')) {
        len--;
    }
    if (rc == status_ok && len != 2 * aead_key_size) {
        rc = status_invalid;
    }
    for (size_t i = 0; rc == status_ok && i < len; i++) {
        if (!aead_is_hex(buf[i])) {
            rc = status_invalid;
        }
    }
    if (rc == status_ok) {
        for (uint32_t j = 0; j < aead_key_size; j++) {
            key[j] = static_cast<uint8_t>(
                aead_hex_value(buf[2 * j]) << 4 | aead_hex_value(buf[2 * j + 1]));
        }
    }
    // The file's bytes are the key in another form: do not leave them on the stack.
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

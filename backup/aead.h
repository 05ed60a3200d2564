// Sealed blocks and the key file. A sealed block of n plaintext bytes is
//   nonce (12 random bytes) | ciphertext (n bytes) | tag (16 bytes)
// sealed with AES-256-GCM or ChaCha20-Poly1305 under a 32-byte key, with no
// associated data: n + aead_overhead bytes in all.
//
// Failures inside OpenSSL (and bad arguments to aead_encrypt) end the process
// through aead_fatal; a tag that does not verify is status_decrypt_failed.
// Nothing here logs, and the key never appears in any output.
//
// Threads: aead_cipher_for_type, aead_sealed_size, aead_encrypt and
// aead_decrypt are safe from many threads at once (each call has its own
// cipher context; the cipher objects are fetched once per process). An
// aead_dctx is used by one thread at a time. aead_load_key_file on any
// thread.
#pragma once

#include <cstdint>

#include "common/status.h"

struct evp_cipher_st;     // OpenSSL's EVP_CIPHER
struct evp_cipher_ctx_st; // OpenSSL's EVP_CIPHER_CTX

// The encryption_type byte of a backup header.
typedef uint8_t encryption_type;

enum : encryption_type {
    encryption_none = 0,              // blocks stored unsealed
    encryption_aes_256_gcm = 1,       // shown as "AES-256-GCM"
    encryption_chacha20_poly1305 = 2, // shown as "ChaCha20-Poly1305"
};

constexpr uint32_t aead_key_size = 32;
constexpr uint32_t aead_nonce_size = 12;
constexpr uint32_t aead_tag_size = 16;
constexpr uint32_t aead_overhead = aead_nonce_size + aead_tag_size; // 28
// Bytes of the key file that are read; the rest is ignored.
constexpr uint32_t aead_key_file_read_max = 127;

// The OpenSSL cipher object for types 1 and 2, fetched on first use (once per
// process, safely when threads race) and never freed; NULL for any other
// type, fetching nothing. A failed fetch ends the process with "fetching
// AES-256-GCM" or "fetching ChaCha20-Poly1305".
const evp_cipher_st *aead_cipher_for_type(uint32_t type);

// The sealed length of n plaintext bytes: n + 28 for every type but 0
// (unknown types included), n for type 0.
uint64_t aead_sealed_size(uint32_t type, uint64_t n);

// Seals n bytes of plaintext under key (32 bytes) into dst: a fresh nonce
// from RAND_bytes, the ciphertext, the tag. Returns the sealed length n + 28.
// Ends the process ("encrypt: invalid arguments") for a type without a cipher
// or dst_cap below aead_sealed_size, and on any OpenSSL failure. n below 2 GiB.
uint64_t aead_encrypt(uint32_t type, const uint8_t *key, const void *src, uint64_t n, void *dst,
    uint64_t dst_cap);

// Opens a sealed block of sealed_len bytes into dst (dst_cap must be at least
// sealed_len - 28). Returns 0 with *out_len (may be NULL) the plaintext length;
// status_invalid when sealed_len <= 28, the type has no cipher, or dst_cap is
// too small (dst untouched); status_decrypt_failed when the tag does not verify
// (wrong key, wrong cipher, or any altered byte of nonce, ciphertext or tag):
// then dst holds no plaintext (its first sealed_len - 28 bytes are zeroed) and
// *out_len is not written. Ends the process on an OpenSSL failure other than
// the tag check.
status_code aead_decrypt(uint32_t type, const uint8_t *key, const void *sealed, uint64_t sealed_len,
    void *dst, uint64_t dst_cap, uint64_t *out_len);

// A decryption context keyed once, for many sealed blocks under one type and
// key: making and keying a cipher context costs more than opening a small
// block with one, so a thread that opens many keeps its own. Zero it before
// aead_dctx_init; aead_dctx_destroy after the last use.
struct aead_dctx {
    evp_cipher_ctx_st *ctx; // null until keyed
};

// Keys c for type's cipher under key (32 bytes). 0, or status_invalid for a
// type without a cipher (c stays unkeyed). Ends the process on an OpenSSL
// failure.
status_code aead_dctx_init(aead_dctx *c, uint32_t type, const uint8_t *key);
// Opens a sealed block with c's cipher and key; the contract of aead_decrypt.
// A failed block leaves c usable for the next.
status_code aead_dctx_decrypt(aead_dctx *c, const void *sealed, uint64_t sealed_len, void *dst,
    uint64_t dst_cap, uint64_t *out_len);
// Frees c's context, its key schedule wiped; c is unkeyed again. Harmless on
// an unkeyed c.
void aead_dctx_destroy(aead_dctx *c);

// Loads the 32-byte key from a key file: the first 127 bytes are read, the
// trailing TAB, LF, CR and SPACE are cut, and exactly 64 hexadecimal digits
// (either case) must remain with nothing before them; digit pair j is key byte
// j, high nibble first. Returns 0 with key written; status_not_found when the
// file cannot be opened (any reason); status_invalid when it is empty or the
// rest is not 64 hex digits. key (32 bytes) is written only on success.
status_code aead_load_key_file(const char *path, uint8_t *key);

// Writes "fatal: OpenSSL <step> failed\n" to standard error and aborts.
[[noreturn]] void aead_fatal(const char *step);

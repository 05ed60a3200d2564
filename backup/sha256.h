// SHA-256 through OpenSSL's EVP digest interface. Any failure of the crypto
// library ends the process with "fatal: OpenSSL SHA-256 failed".
#pragma once

#include <cstdint>

struct evp_md_ctx_st;

// One streaming digest: the library's context, or null. Owned by the caller,
// used by one thread at a time; init, any number of updates, then final.
struct sha256_ctx {
    evp_md_ctx_st *md;
};

void sha256_init(sha256_ctx *h);
// A length of 0 does nothing (no library call; data may then be null).
void sha256_update(sha256_ctx *h, const void *data, uint64_t len);
// Writes the digest and releases the context (h->md becomes null).
void sha256_final(sha256_ctx *h, uint8_t out[32]);
// One-shot digest. Safe from many threads at once.
void sha256_digest(const void *data, uint64_t len, uint8_t out[32]);
// 64 lowercase hex characters and a NUL.
void sha256_to_hex(const uint8_t digest[32], char out[65]);
// 1 when the n bytes are equal, else 0.
int sha256_equal(const void *a, const void *b, uint64_t n);
// bit 0: AVX2 usable; bit 1: SHA extensions present.
uint32_t sha256_cpu_features(void);
// "SHA-NI", "AVX2", "SSSE3" or "scalar", with "*" when OPENSSL_ia32cap is set.
const char *sha256_impl_name(void);
// Writes "fatal: OpenSSL SHA-256 failed\n" to standard error and aborts.
[[noreturn]] void sha256_fatal(void);

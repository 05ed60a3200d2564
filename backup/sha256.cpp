/*
 * Computes SHA-256 digests through OpenSSL and works out which processor features bear on their
 * speed. A streaming digest carries one library context in h->md from sha256_init through
 * sha256_update to sha256_final, while sha256_digest needs no sha256_ctx; both take the algorithm
 * from sha256_md, and a failed library call ends in sha256_fatal. For the processor,
 * sha256_cpu_probe fills a register record, the two _from functions decide from that record alone,
 * and sha256_cpu_features and sha256_impl_name join the two steps.
 */
#include "backup/sha256.h"
#include "backup/sha256_int.h"

#include <cpuid.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Fetched once per process and never freed: every later digest shares it,
// and the function-local static makes concurrent first use safe.
EVP_MD *sha256_md() {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr)
        sha256_fatal();
    return md;
}

constexpr uint32_t leaf1_ecx_ssse3 = 1u << 9;
constexpr uint32_t leaf1_ecx_osxsave = 1u << 27;
constexpr uint32_t leaf1_ecx_avx = 1u << 28;
constexpr uint32_t leaf7_ebx_bmi1 = 1u << 3;
constexpr uint32_t leaf7_ebx_avx2 = 1u << 5;
constexpr uint32_t leaf7_ebx_bmi2 = 1u << 8;
constexpr uint32_t leaf7_ebx_sha = 1u << 29;
constexpr uint64_t xcr0_sse_avx = 0x6; // bits 1 (SSE state) and 2 (AVX state)

uint64_t read_xcr0() {
    // Inline asm in place of _xgetbv, which would need -mxsave for the file.
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// AVX needs the processor and the operating system to agree: both CPUID bits, and both state bits
// in XCR0. An XCR0 of 0x7 passes, while 0x3 leaves 0x2 after the mask and fails.
bool avx_usable(const sha256_cpu_regs *r) {
    uint32_t need = leaf1_ecx_osxsave | leaf1_ecx_avx;
    return (r->leaf1_ecx & need) == need && (r->xcr0 & xcr0_sse_avx) == xcr0_sse_avx;
}

uint32_t leaf7(const sha256_cpu_regs *r) { return r->max_leaf >= 7 ? r->leaf7_ebx : 0; }

} // namespace

void sha256_fatal(void) {
    static const char text[] = "fatal: OpenSSL SHA-256 failed\n";
    // A direct write has no stdio buffer that abort could leave unflushed; the - 1 drops the
    // terminating NUL.
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    abort();
}

void sha256_init(sha256_ctx *h) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        sha256_fatal();
    if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1)
        sha256_fatal();
    // The old h->md is overwritten without being read or freed, so a digest already under way must
    // go through sha256_final first.
    h->md = ctx;
}

void sha256_update(sha256_ctx *h, const void *data, uint64_t len) {
    if (len == 0)
        return;
    if (EVP_DigestUpdate(h->md, data, len) != 1)
        sha256_fatal();
}

void sha256_final(sha256_ctx *h, uint8_t out[32]) {
    if (EVP_DigestFinal_ex(h->md, out, nullptr) != 1)
        sha256_fatal();
    EVP_MD_CTX_free(h->md);
    h->md = nullptr;
}

void sha256_digest(const void *data, uint64_t len, uint8_t out[32]) {
    EVP_MD *md = sha256_md();
    // OpenSSL wants a non-null pointer even for an empty message.
    static const unsigned char empty = 0;
    if (EVP_Digest(len ? data : &empty, len, out, nullptr, md, nullptr) != 1)
        sha256_fatal();
}

void sha256_to_hex(const uint8_t digest[32], char out[65]) {
    static const char alphabet[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // High half first: 0xA7 becomes 'a' then '7'.
        out[2 * i] = alphabet[digest[i] >> 4];
        out[2 * i + 1] = alphabet[digest[i] & 0xF];
    }
    out[64] = '\0';
}

int sha256_equal(const void *a, const void *b, uint64_t n) {
    // memcmp needs valid pointers even for no bytes, so an empty comparison is answered before it
    // and may pass null.
    if (n == 0)
        return 1;
    return std::memcmp(a, b, n) == 0 ? 1 : 0;
}

void sha256_cpu_probe(sha256_cpu_regs *out) {
    sha256_cpu_regs r{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    r.max_leaf = a;
    if (r.max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        r.leaf1_ecx = c;
        uint32_t need = leaf1_ecx_osxsave | leaf1_ecx_avx;
        // XGETBV faults unless the OS enabled XSAVE, so test OSXSAVE first.
        if ((r.leaf1_ecx & need) == need)
            r.xcr0 = read_xcr0();
    }
    if (r.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7_ebx = b;
    }
    *out = r;
}

uint32_t sha256_cpu_features_from(const sha256_cpu_regs *r) {
    if (r->max_leaf < 7)
        return 0;
    uint32_t f = 0;
    if (avx_usable(r) && (r->leaf7_ebx & leaf7_ebx_avx2))
        f |= 1u;
    if (r->leaf7_ebx & leaf7_ebx_sha)
        f |= 2u;
    return f;
}

const char *sha256_impl_name_from(const sha256_cpu_regs *r, int ia32cap_set) {
    static const char *const plain[] = {"SHA-NI", "AVX2", "SSSE3", "scalar"};
    static const char *const starred[] = {"SHA-NI*", "AVX2*", "SSSE3*", "scalar*"};
    int pick = 3;
    if (r->max_leaf != 0) {
        uint32_t l7 = leaf7(r);
        bool ssse3 = (r->leaf1_ecx & leaf1_ecx_ssse3) != 0;
        uint32_t avx2_set = leaf7_ebx_avx2 | leaf7_ebx_bmi1 | leaf7_ebx_bmi2;
        // Order decides: a processor with SHA, SSSE3 and AVX2 reports SHA-NI. Without SSSE3 the
        // SHA bit is not enough, and the AVX2 test comes next.
        if ((l7 & leaf7_ebx_sha) && ssse3)
            pick = 0;
        else if (avx_usable(r) && (l7 & avx2_set) == avx2_set)
            pick = 1;
        else if (ssse3)
            pick = 2;
    }
    return ia32cap_set ? starred[pick] : plain[pick];
}

uint32_t sha256_cpu_features(void) {
    sha256_cpu_regs r;
    sha256_cpu_probe(&r);
    return sha256_cpu_features_from(&r);
}

const char *sha256_impl_name(void) {
    sha256_cpu_regs r;
    sha256_cpu_probe(&r);
    // Only the variable's presence counts; its value is not looked at, so the star warns that
    // OpenSSL may run something other than the name says.
    return sha256_impl_name_from(&r, getenv("OPENSSL_ia32cap") != nullptr);
}

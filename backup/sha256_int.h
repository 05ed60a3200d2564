// Internal to SHA-256: only backup/sha256.cpp and its tests include this.
#pragma once

#include <cstdint>

#include "backup/sha256.h"

// The processor registers behind sha256_cpu_features and sha256_impl_name,
// so their rules can be checked for any processor. sha256_cpu_probe reads
// the running one: CPUID leaf 0 EAX, leaf 1 ECX, leaf 7 EBX (0 when the
// highest leaf is below 7) and XCR0 (0 unless leaf 1 shows both OSXSAVE and
// AVX).
struct sha256_cpu_regs {
    uint32_t max_leaf;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint64_t xcr0;
};
void sha256_cpu_probe(sha256_cpu_regs *out);
// sha256_cpu_features and sha256_impl_name over given registers; ia32cap_set
// says whether OPENSSL_ia32cap is in the environment. Pure functions.
uint32_t sha256_cpu_features_from(const sha256_cpu_regs *regs);
const char *sha256_impl_name_from(const sha256_cpu_regs *regs, int ia32cap_set);

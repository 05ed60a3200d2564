#include "backup/crc32c.h"
#include "backup/crc32c_int.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>

namespace {

constexpr uint32_t crc32c_poly_reflected = 0x82F63B78u;

struct crc32c_table_t {
    uint32_t entry[256];
};

// Built on the first table-path call only, so a processor with SSE4.2 never
// pays for it; the function-local static makes concurrent first use safe.
const crc32c_table_t &crc32c_table() {
    static const crc32c_table_t table = [] {
        crc32c_table_t t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ crc32c_poly_reflected : c >> 1;
            t.entry[i] = c;
        }
        return t;
    }();
    return table;
}

int cpu_has_sse42() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    return (c & bit_SSE4_2) ? 1 : 0;
}

// The processor test is made once per process, on the first crc32c_update.
int hw_selected() {
    static const int answer = cpu_has_sse42();
    return answer;
}

} // namespace

// Compiled for SSE4.2 alone, so the rest of the build stays baseline x86-64
// and this path is reached only after the processor test.
__attribute__((target("sse4.2"))) uint32_t crc32c_update_hw(uint32_t crc, const void *data,
    uint64_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t r = static_cast<uint32_t>(~crc);
    while (len >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8); // unaligned little-endian load
        r = _mm_crc32_u64(r, v);
        p += 8;
        len -= 8;
    }
    uint32_t r32 = static_cast<uint32_t>(r);
    if (len >= 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        r32 = _mm_crc32_u32(r32, v);
        p += 4;
        len -= 4;
    }
    while (len > 0) {
        r32 = _mm_crc32_u8(r32, *p++);
        len--;
    }
    return ~r32;
}

uint32_t crc32c_update_sw(uint32_t crc, const void *data, uint64_t len) {
    if (len == 0)
        return crc;
    const uint32_t *t = crc32c_table().entry;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t r = ~crc;
    for (uint64_t i = 0; i < len; i++)
        r = (r >> 8) ^ t[(r ^ p[i]) & 0xFF];
    return ~r;
}

uint32_t crc32c_update(uint32_t crc, const void *data, uint64_t len) {
    if (hw_selected())
        return crc32c_update_hw(crc, data, len);
    return crc32c_update_sw(crc, data, len);
}

int crc32c_hw_available(void) { return cpu_has_sse42(); }

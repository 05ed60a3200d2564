// Calls getrandom(2) directly: the random bytes of new UUIDs come straight
// from the operating system, not through the platform layer.
#include "common/uuid.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// getrandom may return fewer bytes when interrupted; anything but the full
// 16 counts as a failure and falls back to rand().
static bool fill_from_os(uint8_t *b, size_t n) {
    ssize_t got = getrandom(b, n, 0);
    return got == static_cast<ssize_t>(n);
}

void uuid_generate_v4(uuid_bytes *out) {
    if (!fill_from_os(out->b, sizeof out->b)) {
        for (uint8_t &byte : out->b)
            byte = static_cast<uint8_t>(rand() & 0xff);
    }
    out->b[6] = static_cast<uint8_t>((out->b[6] & 0x0f) | 0x40);
    out->b[8] = static_cast<uint8_t>((out->b[8] & 0x3f) | 0x80);
}

int uuid_format(const uuid_bytes *u, char *out) {
    const uint8_t *b = u->b;
    snprintf(out, uuid_text_size,
        "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
        b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return uuid_text_len;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int uuid_parse(const char *text, uuid_bytes *out) {
    if (text == nullptr || text[0] == '\0')
        return -1;
    uint8_t tmp[16];
    int index = 0;
    int pending = -1;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '-')
            continue;
        int v = hex_value(*p);
        if (v < 0)
            return -1;
        if (pending < 0) {
            pending = v;
            continue;
        }
        tmp[index++] = static_cast<uint8_t>((pending << 4) | v);
        pending = -1;
        // Whatever follows the 16th byte is not looked at.
        if (index == 16) {
            memcpy(out->b, tmp, sizeof tmp);
            return 0;
        }
    }
    return -1;
}

int uuid_is_nil(const uuid_bytes *u) { return uuid_mem_is_zero(u->b, sizeof u->b); }

int uuid_equal(const uuid_bytes *a, const uuid_bytes *b) {
    // memcpy into halves keeps the comparison free of alignment demands.
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a->b, 8);
    memcpy(&a1, a->b + 8, 8);
    memcpy(&b0, b->b, 8);
    memcpy(&b1, b->b + 8, 8);
    return (a0 == b0 && a1 == b1) ? 1 : 0;
}

int uuid_mem_is_zero(const void *buf, uint64_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w != 0)
            return 0;
    }
    for (; i < n; ++i) {
        if (p[i] != 0)
            return 0;
    }
    return 1;
}

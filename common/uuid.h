// UUIDs: 16 raw bytes in stored order, their 36-character text form, random
// version-4 generation and comparisons. No shared state; any thread.
#pragma once

#include <cstdint>

// 16 bytes as stored in files and messages; never reordered. All zero means
// "no UUID" (for example a FULL backup's parent).
struct uuid_bytes {
    uint8_t b[16];
};
static_assert(sizeof(uuid_bytes) == 16 && alignof(uuid_bytes) == 1);

// Text form length without the NUL, and the buffer size that holds it.
constexpr int uuid_text_len = 36;
constexpr int uuid_text_size = 37;

// Fills *out with a new random version-4 UUID (RFC 4122 version and variant
// bits). The bytes come from getrandom(2); when that fails, from the runtime's
// unseeded rand(). Cannot fail.
void uuid_generate_v4(uuid_bytes *out);

// Writes the lowercase 8-4-4-4-12 text of *u and its NUL into out (at least
// uuid_text_size bytes). Returns 36.
int uuid_format(const uuid_bytes *u, char *out);

// Parses 32 hexadecimal digits (either case); hyphens anywhere are skipped,
// and whatever follows the 32nd digit is ignored. Returns 0 and fills *out,
// or -1 (empty text, another character before the 32nd digit, or too few
// digits) and leaves *out untouched.
int uuid_parse(const char *text, uuid_bytes *out);

// 1 when all 16 bytes are zero, else 0.
int uuid_is_nil(const uuid_bytes *u);

// 1 when the 16 bytes of a and b are equal, else 0.
int uuid_equal(const uuid_bytes *a, const uuid_bytes *b);

// 1 when every one of the n bytes at buf is zero (also for n == 0), else 0.
// No alignment is required.
int uuid_mem_is_zero(const void *buf, uint64_t n);

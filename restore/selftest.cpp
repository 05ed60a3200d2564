// --selftest (the known answers of SHA-256 and CRC32C, and a zstd and an
// lz4 round trip) and --version, answered before anything else runs.
#include "restore/selftest.h"
#include "restore/selftest_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/crc32c.h"
#include "backup/sha256.h"
#include "common/opt.h"
#include "common/version.h"

namespace {

// Checks the hash, checksum and codec code against known results before a restore starts.
// selftest_handle_options calls selftest_run, which compares two digests with built-in constants,
// then passes one shared pattern buffer through the round trip for zstd and for lz4. The first
// failure ends the run, and its text travels back through the caller's buffer to be printed on
// stderr.
constexpr uint64_t test_data_size = 262144;
constexpr uint64_t fail_text_size = 256;

// SHA-256 of "abc", the one-block example of FIPS 180-2.
const uint8_t sha256_abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
    0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff,
    0x61, 0xf2, 0x00, 0x15, 0xad};
// The CRC32C of the nine ASCII digits "123456789", computed from a start value of 0.
constexpr uint32_t crc32c_check = 0xE3069283u;

// The result is 1 whatever happens to the text, so callers can return or assign it directly. A
// null or zero-sized buffer drops the text; a short one cuts it and still ends in a terminator.
int fail(char *fail_buf, uint64_t fail_size, const char *text) {
    if (fail_buf != nullptr && fail_size != 0)
        std::snprintf(fail_buf, fail_size, "%s", text);
    return 1;
}

// The compress/decompress/compare steps; allocation and freeing stay with
// the caller so that every path frees both buffers.
bool roundtrip_ok(codec_id codec, const uint8_t *data, uint8_t *comp, uint64_t bound,
    uint8_t *decomp) {
    uint64_t n = codec_compress(codec, 3, data, test_data_size, comp, bound);
    if (n == 0)
        return false;
    uint64_t out_len = 0;
    if (codec_decompress(codec, comp, n, decomp, test_data_size, &out_len) != status_ok)
        return false;
    // The length is tested first, as a shorter output would leave memcmp reading malloc'd bytes
    // that were never written.
    return out_len == test_data_size && std::memcmp(decomp, data, test_data_size) == 0;
}

} // namespace

selftest_roundtrip_fn selftest_roundtrip = selftest_codec_roundtrip;

void selftest_fill_data(uint8_t *data) {
    // At i = 37 the terms are 1 and 259, whose XOR is 258, stored as 2. The pattern repeats every
    // 8,192 bytes.
    for (uint64_t i = 0; i < test_data_size; i++)
        data[i] = static_cast<uint8_t>(((i >> 5) ^ (7 * i)) & 0xFF);
}

int selftest_codec_roundtrip(codec_id codec, const char *what, const uint8_t *data, char *fail_buf,
    uint64_t fail_size) {
    uint64_t bound = codec_bound(codec, test_data_size);
    // malloc(0) may answer null; one byte keeps "cannot allocate" distinct.
    uint8_t *comp = static_cast<uint8_t *>(std::malloc(bound ? bound : 1));
    uint8_t *decomp = static_cast<uint8_t *>(std::malloc(test_data_size));
    int rc = 0;
    // Both allocations are tested together; free accepts null, so one that succeeded alone is
    // still released below.
    if (comp == nullptr || decomp == nullptr)
        rc = fail(fail_buf, fail_size, "out of memory");
    else if (!roundtrip_ok(codec, data, comp, bound, decomp))
        rc = fail(fail_buf, fail_size, what);
    std::free(comp);
    std::free(decomp);
    return rc;
}

int selftest_run(char *fail_buf, uint64_t fail_size) {
    uint8_t digest[32];
    sha256_digest("abc", 3, digest);
    if (!sha256_equal(digest, sha256_abc, 32))
        return fail(fail_buf, fail_size, "SHA-256 gives a wrong result");
    if (crc32c_update(0, "123456789", 9) != crc32c_check)
        return fail(fail_buf, fail_size, "CRC32C gives a wrong result");

    uint8_t *data = static_cast<uint8_t *>(std::malloc(test_data_size));
    if (data == nullptr)
        return fail(fail_buf, fail_size, "out of memory");
    selftest_fill_data(data);
    int rc = selftest_roundtrip(codec_zstd, "zstd round trip failed", data, fail_buf, fail_size);
    // lz4 runs only after zstd passed, so fail_buf keeps the first failure's text.
    if (rc == 0)
        rc = selftest_roundtrip(codec_lz4, "lz4 round trip failed", data, fail_buf, fail_size);
    std::free(data);
    return rc;
}

int selftest_handle_options(int argc, char **argv, const char *program) {
    if (opt_has_flag(argc, argv, "--version", nullptr)) {
        std::printf("%s %s\n", program, tolvar_version_text);
        return 0;
    }
    if (!opt_has_flag(argc, argv, "--selftest", nullptr))
        return -1;
    char fail_text[fail_text_size];
    // Keeps the text a valid empty string should a substituted round trip fail without writing
    // one.
    std::memset(fail_text, 0, sizeof fail_text);
    if (selftest_run(fail_text, sizeof fail_text) != 0) {
        std::fprintf(stderr, "%s: selftest failed: %s\n", program, fail_text);
        return 1;
    }
    std::printf("%s %s: selftest ok\n", program, tolvar_version_text);
    return 0;
}

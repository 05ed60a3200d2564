// Key file and "file:" secret reference on arbitrary file bytes. Besides
// memory safety and no descriptor left open, each result is held against
// the rule both readers state:
// only the first 127 bytes count, trailing TAB, LF, CR and SPACE are cut.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup/aead.h"
#include "common/secret.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string key_path;

size_t cut_length(const uint8_t *data, size_t size) {
    size_t n = size < 127 ? size : 127;
    while (n > 0 && (data[n - 1] == '\t' || data[n - 1] == '\n' || data[n - 1] == '\r' ||
                        data[n - 1] == ' '))
        --n;
    return n;
}

void check_key_file(const uint8_t *data, size_t size) {
    uint8_t key[32];
    memset(key, 0xEE, sizeof key);
    status_code rc = aead_load_key_file(key_path.c_str(), key);

    size_t n = cut_length(data, size);
    bool valid = n == 64;
    uint8_t expect[32] = {};
    for (size_t i = 0; valid && i < 64; i += 2) {
        int hi = fuzz_hex_value(data[i]), lo = fuzz_hex_value(data[i + 1]);
        valid = hi >= 0 && lo >= 0;
        if (valid)
            expect[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    if (valid ? rc != 0 || memcmp(key, expect, 32) != 0 : rc != status_invalid)
        abort();
}

void check_secret_file(const uint8_t *data, size_t size) {
    secret_ref ref{secret_kind_file, key_path.c_str()};
    char out[secret_max_len + 1];
    memset(out, 0x55, sizeof out);
    status_code rc = secret_ref_resolve(&ref, out, sizeof out);

    size_t n = cut_length(data, size);
    bool valid = n >= 1 && n <= secret_max_len;
    if (!valid) {
        if (rc != status_invalid)
            abort();
        return;
    }
    if (rc != 0 || memcmp(out, data, n) != 0)
        abort();
    for (size_t i = n; i < sizeof out; ++i)
        if (out[i] != 0)
            abort();
    // A buffer one byte too small is refused before the file is read.
    if (secret_ref_resolve(&ref, out, secret_max_len) != status_invalid)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    key_path = fuzz_scratch() + "/key";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_put_file(key_path, data, size);
    int fds = fuzz_open_fds();
    check_key_file(data, size);
    check_secret_file(data, size);
    if (fuzz_open_fds() != fds)
        abort();
    return 0;
}

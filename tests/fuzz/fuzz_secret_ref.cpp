// Secret reference parsing on arbitrary text, and resolving what parses
// without touching a file: literals and kms references.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/secret.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // First byte: refuse_literal and the error buffer's size.
    int refuse_literal = data[0] & 1;
    // Seven bits give 0 to 127, always below the 128 bytes of err, so reading err[err_size] stays
    // in range. Byte 0x41 means refuse literals and 32 bytes of error room.
    uint64_t err_size = data[0] >> 1;
    // A NUL inside the input ends the text early for the parser, which gets c_str(); strlen(c)
    // below measures the same cut.
    std::string text((const char *)data + 1, size - 1);

    // A failed parse must replace this kind with the literal one, or the check below aborts.
    secret_ref ref{secret_kind_kms, nullptr};
    char err[128];
    memset(err, 0x7F, sizeof err);
    int rc = secret_ref_parse(text.c_str(), refuse_literal, &ref, err_size ? err : nullptr,
        err_size);
    if (rc != 0) {
        if (rc != -1 || ref.kind != secret_kind_literal || ref.value != nullptr)
            abort();
        if (err_size > 0 && strnlen(err, err_size) >= err_size)
            abort();
        // The fill byte just past the announced room must survive; with no room that is err[0].
        if (err[err_size] != 0x7F && err_size < sizeof err)
            abort();
        return 0;
    }
    const char *c = text.c_str();
    // The value must point into the text itself, not at a copy. Its terminating NUL is allowed
    // too, for an empty value.
    if (ref.value == nullptr || ref.value < c || ref.value > c + strlen(c))
        abort();
    char out[secret_max_len + 1];
    if (ref.kind == secret_kind_kms) {
        if (secret_ref_resolve(&ref, out, sizeof out) != status_unsupported)
            abort();
    } else if (ref.kind == secret_kind_literal) {
        if (refuse_literal)
            abort();
        size_t n = strlen(ref.value);
        status_code want = n >= 1 && n <= secret_max_len ? status_ok : status_invalid;
        if (secret_ref_resolve(&ref, out, sizeof out) != want)
            abort();
        if (want == status_ok && (memcmp(out, ref.value, n) != 0 || out[n] != 0))
            abort();
    } else if (ref.kind != secret_kind_file) {
        abort();
    }
    return 0;
}

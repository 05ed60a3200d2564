// uuid_parse on arbitrary text, held against its stated rule: 32 hex digits,
// hyphens anywhere skipped, anything after the 32nd digit ignored. A parsed
// UUID formats and parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/uuid.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

bool reference_parse(const char *text, uuid_bytes *out) {
    int digits = 0;
    for (const char *p = text; digits < 32; ++p) {
        if (*p == '\0')
            return false;
        if (*p == '-')
            continue;
        int v = fuzz_hex_value((unsigned char)*p);
        if (v < 0)
            return false;
        if (digits % 2 == 0)
            out->b[digits / 2] = (uint8_t)(v << 4);
        else
            out->b[digits / 2] |= (uint8_t)v;
        ++digits;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    uuid_bytes got, want;
    memset(&got, 0xA5, sizeof got);
    const uuid_bytes untouched = got;
    int rc = uuid_parse(text.c_str(), &got);
    bool ok = reference_parse(text.c_str(), &want);
    if (!ok) {
        if (rc != -1 || !uuid_equal(&got, &untouched))
            abort();
        return 0;
    }
    if (rc != 0 || !uuid_equal(&got, &want))
        abort();
    char formatted[uuid_text_size];
    if (uuid_format(&got, formatted) != uuid_text_len || strlen(formatted) != uuid_text_len)
        abort();
    uuid_bytes again;
    if (uuid_parse(formatted, &again) != 0 || !uuid_equal(&again, &got))
        abort();
    return 0;
}

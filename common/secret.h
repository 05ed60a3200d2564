// Secret references: "file:<path>" (read the secret from a file), "kms:<url>"
// (reserved, not supported) or a literal text.
#pragma once

#include <cstdint>

#include "common/status.h"

enum secret_kind : int32_t {
    secret_kind_literal = 0,
    secret_kind_file = 1,
    secret_kind_kms = 2,
};

// A parsed reference. value points into the parsed text (the path, the
// address, or the whole literal) and owns nothing.
struct secret_ref {
    secret_kind kind;
    const char *value;
};

// The largest secret a reference may resolve to, in bytes.
constexpr uint64_t secret_max_len = 64;

// Parses text into *ref (always cleared first). 0 on success; -1 on failure
// with the reason in err (when given), NUL-terminated and cut to err_size.
// With refuse_literal set, a text that is neither "file:" nor "kms:" fails.
// Logs nothing. Any thread.
int secret_ref_parse(const char *text, int refuse_literal, secret_ref *ref, char *err,
    uint64_t err_size);

// Resolves ref into out (at least secret_max_len + 1 bytes): 0 with the 1..64
// secret bytes followed by zeros through byte 64. A "file:" reference reads at
// most the file's first 127 bytes afresh and cuts trailing TAB, LF, CR and
// space. status_invalid (buffer too small, empty or oversized secret, unknown
// kind), status_not_found (file cannot be opened) or status_unsupported (kms);
// out is untouched on failure. Never logs or shows the secret. Any thread.
status_code secret_ref_resolve(const secret_ref *ref, char *out, uint64_t out_size);

// Secret references and their resolution into the secret's bytes.
#include "common/secret.h"

#include <cstdio>
#include <cstring>

#include "platform/plat_file.h"

namespace {

// A file is judged by this many leading bytes.
constexpr size_t secret_file_read_max = 127;

const char reason_empty[] = "empty secret value";
const char reason_literal[] =
    "a literal value is not accepted here (visible via /proc/ps) -- use file:<path> or kms:<url>";

// The references written with a prefix, and the reason a bare prefix fails.
struct prefixed_kind {
    const char *prefix;
    secret_kind kind;
    const char *reason_bare;
};
const prefixed_kind prefixed_kinds[] = {
    {"file:", secret_kind_file, "file: needs a path"},
    {"kms:", secret_kind_kms, "kms: needs a url"},
};

int fail(const char *reason, char *err, uint64_t err_size) {
    if (err != nullptr && err_size > 0)
        snprintf(err, err_size, "%s", reason);
    return -1;
}

bool is_trailing_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void deliver(const char *secret, size_t n, char *out) {
    memset(out, 0, secret_max_len + 1);
    memcpy(out, secret, n);
}

status_code resolve_file(const char *path, char *out, uint64_t out_size) {
    if (out_size <= secret_max_len)
        return status_invalid;
    char buf[secret_file_read_max];
    uint64_t n = 0;
    // Any file that cannot be read, a directory included, is one that
    // cannot be opened, as the key file treats it.
    status_code rc = plat_file_read_head(path, buf, sizeof buf, &n) == status_ok ? status_ok
                                                                                 : status_not_found;
    while (rc == status_ok && n > 0 && is_trailing_space(static_cast<unsigned char>(buf[n - 1])))
        --n;
    if (rc == status_ok && (n == 0 || n > secret_max_len))
        rc = status_invalid;
    if (rc == status_ok)
        deliver(buf, n, out);
    // The secret must not linger on the stack after it has been handed over;
    // explicit_bzero is a wipe the compiler may not drop.
    explicit_bzero(buf, sizeof buf);
    return rc;
}

} // namespace

int secret_ref_parse(const char *text, int refuse_literal, secret_ref *ref, char *err,
    uint64_t err_size) {
    ref->kind = secret_kind_literal;
    ref->value = nullptr;
    if (text == nullptr || text[0] == '\0')
        return fail(reason_empty, err, err_size);
    for (const prefixed_kind &p : prefixed_kinds) {
        size_t n = strlen(p.prefix);
        if (strncmp(text, p.prefix, n) != 0)
            continue;
        if (text[n] == '\0')
            return fail(p.reason_bare, err, err_size);
        ref->kind = p.kind;
        ref->value = text + n;
        return 0;
    }
    if (refuse_literal)
        return fail(reason_literal, err, err_size);
    ref->kind = secret_kind_literal;
    ref->value = text;
    return 0;
}

status_code secret_ref_resolve(const secret_ref *ref, char *out, uint64_t out_size) {
    if (ref == nullptr)
        return status_invalid;
    switch (ref->kind) {
    case secret_kind_file:
        if (ref->value == nullptr)
            return status_invalid;
        return resolve_file(ref->value, out, out_size);
    case secret_kind_kms:
        return status_unsupported;
    case secret_kind_literal: {
        size_t n = ref->value != nullptr ? strlen(ref->value) : 0;
        if (n == 0 || n > secret_max_len || out_size <= secret_max_len)
            return status_invalid;
        deliver(ref->value, n, out);
        return status_ok;
    }
    default:
        return status_invalid;
    }
}

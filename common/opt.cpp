// Option lookup by direct search of the argument vector, and the scan that
// warns about what no option table explains.
#include "common/opt.h"

#include <cstring>

#include "common/log.h"

// A null long_name marks the end for opt_find_entry, so that entry must stay last.
const opt_entry opt_common_options[] = {
    {"--help", "-h", 0},
    {"--version", nullptr, 0},
    {"--selftest", nullptr, 0},
    {nullptr, nullptr, 0},
};

// find_known consults this table only after log_syslog_open has run; before that, these options
// draw a warning unless the caller's table lists them.
const opt_entry opt_log_options[] = {
    {"--no-syslog", nullptr, 0},
    {"--no-log", nullptr, 0},
    {"--syslog", nullptr, 1},
    {"--log", nullptr, 1},
    {"--log-path", nullptr, 1},
    {nullptr, nullptr, 0},
};

namespace {

// The text after `name` when arg begins with it, else null.
const char *after_prefix(const char *arg, const char *name) {
    size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

// A lone "-" counts as positional, and so does an empty argument.
bool is_positional(const char *arg) { return arg[0] != '-' || arg[1] == '\0'; }

// Each warning goes to the log and, with class 1, to the system log.
void warn(const char *fmt, size_t len, const char *text) {
    int n = static_cast<int>(len);
    log_write(log_warn, fmt, n, text);
    log_syslog_write(1, fmt, n, text);
}

const opt_entry *find_known(const opt_entry *table, const char *arg, const char **inline_value) {
    *inline_value = nullptr;
    // The caller's table goes first, so its entry wins when the argument also matches a common or
    // log option.
    const opt_entry *e = opt_find_entry(table, arg, inline_value);
    if (e == nullptr)
        e = opt_find_entry(opt_common_options, arg, inline_value);
    if (e == nullptr && log_syslog_is_open())
        e = opt_find_entry(opt_log_options, arg, inline_value);
    return e;
}

} // namespace

const opt_entry *opt_find_entry(const opt_entry *table, const char *arg,
    const char **inline_value) {
    if (table == nullptr || arg == nullptr)
        return nullptr;
    for (const opt_entry *e = table; e->long_name != nullptr; ++e) {
        // A prefix alone is no match: "--log-path" against "--log" leaves "-path", which is
        // neither empty nor starts with '=', so the search goes on.
        const char *rest = after_prefix(arg, e->long_name);
        if (rest != nullptr && *rest == '\0') {
            *inline_value = nullptr;
            return e;
        }
        if (rest != nullptr && *rest == '=') {
            if (e->takes_value) {
                *inline_value = rest + 1;
                return e;
            }
            // An option that takes no value does not match when given one: "--help=x" is passed
            // over here although "--help" is in the table.
            continue;
        }
        if (e->short_name != nullptr && strcmp(arg, e->short_name) == 0) {
            *inline_value = nullptr;
            return e;
        }
    }
    return nullptr;
}

// The first match from the left decides. "--name=" gives an empty string, not def; def is returned
// when the option is absent or nothing follows it. The argument after a match is returned even if
// it begins with '-'.
const char *opt_get_value(int argc, char **argv, const char *long_name, const char *short_name,
    const char *def) {
    if (argc <= 1 || (long_name == nullptr && short_name == nullptr))
        return def;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr)
            continue;
        bool hit = short_name != nullptr && strcmp(arg, short_name) == 0;
        if (!hit && long_name != nullptr) {
            const char *rest = after_prefix(arg, long_name);
            if (rest != nullptr && *rest == '=')
                return rest + 1;
            hit = rest != nullptr && *rest == '\0';
        }
        if (hit)
            return i + 1 < argc && argv[i + 1] != nullptr ? argv[i + 1] : def;
    }
    return def;
}

// Compares whole arguments, so "--name=1" does not count as the flag "--name".
int opt_has_flag(int argc, char **argv, const char *long_name, const char *short_name) {
    if (argc <= 1)
        return 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr)
            continue;
        if ((long_name != nullptr && strcmp(arg, long_name) == 0) ||
            (short_name != nullptr && strcmp(arg, short_name) == 0))
            return 1;
    }
    return 0;
}

// Walks the arguments from left to right, telling options, their values and positionals apart, and
// stops at "--". With max_positional 1, the arguments a b c give two warnings.
int opt_warn_unknown(int argc, char **argv, const opt_entry *table, int max_positional) {
    if (argc <= 1)
        return 0;
    int warnings = 0;
    int positional = 0;
    int i = 1;
    while (i < argc && argv[i] != nullptr) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            break;
        if (is_positional(arg)) {
            if (positional >= max_positional) {
                warn("unexpected argument '%.*s' ignored", strlen(arg), arg);
                ++warnings;
            }
            ++positional;
            ++i;
            continue;
        }
        const char *inline_value = nullptr;
        const opt_entry *e = find_known(table, arg, &inline_value);
        if (e != nullptr) {
            // The separate value is skipped unexamined, or a value such as "-5" would be judged as
            // an option. When nothing follows, the scan ends.
            if (e->takes_value && inline_value == nullptr) {
                if (i + 1 >= argc)
                    break;
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        ++warnings;
        const char *eq = strchr(arg, '=');
        if (eq != nullptr) {
            warn("unknown option '%.*s=...' ignored", static_cast<size_t>(eq - arg), arg);
            ++i;
        } else if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
            // Whether an unknown option has a value is guessed from the next word: in "--foo bar"
            // both are skipped under one warning, and bar is not counted as positional.
            warn("unknown option '%.*s' ignored (with the value after it)", strlen(arg), arg);
            i += 2;
        } else {
            warn("unknown option '%.*s' ignored", strlen(arg), arg);
            ++i;
        }
    }
    return warnings;
}

// Command-line option lookup: direct lookups of values and flags in the
// argument vector, and the scan that warns about arguments no table explains.
#pragma once

#include <cstdint>

// One row of an option table. A table ends with a row whose long_name is null.
struct opt_entry {
    const char *long_name;  // with its leading "--"
    const char *short_name; // with its leading "-", or null
    uint32_t takes_value;   // 1: consumes a value; 0: a flag
};

// Always known: --help/-h, --version, --selftest.
extern const opt_entry opt_common_options[];
// Known only while the system-log interface is open: --no-syslog, --no-log,
// --syslog, --log, --log-path. Their values are never read.
extern const opt_entry opt_log_options[];

// The row of table that arg names, or null (also for a null table). A long
// name matches exactly, or followed by "=" when the row takes a value; a
// short name matches only exactly. On a match *inline_value is set to the
// text after "=" (possibly empty) or null; without a match it is untouched.
const opt_entry *opt_find_entry(const opt_entry *table, const char *arg, const char **inline_value);

// The value of the first occurrence of the option (elements 1..argc-1, all
// examined, also after "--"): the element after "--long"/short, or the text
// after "--long=". An occurrence with nothing after it gives def. Either
// name may be null. The result points into argv or is def; nothing is copied.
const char *opt_get_value(int argc, char **argv, const char *long_name, const char *short_name,
    const char *def);

// 1 when some element from 1 on equals long_name or short_name exactly
// (either may be null), else 0. "--flag=x" does not count.
int opt_has_flag(int argc, char **argv, const char *long_name, const char *short_name);

// Warns (WARN record, and a copy to the system log with class 1) about each
// unknown option and each positional argument beyond max_positional, looking
// options up in table, opt_common_options and, while the system log is open,
// opt_log_options. "--" ends the scan. Returns the number of warnings.
int opt_warn_unknown(int argc, char **argv, const opt_entry *table, int max_positional);

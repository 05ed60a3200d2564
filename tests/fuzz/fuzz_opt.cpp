// The option lookups and the unknown-option scan on arbitrary argument
// vectors: the input split at its NUL bytes is the vector (element 0
// included). Every lookup is held against the rules of common/opt.h, taken
// from scratch here, for every row of the program's option table. The same
// vector then goes through the program's option checks (cli_build_options),
// and each element through the host:port split, the number reader and the
// search-directory rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/opt.h"
#include "net/tgt_addr.h"
#include "restore/cli.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Being volatile, it keeps the parsed number from counting as an unused result.
volatile uint32_t sink_u32;

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool equals(const char *a, const char *b) { return b != nullptr && strcmp(a, b) == 0; }

// The first matching row wins, and a null long_name ends the table. On a miss *inline_value keeps
// its old value, which the fuzz target compares as well.
const opt_entry *ref_find(const opt_entry *table, const char *arg, const char **inline_value) {
    for (const opt_entry *e = table; e->long_name != nullptr; ++e) {
        size_t n = strlen(e->long_name);
        if (strncmp(arg, e->long_name, n) == 0) {
            if (arg[n] == '\0') {
                *inline_value = nullptr;
                return e;
            }
            // For a row "--ab" that takes a value, "--ab=x" has '=' at index 4 and yields "x". A
            // flag followed by '=' does not match, nor does "--abc", so the search goes on.
            if (arg[n] == '=' && e->takes_value) {
                *inline_value = arg + n + 1;
                return e;
            }
        }
        if (equals(arg, e->short_name)) {
            *inline_value = nullptr;
            return e;
        }
    }
    return nullptr;
}

// Searches from element 1 and stops at the first hit. It knows nothing of other options, so an
// element that is really another option's value can hit too, and "--" does not end the search.
// Either name may be null, which matches nothing.
const char *ref_get_value(int argc, char **argv, const char *long_name, const char *short_name,
    const char *def) {
    for (int i = 1; i < argc; ++i) {
        bool hit = equals(argv[i], long_name) || equals(argv[i], short_name);
        if (!hit && long_name != nullptr && starts_with(argv[i], long_name) &&
            argv[i][strlen(long_name)] == '=')
            return argv[i] + strlen(long_name) + 1;
        // A name given as the last element has no value after it and yields def.
        if (hit)
            return i + 1 < argc ? argv[i + 1] : def;
    }
    return def;
}

// Only whole elements count, so a long name followed by '=' is not a hit here, unlike in
// ref_get_value.
int ref_has_flag(int argc, char **argv, const char *long_name, const char *short_name) {
    for (int i = 1; i < argc; ++i)
        if (equals(argv[i], long_name) || equals(argv[i], short_name))
            return 1;
    return 0;
}

// As main scans: no positional argument is allowed.
constexpr int max_positional = 0;

// Walks the vector as a parser would, stepping over option values so that they are not counted as
// positionals. If -q is unknown, "-q 7" gives one warning, because 7 is taken for its value, while
// a second unknown option after it gives another.
int ref_warn_count(int argc, char **argv) {
    int warnings = 0, positional = 0;
    int i = 1;
    while (i < argc) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0)
            break;
        // An empty element and a lone "-" are positionals.
        if (a[0] != '-' || a[1] == '\0') {
            if (positional >= max_positional)
                ++warnings;
            ++positional;
            ++i;
            continue;
        }
        const char *inl = nullptr;
        const opt_entry *e = ref_find(cli_option_table, a, &inl);
        if (e == nullptr)
            e = ref_find(opt_common_options, a, &inl);
        if (e != nullptr) {
            // A separate value is skipped even when it starts with '-'. If it is missing, the scan
            // ends without a warning.
            if (e->takes_value && inl == nullptr) {
                if (i + 1 >= argc)
                    break;
                i += 2;
            } else {
                i += 1;
            }
            continue;
        }
        ++warnings;
        if (strchr(a, '=') == nullptr && i + 1 < argc && argv[i + 1][0] != '-')
            i += 2;
        else
            i += 1;
    }
    return warnings;
}

// A text field of the built options points into an element or into bufs.
bool points_into(const char *p, char **argv, int argc, const cli_buffers &bufs) {
    // Null stands for an option that was not given.
    if (p == nullptr)
        return true;
    if (p == bufs.server_host || p == bufs.search_dir)
        return true;
    // The range includes the terminating NUL, since an empty inline value as in "--ab=" points
    // exactly there.
    for (int i = 0; i < argc; ++i)
        if (p >= argv[i] && p <= argv[i] + strlen(argv[i]))
            return true;
    return false;
}

void check_cli(int argc, char **argv) {
    restore_options o;
    static cli_buffers bufs;
    cli_mode mode = (cli_mode)7;
    int rc = cli_build_options(argc, argv, &o, &bufs, &mode);
    // o starts uninitialised, so its fields are read only after a return of 0.
    if (rc == 2)
        return;
    if (rc != 0 || (mode != cli_mode_restore && mode != cli_mode_list))
        abort();
    const char *fields[] = {o.meta_path, o.search_dir, o.server_host, o.server_dir, o.tls_ca_path,
        o.api_key_ref, o.backup_uuid, o.backup_name, o.target_path, o.decrypt_key_file};
    for (const char *f : fields)
        if (!points_into(f, argv, argc, bufs))
            abort();
    // A length equal to the buffer size means that no NUL was found.
    if (strnlen(bufs.server_host, sizeof bufs.server_host) == sizeof bufs.server_host ||
        strnlen(bufs.search_dir, sizeof bufs.search_dir) == sizeof bufs.search_dir)
        abort();
}

void check_element(const char *arg) {
    // The small room tests the limit: "abc:1" has a 3-character host that fits 4 bytes with its
    // NUL, while success on "abcd:1" would abort.
    for (uint64_t cap : {uint64_t{256}, uint64_t{4}}) {
        char host[256];
        memset(host, 0x6B, sizeof host);
        uint16_t port = 0;
        if (tgt_parse_host_port(arg, host, cap, &port)) {
            // The last colon splits, so "a:b:1" must give the host "a:b".
            const char *colon = strrchr(arg, ':');
            size_t n = colon ? (size_t)(colon - arg) : 0;
            if (colon == nullptr || n == 0 || n >= cap || port == 0 || strlen(host) != n ||
                memcmp(host, arg, n) != 0)
                abort();
        } else if (host[0] != 0x6B || port != 0) {
            abort();
        }
    }
    sink_u32 = cli_parse_u32(arg);
    for (uint64_t cap : {uint64_t{2}, uint64_t{5}, uint64_t{1024}}) {
        char dir[1024];
        const char *got = cli_search_dir_from_meta(arg, dir, cap);
        if (got != dir || strnlen(dir, cap) >= cap)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    // cli_build_options writes its "error:" lines through stdio; libFuzzer
    // and the sanitizers keep writing to file descriptor 2.
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each element is its own heap block, so a read past one element's NUL
    // is caught rather than landing in the next element.
    std::vector<std::string> pieces(1);
    // There is at least one piece even for empty input, so argc is never 0. Two NULs in a row, or
    // one at the end, make an empty element.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back((char)data[i]);
    }
    std::vector<char *> argv;
    for (const std::string &p : pieces) {
        char *s = (char *)malloc(p.size() + 1);
        memcpy(s, p.c_str(), p.size() + 1);
        argv.push_back(s);
    }
    int argc = (int)argv.size();
    // Added after argc is taken, so the vector ends in a null pointer that is not counted, as in
    // main.
    argv.push_back(nullptr);
    char **av = argv.data();

    static const char def[] = "default";
    for (const opt_entry *e = cli_option_table; e->long_name != nullptr; ++e) {
        // A row without a short name turns the last pair into two nulls, for which the reference
        // finds nothing.
        const char *names[][2] = {{e->long_name, e->short_name}, {e->long_name, nullptr},
            {nullptr, e->short_name}};
        for (auto &n : names) {
            // Pointers are compared, not text: both sides must return the same place in the same
            // element, or def itself.
            if (opt_get_value(argc, av, n[0], n[1], def) !=
                ref_get_value(argc, av, n[0], n[1], def))
                abort();
            if (opt_has_flag(argc, av, n[0], n[1]) != ref_has_flag(argc, av, n[0], n[1]))
                abort();
        }
    }
    for (int i = 0; i < argc; ++i) {
        const opt_entry *tables[] = {cli_option_table, opt_common_options, opt_log_options};
        for (const opt_entry *t : tables) {
            // Both start at def, so a lookup that misses but still writes its inline value is
            // caught.
            const char *got_inline = def, *want_inline = def;
            const opt_entry *got = opt_find_entry(t, av[i], &got_inline);
            const opt_entry *want = ref_find(t, av[i], &want_inline);
            if (got != want || got_inline != want_inline)
                abort();
        }
        const char *untouched = def;
        if (opt_find_entry(nullptr, av[i], &untouched) != nullptr || untouched != def)
            abort();
    }
    if (opt_warn_unknown(argc, av, cli_option_table, max_positional) != ref_warn_count(argc, av))
        abort();
    check_cli(argc, av);
    for (int i = 0; i < argc; ++i)
        check_element(av[i]);

    // Freed last, because the built options and the lookup results point into these blocks.
    for (int i = 0; i < argc; ++i)
        free(argv[i]);
    return 0;
}

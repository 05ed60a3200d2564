// Option table, help text and validation of the command line.
#include "restore/cli.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/secret.h"
#include "common/version.h"
#include "net/tgt_addr.h"

// Turns the argument vector into one checked restore_options record and prints the help.
// cli_build_options looks up every value by name, checks the API key reference, then hands over to
// the listing or the restore builder; the first failed check prints one error line and gives 2.
// Strings are passed on as pointers, except the server host and a derived search directory, which
// are written into the caller's cli_buffers. The table plays no part in those lookups: its rows
// hold long name, short name and 1 where a value is read, 0 for a flag, with a null row at the
// end.
const opt_entry cli_option_table[] = {
    {"--meta", "-m", 1},
    {"--target", "-o", 1},
    {"--search-dir", "-d", 1},
    {"--threads", nullptr, 1},
    {"--verify", nullptr, 0},
    {"--assume-zeroed", nullptr, 0},
    {"--no-progress", nullptr, 0},
    {"--decrypt-key-file", nullptr, 1},
    {"--server", nullptr, 1},
    {"--server-dir", nullptr, 1},
    {"--tls-ca", nullptr, 1},
    {"--api-key", nullptr, 1},
    {"--uuid", nullptr, 1},
    {"--name", nullptr, 1},
    {"--list", nullptr, 0},
    {nullptr, nullptr, 0},
};

const char cli_usage_text[] =
    "Usage: tolvar_restore --meta <path> --target <path>\n"
    "                    [--search-dir <dir>] [--threads <n>]\n"
    "                    [--verify] [--assume-zeroed] [--no-progress] [--decrypt-key-file <path>]\n"
    "\n"
    "       tolvar_restore --server <host:port> --server-dir <name> --tls-ca <path>\n"
    "                    --api-key <file:path|kms:url> (--name <backup name> | --uuid <backup uuid>)\n"
    "                    --target <path> [--threads <n>] [--verify] [--assume-zeroed] [--no-progress]\n"
    "                    [--decrypt-key-file <path>]\n"
    "\n"
    "       tolvar_restore --server <host:port> --server-dir <name> --tls-ca <path>\n"
    "                    --api-key <file:path|kms:url> --list [--name <backup name>]\n"
    "\n"
    "--api-key must be file:<path> or the reserved kms:<url> -- a literal key is refused (there\n"
    "is no config file here to keep it out of argv, which is visible via /proc/ps).\n"
    "\n"
    "--list shows the backups stored in that server directory (UUID, type, time, size, name,\n"
    "parent), oldest first; the UUID can be passed to --uuid.\n"
    "\n"
    "--target is always the output file or block device. With --server the backup chain is\n"
    "read directly from a tolvar_target: --name restores the newest backup of that name (any\n"
    "type), --uuid a specific one (its whole FULL..DIFF/INC chain is resolved by the server).\n"
    "\n"
    "--decrypt-key-file <path> is required if the backup was made with --out-encryption/\n"
    "--target-encryption (see 'tolvar_maintenance encrypt-init'); the same key file used for that\n"
    "run of tolvar_agent. A wrong key or corrupted data fails cleanly with a clear message, never\n"
    "silently produces garbage.\n"
    "\n"
    "Logging: --no-syslog                syslog output disabled for this run\n"
    "         --no-log                   the program's own logfile disabled for this run\n"
    "         --syslog <bitmask>          what to log to syslog (default: 1)\n"
    "         --log <bitmask>             what to log to the own logfile (default: 1)\n"
    "         --log-path <dir>            directory for the logfile (default: /var/log/tolvar/)\n"
    "         (bit 0 = one entry at program start and one at program end)\n";

namespace {

// Every option main reads, each looked up once.
struct cli_values {
    // Null means the option was not given; the presence checks in both builders rest on this.
    const char *meta, *target, *search_dir, *threads, *decrypt_key_file;
    const char *server, *server_dir, *tls_ca, *api_key, *uuid, *name;
    int verify, assume_zeroed, no_progress, list;
};

// A new option needs a lookup here as well as a row in cli_option_table, since neither is derived
// from the other.
void read_values(int argc, char **argv, cli_values *v) {
    auto value = [&](const char *long_name, const char *short_name) {
        return opt_get_value(argc, argv, long_name, short_name, nullptr);
    };
    v->meta = value("--meta", "-m");
    v->target = value("--target", "-o");
    v->search_dir = value("--search-dir", "-d");
    v->threads = value("--threads", nullptr);
    v->decrypt_key_file = value("--decrypt-key-file", nullptr);
    v->server = value("--server", nullptr);
    v->server_dir = value("--server-dir", nullptr);
    v->tls_ca = value("--tls-ca", nullptr);
    v->api_key = value("--api-key", nullptr);
    v->uuid = value("--uuid", nullptr);
    v->name = value("--name", nullptr);
    v->verify = opt_has_flag(argc, argv, "--verify", nullptr);
    v->assume_zeroed = opt_has_flag(argc, argv, "--assume-zeroed", nullptr);
    v->no_progress = opt_has_flag(argc, argv, "--no-progress", nullptr);
    v->list = opt_has_flag(argc, argv, "--list", nullptr);
}

// Returns the exit status so that a check can print and leave in one statement. The line must
// bring its own newline, because fputs adds none.
int usage_error(const char *line) {
    fputs(line, stderr);
    return 2;
}

// Runs for both modes, so a malformed --api-key is refused even beside --meta, which has no use
// for it. Absence passes here; the builders decide whether the key is required. The parsed
// reference is dropped, and the options carry the original text.
int check_api_key(const char *api_key) {
    if (api_key == nullptr)
        return 0;
    secret_ref ref;
    char reason[128];
    if (secret_ref_parse(api_key, 1, &ref, reason, sizeof reason) != 0) {
        fprintf(stderr, "error: --api-key: %s\n", reason);
        return 2;
    }
    // A kms: reference parses successfully, so it needs its own refusal here.
    if (ref.kind == secret_kind_kms)
        return usage_error("error: --api-key: kms: scheme is recognized but not yet implemented\n");
    return 0;
}

// The options are written only after the parse succeeded. server_host then points into bufs, which
// is why bufs must outlive opts.
int split_server(const char *server, cli_buffers *bufs, restore_options *opts) {
    uint16_t port = 0;
    if (!tgt_parse_host_port(server, bufs->server_host, sizeof bufs->server_host, &port))
        return usage_error("error: --server must be <host:port>\n");
    opts->server_host = bufs->server_host;
    opts->server_port = port;
    return 0;
}

// Shared by listing and restore. backup_uuid is left out because a listing refuses --uuid;
// build_restore sets it itself. backup_name may be null: it is optional for a listing and absent
// when a restore goes by --uuid.
void set_server_fields(const cli_values *v, restore_options *opts) {
    opts->server_dir = v->server_dir;
    opts->tls_ca_path = v->tls_ca;
    opts->api_key_ref = v->api_key;
    opts->backup_name = v->name;
}

void set_common_fields(const cli_values *v, restore_options *opts) {
    opts->target_path = v->target;
    // 0 leaves the choice to the engine, which then starts one worker per available CPU. An
    // explicit "0" or text without digits gives the same result.
    opts->threads = v->threads != nullptr ? cli_parse_u32(v->threads) : 0;
    opts->verify = v->verify;
    opts->assume_zeroed = v->assume_zeroed;
    opts->no_progress = v->no_progress;
    opts->decrypt_key_file = v->decrypt_key_file;
}

// set_common_fields is not called, so the target, thread count and flags keep their cleared values
// even when they were given along with --list.
int build_listing(const cli_values *v, restore_options *opts, cli_buffers *bufs) {
    if (v->server == nullptr || v->server_dir == nullptr || v->tls_ca == nullptr ||
        v->api_key == nullptr || v->meta != nullptr || v->uuid != nullptr)
        return usage_error("error: --list needs --server, --server-dir, --tls-ca and --api-key "
                           "(optionally --name); it does not combine with --meta or --uuid "
                           "(use --help)\n");
    if (split_server(v->server, bufs, opts) != 0)
        return 2;
    set_server_fields(v, opts);
    return 0;
}

int build_restore(const cli_values *v, restore_options *opts, cli_buffers *bufs) {
    if (v->target == nullptr || (v->meta == nullptr && v->server == nullptr))
        return usage_error("error: --target and either --meta or --server are required "
                           "(use --help)\n");
    // The check above ensured at least one source; with this one exactly one is left, so the else
    // branch below can use v->meta without a null test.
    if (v->meta != nullptr && v->server != nullptr)
        return usage_error("error: --meta and --server are mutually exclusive\n");
    if (v->server != nullptr) {
        // The last comparison is true when name and uuid are both given or both missing. With only
        // --name it compares false with true, so the check passes.
        if (v->server_dir == nullptr || v->tls_ca == nullptr || v->api_key == nullptr ||
            (v->name == nullptr) == (v->uuid == nullptr))
            return usage_error("error: --server needs --server-dir, --tls-ca, --api-key and "
                               "exactly one of --name / --uuid (use --help)\n");
        if (split_server(v->server, bufs, opts) != 0)
            return 2;
        opts->search_dir = v->search_dir;
        set_server_fields(v, opts);
        opts->backup_uuid = v->uuid;
    } else {
        opts->meta_path = v->meta;
        // Only a local restore has a metadata path to derive a default directory from. The derived
        // text lives in bufs, an explicit --search-dir does not.
        opts->search_dir = v->search_dir != nullptr
                             ? v->search_dir
                             : cli_search_dir_from_meta(v->meta, bufs->search_dir,
                                   sizeof bufs->search_dir);
    }
    set_common_fields(v, opts);
    return 0;
}

} // namespace

void cli_print_help(void) {
    printf("tolvar_restore %s (build %s)\n\n", tolvar_version_text, tolvar_build_text);
    fputs(cli_usage_text, stdout);
}

uint32_t cli_parse_u32(const char *text) {
    // isspace is defined only for unsigned char values and EOF; a plain char above 127 could be
    // negative.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping at each step keeps the next value * 10 + 9 at 42949672959 or less, far inside
        // 64 bits, so a digit string of any length cannot wrap around to a small number.
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    // Overflow wins over the sign: "-4294967296" gives 4294967295, while "-4294967295" still fits
    // and is negated to 1. The flag is needed because the clamped value alone cannot tell these
    // two apart.
    if (overflow)
        return UINT32_MAX;
    uint32_t v32 = static_cast<uint32_t>(value);
    // Unsigned subtraction wraps by definition, so "-5" gives 4294967291.
    return negative ? 0u - v32 : v32;
}

// Works on a copy, so meta_path keeps its file name: "/backups/a.meta" gives "/backups" and
// "a.meta" gives ".". The last slash is looked for after the cut to cap.
const char *cli_search_dir_from_meta(const char *meta_path, char *buf, uint64_t cap) {
    snprintf(buf, cap, "%s", meta_path);
    char *slash = strrchr(buf, '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        snprintf(buf, cap, ".");
    return buf;
}

// Clearing *opts first matters because each builder sets only the fields of its own mode; the
// engine tells a server restore from a local one by whether server_host is null.
int cli_build_options(int argc, char **argv, restore_options *opts, cli_buffers *bufs,
    cli_mode *mode) {
    *opts = restore_options{};
    cli_values v;
    read_values(argc, argv, &v);
    if (check_api_key(v.api_key) != 0)
        return 2;
    *mode = v.list ? cli_mode_list : cli_mode_restore;
    return v.list ? build_listing(&v, opts, bufs) : build_restore(&v, opts, bufs);
}

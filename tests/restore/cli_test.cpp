// The command line of tolvar_restore, run as a program: exact output and
// exit codes for help, warnings and every command-line error; plus the pure
// helpers that turn option values into the restore's parameters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "restore/cli.h"
#include "tests/common/opt_args.h"
#include "tests/support/run_program.h"

namespace {

// Starts the built program with a given argument list and compares its exit code, standard output
// and standard error with the expected text; the last tests call the cli_ helpers directly in this
// process. Exit code 0 stands for help or version, 2 for a refused command line, and 1 for one
// that passed the checks but whose restore or listing then failed. Log records carry a timestamp,
// so warn_messages strips it and last_line picks out the closing record for a pattern match. The
// banner holds the version and build text, so it must change together with the program's.
const char banner[] = "tolvar_restore 1.0.2-alpha028 (build 20261005-2)\n\n";

// A hang or a death by signal is reported here, so the callers need to look only at the exit code
// and the two outputs. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
run_result run(const std::vector<std::string> &args) {
    run_result r;
    EXPECT_TRUE(run_program(TOLVAR_BIN, args, &r, 120000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    return r;
}

// The messages of the WARN records on standard error, in order; any other
// line makes the result carry it as-is so that a comparison shows it.
// (std::regex recurses per character, so only the short prefix goes through it.)
std::vector<std::string> warn_messages(const std::string &err) {
    static const std::regex prefix(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[tolvar_restore\\] WARN  ");
    // The prefix has a fixed width: 20 for the timestamp up to its Z, 17 for the space and the
    // bracketed program name, 7 for " WARN  " with its three spaces. A change to the pattern must
    // change this sum too.
    const size_t prefix_len = 20 + 17 + 7;
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The length is tested first, so a short line goes straight to the "<other>" form.
        bool is_warn = line.size() >= prefix_len &&
                       std::regex_match(line.substr(0, prefix_len), prefix);
        out.push_back(is_warn ? line.substr(prefix_len) : "<other> " + line);
        // A last line without a line feed is still taken, and moving to the end of the text stops
        // the loop.
        pos = nl == std::string::npos ? err.size() : nl + 1;
    }
    return out;
}

TEST(CliUsage, TextShape) {
    std::string text = cli_usage_text;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every line ends in a line feed";
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "Usage: tolvar_restore --meta <path> --target <path>");
    EXPECT_EQ(lines[1], "                    [--search-dir <dir>] [--threads <n>]");
    EXPECT_EQ(lines[5], "                    --api-key <file:path|kms:url> (--name <backup name> | "
                        "--uuid <backup uuid>)");
    EXPECT_EQ(lines[13],
        "is no config file here to keep it out of argv, which is visible via /proc/ps).");
    EXPECT_EQ(lines[27], "Logging: --no-syslog                syslog output disabled for this run");
    EXPECT_EQ(lines[29], "         --syslog <bitmask>          what to log to syslog (default: 1)");
    EXPECT_EQ(lines[32], "         (bit 0 = one entry at program start and one at program end)");
    // These are the blank lines that separate the sections of the text.
    for (int empty : {3, 8, 11, 14, 17, 21, 26})
        EXPECT_EQ(lines[empty], "") << empty;
}

TEST(CliHelp, BannerAndUsageOnStdout) {
    for (const char *h : {"--help", "-h"}) {
        run_result r = run({h});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, std::string(banner) + cli_usage_text);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliHelp, WinsOverFailingChecksAfterWarnings) {
    // The literal key, and --meta together with --server, would each end in exit code 2 without
    // -h. The warning for --bogus still appears, so the options are read through before help is
    // printed. Since -h starts with a dash, it is not taken as the value of --bogus.
    run_result r = run({"--api-key", "literal", "--meta", "m", "--server", "h:1", "--bogus", "-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(banner) + cli_usage_text);
    EXPECT_EQ(warn_messages(r.err), std::vector<std::string>{"unknown option '--bogus' ignored"});

    // --help=x names no option, so no help.
    r = run({"--help=x"});
    // Without help this is a command line that lacks its target, hence the usage error and an
    // empty standard output.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
}

TEST(CliHelp, StdoutWithoutReaderDoesNotKillTheProgram) {
    // The read end is closed before the child starts, so its first write to
    // standard output meets a pipe without readers: SIGPIPE unless ignored.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's standard output becomes the write end of the pipe, whose only read end is
        // already closed.
        dup2(fds[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        signal(SIGPIPE, SIG_DFL); // an ignored SIGPIPE would survive exec
        execl(TOLVAR_BIN, TOLVAR_BIN, "--help", static_cast<char *>(nullptr));
        // If exec fails, _exit ends the child at once without running the test program's own exit
        // handlers a second time.
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Only the manner of ending is checked: the program may report the failed write in its exit
    // code, but a signal must not kill it.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
}

// --version wins even when --help stands before it, and it also silences the warning for --bogus.
// Its line has neither the build text nor the blank line of the banner.
TEST(CliHelp, VersionComesFirst) {
    run_result r = run({"--help", "--version", "--bogus"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tolvar_restore 1.0.2-alpha028\n");
    EXPECT_EQ(r.err, "");
}

TEST(CliWarnings, UnknownOptionsAndSurplusArgumentsAreIgnored) {
    // An argument this long shows that the warning is not cut to a fixed buffer.
    const std::string huge(70000, 'v');
    // The final -h makes the run succeed, so that only warnings reach standard error. The three
    // logging options are known and draw none. Neither do the bare "--" and the "--after" behind
    // it, although -h after them still counts.
    run_result r = run({"word", "--foo", "bar", "-x", "--verify=1", "", "\xff\xfe\x80",
        "--log-path", "/var/log/x", "--no-syslog", "--syslog=1", "--logfoo", "--" + huge + "=1",
        "-", "--", "--after", "-h"});
    EXPECT_EQ(r.exit_code, 0);
    // Warnings come in command-line order. A value is not repeated: --verify=1 is shown as
    // "--verify=...", and the word after --foo is only mentioned. "-x" has no such note because an
    // option follows it.
    EXPECT_EQ(warn_messages(r.err), (std::vector<std::string>{
                                        "unexpected argument 'word' ignored",
                                        "unknown option '--foo' ignored (with the value after it)",
                                        "unknown option '-x' ignored",
                                        "unknown option '--verify=...' ignored",
                                        "unexpected argument '' ignored",
                                        "unexpected argument '\xff\xfe\x80' ignored",
                                        "unknown option '--logfoo' ignored",
                                        "unknown option '--" + huge + "=...' ignored",
                                        "unexpected argument '-' ignored",
                                    }));
}

struct error_case {
    std::vector<std::string> args;
    std::string err;
};

TEST(CliErrors, EachCheckPrintsItsLineAndExits2) {
    const std::string target =
        "error: --target and either --meta or --server are required (use --help)\n";
    const std::string list =
        "error: --list needs --server, --server-dir, --tls-ca and --api-key "
        "(optionally --name); it does not combine with --meta or --uuid (use --help)\n";
    const std::string server =
        "error: --server needs --server-dir, --tls-ca, --api-key and exactly one "
        "of --name / --uuid (use --help)\n";
    const std::string hostport = "error: --server must be <host:port>\n";
    const std::string literal =
        "error: --api-key: a literal value is not accepted here (visible via "
        "/proc/ps) -- use file:<path> or kms:<url>\n";
    // These are the companions --server needs, apart from the choice of --name or --uuid, so a row
    // built with them can fail on one chosen point.
    const std::vector<std::string> srv = {"--server-dir", "d", "--tls-ca", "ca.pem", "--api-key",
        "file:k"};
    // The first list is taken by value, so the additions go into a copy that is then returned.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const error_case cases[] = {
        {{}, target},
        {{"--meta", "m"}, target},
        {{"--target", "t"}, target},
        {{"--target"}, target},
        {{"--meta", "m", "--target"}, target},
        {{"--api-key", "literal", "--meta", "m", "--target", "t"}, literal},
        {{"--api-key", "FILE:/k", "--meta", "m", "--target", "t"}, literal},
        {{"--api-key=", "--meta", "m", "--target", "t"}, "error: --api-key: empty secret value\n"},
        {{"--api-key", "file:"}, "error: --api-key: file: needs a path\n"},
        {{"--api-key", "kms:"}, "error: --api-key: kms: needs a url\n"},
        {{"--api-key", "kms:https://k", "--list"},
            "error: --api-key: kms: scheme is recognized but not yet implemented\n"},
        {{"--list"}, list},
        {with({"--list", "--server", "h:1", "--uuid", "u"}, srv), list},
        {with({"--list", "--server", "h:1", "--meta", "m"}, srv), list},
        {{"--list", "--server", "h:1", "--server-dir", "d", "--tls-ca", "c"}, list},
        {with({"--list", "--server", "nohost"}, srv), hostport},
        {with({"--list", "--server", "h:0"}, srv), hostport},
        {{"--meta", "m", "--server", "h:1", "--target", "t"},
            "error: --meta and --server are mutually exclusive\n"},
        {{"--server", "h:1", "--target", "t", "--name", "n"}, server},
        {with({"--server", "h:1", "--target", "t"}, srv), server},
        {with({"--server", "h:1", "--target", "t", "--name", "n", "--uuid", "u"}, srv), server},
        {with({"--server", "h:65536", "--target", "t", "--name", "n"}, srv), hostport},
        {with({"--server", ":443", "--target", "t", "--uuid", "u"}, srv), hostport},
        {with({"--server", std::string(256, 'h') + ":1", "--target", "t", "--uuid", "u"}, srv),
            hostport},
        // First occurrence wins: the literal comes first.
        {{"--api-key", "lit", "--api-key", "file:k", "--meta", "m", "--target", "t"}, literal},
        // A flag as another option's value still counts: this asks for the listing.
        {{"--name", "--list"}, list},
    };
    for (const error_case &c : cases) {
        run_result r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        // The whole of standard error is compared, so an extra warning or a second error line
        // would fail the row.
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

// The last record of a run that got past the checks.
std::string last_line(const std::string &err) {
    // The closing line feed is left out of the search, or it would be found as the start of an
    // empty last line. For "a\nb\n" end is 3, the search backwards from 2 finds the line feed at
    // 1, and the result is "b".
    size_t end = err.size() > 0 && err.back() == '\n' ? err.size() - 1 : err.size();
    size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
    return err.substr(start == std::string::npos ? 0 : start + 1,
        end - (start == std::string::npos ? 0 : start + 1));
}

TEST(CliDispatch, ValidCommandLinesPassTheChecks) {
    // The whole line must match, and the status has to be a negative number.
    const std::regex restore_failed(
        ".* \\[tolvar_restore\\] ERROR restore failed: .+ \\(status=-[0-9]+\\)");
    const std::regex listing_failed(
        ".* \\[tolvar_restore\\] ERROR listing failed: .+ \\(status=-[0-9]+\\)");
    // The directory does not exist, so a run that passes the checks soon fails, with nothing to
    // restore and no place to write it.
    const std::string missing = "/nonexistent-dir/none.infb";
    // The listing row also carries --target, --threads and --verify, which that mode accepts
    // without an error. The second row uses the short forms -m and -o.
    struct {
        std::vector<std::string> args;
        const std::regex *last;
    } cases[] = {
        {{"--meta", missing, "--target", "/nonexistent-dir/out.img"}, &restore_failed},
        // The kept key reference is valid, so the later literal is never examined.
        {{"--api-key", "file:k", "--api-key", "lit", "-m", missing, "-o", "/nonexistent-dir/o"},
            &restore_failed},
        // Options after "--" are still read.
        {{"--", "--meta", missing, "--target", "/nonexistent-dir/o"}, &restore_failed},
        {{"--list", "--server", "127.0.0.1:1", "--server-dir", "d", "--tls-ca",
             "/nonexistent-dir/ca", "--api-key", "file:/nonexistent-dir/k", "--target", "t",
             "--threads", "3", "--verify"},
            &listing_failed},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args);
        // Exit code 1 rather than 2 is the proof that the command line itself was accepted.
        EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(last_line(r.err), *c.last)) << r.err;
    }
}

// Leading blanks and one sign are skipped, then digits are read up to the first other character;
// no digits give 0. A minus sign wraps around 2^32, so -4294967295 becomes 1. Magnitudes that do
// not fit give 4294967295 with either sign, and "- 3" gives 0 because a space parts the sign from
// the digit.
TEST(CliHelpers, ThreadsReadLikeStrtoul32) {
    struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"0", 0},
        {"abc", 0},
        {"", 0},
        {"8", 8},
        {"12x", 12},
        {"  \t7", 7},
        {"+5", 5},
        {"-1", 4294967295u},
        {"-4294967295", 1},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999999", 4294967295u},
        {"-99999999999999999999", 4294967295u},
        {"- 3", 0},
        {"3 4", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli_parse_u32(c.text), c.want) << c.text;
}

// The result is everything before the last '/', or "." when there is none, so "/b.infb" gives an
// empty string and a backslash does not separate. In the "a/" row the cut drops the second slash,
// at position 1502, and the one at position 1 decides. In the last row the slash at position 1000
// lies before the cut and still counts.
TEST(CliHelpers, SearchDirFromMeta) {
    struct {
        std::string meta;
        std::string want;
    } cases[] = {
        {"/backups/host/b.infb", "/backups/host"},
        {"b.infb", "."},
        {"C:\\backups\\b.infb", "."},
        {"/b.infb", ""},
        {"dir/", "dir"},
        {"", "."},
        // The path is cut to 1023 characters before the last '/' is looked for.
        {std::string(1500, 'x') + "/b", "."},
        {"a/" + std::string(1500, 'x') + "/b", "a"},
        {std::string(1000, 'd') + "/" + std::string(100, 'f'), std::string(1000, 'd')},
    };
    for (const auto &c : cases) {
        char buf[1024];
        // The failure message shows 40 characters of the path, which keeps the long rows readable.
        EXPECT_EQ(std::string(cli_search_dir_from_meta(c.meta.c_str(), buf, sizeof buf)), c.want)
            << c.meta.substr(0, 40);
    }
}

TEST(CliHelpers, OptionsRecordPerMode) {
    // The argument vector must outlive the record that points into it.
    std::deque<test_argv> keep;
    auto build = [&keep](std::vector<std::string> args, restore_options *o, cli_buffers *b,
                     cli_mode *m) {
        // A deque does not move its elements when one is added at the end, so the pointers taken
        // from earlier argument vectors stay valid.
        test_argv &a = keep.emplace_back(std::move(args));
        return cli_build_options(a.argc(), a.argv(), o, b, m);
    };
    // The same record is filled three times, so each call must also clear what the one before it
    // set. The null and zero checks after the second and third calls depend on that.
    restore_options o;
    cli_buffers b;
    cli_mode m;
    // --server-dir and --uuid without --server are no error here; they are dropped.
    ASSERT_EQ(build({"-m", "/a/b.infb", "-o", "t", "--threads", "-1", "--verify", "--no-progress",
                        "--server-dir", "sd", "--uuid", "u", "--decrypt-key-file", "k"},
                  &o, &b, &m),
        0);
    EXPECT_EQ(m, cli_mode_restore);
    EXPECT_STREQ(o.meta_path, "/a/b.infb");
    // No search directory was given, so it is derived from the metadata path.
    EXPECT_STREQ(o.search_dir, "/a");
    EXPECT_STREQ(o.target_path, "t");
    // The -1 wraps to the largest 32-bit value and is passed on as it is, without a limit at this
    // stage.
    EXPECT_EQ(o.threads, 4294967295u);
    EXPECT_EQ(o.verify, 1);
    EXPECT_EQ(o.assume_zeroed, 0);
    EXPECT_EQ(o.no_progress, 1);
    EXPECT_STREQ(o.decrypt_key_file, "k");
    EXPECT_EQ(o.server_dir, nullptr) << "server fields stay unset in a local restore";
    EXPECT_EQ(o.backup_uuid, nullptr);

    ASSERT_EQ(
        build({"--server", "fe80::1:8443", "--server-dir", "sd", "--tls-ca", "ca", "--api-key",
                  "file:k", "--uuid", "u", "--target", "t", "-d", "sdir", "--assume-zeroed"},
            &o, &b, &m),
        0);
    EXPECT_EQ(m, cli_mode_restore);
    EXPECT_EQ(o.meta_path, nullptr);
    EXPECT_STREQ(o.search_dir, "sdir");
    // The host contains colons itself, so the split has to be at the last one: 8443 is the port
    // and all before it is the host.
    EXPECT_STREQ(o.server_host, "fe80::1");
    EXPECT_EQ(o.server_port, 8443);
    EXPECT_STREQ(o.server_dir, "sd");
    EXPECT_STREQ(o.tls_ca_path, "ca");
    EXPECT_STREQ(o.api_key_ref, "file:k");
    EXPECT_STREQ(o.backup_uuid, "u");
    EXPECT_EQ(o.backup_name, nullptr);
    EXPECT_EQ(o.assume_zeroed, 1);
    // Without --threads the field is 0, not the value left from the first call.
    EXPECT_EQ(o.threads, 0u);

    // A valid command line for the listing may carry restore options; they are accepted and then
    // left out of the record.
    ASSERT_EQ(build({"--list", "--server", "h:9", "--server-dir", "sd", "--tls-ca", "ca",
                        "--api-key", "file:k", "--target", "t", "--threads", "4", "--name", "n"},
                  &o, &b, &m),
        0);
    EXPECT_EQ(m, cli_mode_list);
    EXPECT_STREQ(o.server_host, "h");
    EXPECT_EQ(o.server_port, 9);
    // In a listing --name is optional and is still handed on, unlike the restore options.
    EXPECT_STREQ(o.backup_name, "n");
    EXPECT_EQ(o.target_path, nullptr) << "the listing takes no restore fields";
    EXPECT_EQ(o.threads, 0u);
    // The "sdir" of the previous call must be gone: a listing has no metadata path to derive a
    // directory from.
    EXPECT_EQ(o.search_dir, nullptr);
}

} // namespace

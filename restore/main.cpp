// Program entry of tolvar_restore.
#include <csignal>

#include "common/log.h"
#include "common/opt.h"
#include "common/status.h"
#include "restore/cli.h"
#include "restore/listing.h"
#include "restore/restore.h"
#include "restore/selftest.h"

namespace {

// Turns the command line into one listing or one restore and maps the outcome to the exit code: 0
// for success, 1 for a failed run, 2 for options that could not be built. Logging is set up before
// the options are read, so both runners can report a failure by status name.
int run_listing(const restore_options *opts) {
    status_code rc = restore_print_backup_list(opts);
    if (rc == status_ok)
        return 0;
    log_write(log_error, "listing failed: %s (status=%d)", status_name(rc), rc);
    return 1;
}

int run_restore(const restore_options *opts) {
    restore_result result{};
    status_code rc = restore_run_with_progress(opts, &result);
    if (rc != status_ok) {
        log_write(log_error, "restore failed: %s (status=%d)", status_name(rc), rc);
        return 1;
    }
    // The exit code follows the status alone; the counters are only logged.
    log_write(log_info, "done: total=%llu restored=%llu zero_skipped=%llu verify_failures=%llu",
        static_cast<unsigned long long>(result.total),
        static_cast<unsigned long long>(result.restored),
        static_cast<unsigned long long>(result.zero_skipped),
        static_cast<unsigned long long>(result.verify_failures));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A server that drops the connection must fail a send, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) must fail the sizing or the write with
    // EFBIG and its record, not kill the process with the target half done.
    signal(SIGXFSZ, SIG_IGN);

    int rc = selftest_handle_options(argc, argv, "tolvar_restore");
    if (rc >= 0)
        return rc;

    log_init("tolvar_restore", log_info);
    log_syslog_open(argc, argv, "tolvar_restore");
    opt_warn_unknown(argc, argv, cli_option_table, 0);

    if (opt_has_flag(argc, argv, "--help", "-h")) {
        cli_print_help();
        return 0;
    }

    restore_options opts;
    cli_buffers bufs;
    cli_mode mode;
    if (cli_build_options(argc, argv, &opts, &bufs, &mode) != 0)
        return 2;
    return mode == cli_mode_list ? run_listing(&opts) : run_restore(&opts);
}

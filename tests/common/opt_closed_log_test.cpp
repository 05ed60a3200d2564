// The logging options are unknown while the system-log interface is closed.
#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/common/opt_args.h"

namespace {

// Only the end marker: the program has no options of its own.
const opt_entry empty_table[] = {{nullptr, nullptr, 0}};

TEST(OptWarnUnknownClosedLog, LoggingOptionsDrawWarnings) {
    ASSERT_EQ(log_syslog_is_open(), 0);
    int count = -1;
    // The path after --log-path is skipped together with its option, so three arguments give two
    // warnings.
    EXPECT_EQ(scan_warnings({"--log-path", "/var/log/x", "--no-syslog"}, empty_table, 0, &count),
        (std::vector<std::string>{"unknown option '--log-path' ignored (with the value after it)",
            "unknown option '--no-syslog' ignored"}));
    EXPECT_EQ(count, 2);
    // Common options such as --help stay known even with a null table.
    EXPECT_EQ(scan_warnings({"--help"}, nullptr, 0, &count), std::vector<std::string>{});
}

} // namespace

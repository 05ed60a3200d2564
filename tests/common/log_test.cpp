// Log record format, level filter, program name handling, the system-log
// interface, the status texts and the wall clock's tick arithmetic.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/status.h"

namespace {

const char *const time_re = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// Returns what a single log_write puts on stderr. The message goes through "%s", so a percent sign
// in it is not taken as a format.
std::string capture_record(log_level level, const char *msg) {
    testing::internal::CaptureStderr();
    log_write(level, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

TEST(Log, BeforeInitWritesWithTheDefaults) {
    // A fresh process, so that no earlier log_init has run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with 0 and print exactly one record. That shows the defaults: name
    // "tolvar", debug records dropped, info records written.
    EXPECT_EXIT(
        {
            log_write(log_debug, "dropped");
            log_write(log_info, "early %d", 1);
            exit(0);
        },
        testing::ExitedWithCode(0), "^[0-9-]+T[0-9:]+Z \\[tolvar\\] INFO  early 1\n$");
}

TEST(Log, RecordFormatAndLevelPadding) {
    log_init("tolvar_restore", log_info);
    // The unknown levels 7 and 0xFFFFFFFF lie above the minimum, so they are written, with "?" for
    // a name. The second would be dropped if it were compared as -1.
    struct {
        log_level level;
        const char *shown; // level name with its padding and the separating space
    } cases[] = {
        {log_info, "INFO  "},
        {log_warn, "WARN  "},
        {log_error, "ERROR "},
        {7, "?     "},
        {0xFFFFFFFFu, "?     "},
    };
    for (const auto &c : cases) {
        std::string got = capture_record(c.level, "hello 42");
        // The "?" in the shown name is escaped because it is an operator in a regular expression.
        // regex_match then requires the pattern to cover the entire record.
        std::regex want(std::string("^") + time_re + " \\[tolvar_restore\\] " +
                        std::regex_replace(c.shown, std::regex("\\?"), "\\?") + "hello 42\n$");
        EXPECT_TRUE(std::regex_match(got, want)) << "level " << c.level << ": " << got;
    }
}

TEST(Log, LevelBelowMinimumIsDropped) {
    log_init("tolvar_restore", log_info);
    EXPECT_EQ(capture_record(log_debug, "x"), "");
    log_init("tolvar_restore", log_error);
    EXPECT_EQ(capture_record(log_warn, "x"), "");
    EXPECT_NE(capture_record(log_error, "x"), "");
    // Level and name belong to the whole process, so the info level is set again for tests that
    // run later.
    log_init("tolvar_restore", log_info);
}

TEST(Log, ProgramNameCutTo63AndReplacedByLaterInit) {
    // Of the 70 letters 63 must appear between the brackets; the second search makes sure that no
    // run of 64 slipped through.
    std::string long_name(70, 'n');
    log_init(long_name.c_str(), log_info);
    std::string got = capture_record(log_info, "m");
    EXPECT_NE(got.find(" [" + std::string(63, 'n') + "] "), std::string::npos) << got;
    EXPECT_EQ(got.find(std::string(64, 'n')), std::string::npos);

    log_init("second", log_info);
    got = capture_record(log_info, "m");
    EXPECT_NE(got.find(" [second] INFO  m\n"), std::string::npos) << got;
    log_init("tolvar_restore", log_info);
}

TEST(Log, MessageIsWrittenUnexamined) {
    log_init("p", log_info);
    std::string got = capture_record(log_info, "ends in newline\n");
    // The writer adds its own newline even when the message already has one: 16 characters of
    // message plus 1 make the 17 compared.
    EXPECT_EQ(got.substr(got.size() - 17), "ends in newline\n\n");
    got = capture_record(log_info, "a\nb");
    EXPECT_EQ(got.substr(got.size() - 4), "a\nb\n");
    testing::internal::CaptureStderr();
    // Mixes argument widths to show that each reaches the formatter intact. The precision 2 for
    // "%.*s" cuts "xyz" to "xy".
    log_write(log_info, "%d %s %zu %llu %.*s", -5, "s", static_cast<size_t>(7),
        18446744073709551615ULL, 2, "xyz");
    got = testing::internal::GetCapturedStderr();
    // Starts at the level name, because the time before it varies.
    EXPECT_EQ(got.substr(got.find("INFO  ")), "INFO  -5 s 7 18446744073709551615 xy\n");
}

TEST(SystemLog, OpenFlagAndSilentWriter) {
    // Needs a process in which nothing has opened the interface yet.
    EXPECT_EQ(log_syslog_is_open(), 0);
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    log_syslog_open(1, argv, "ident");
    EXPECT_EQ(log_syslog_is_open(), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Even with the interface open, neither call may print to stdout or stderr.
    log_syslog_write(1, "%s", "anything");
    log_noop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Status, TextsOfEveryCodeAndOutsiders) {
    // Codes 0 to -10 have their own texts. The values just outside on both sides, -11 and 1, and
    // the two extremes must fall back to "unknown error".
    struct {
        status_code code;
        const char *text;
    } cases[] = {
        {0, "ok"},
        {-1, "I/O error"},
        {-2, "out of memory"},
        {-3, "invalid argument or request"},
        {-4, "not found"},
        {-5, "already exists"},
        {-6, "not supported"},
        {-7, "corrupt or inconsistent data"},
        {-8, "protocol error"},
        {-9, "temporarily unavailable"},
        {-10, "decryption failed (wrong key or corrupted data)"},
        {-11, "unknown error"},
        {1, "unknown error"},
        {INT32_MIN, "unknown error"},
        {INT32_MAX, "unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(status_name(c.code), c.text) << c.code;
}

TEST(Status, OsErrorText) {
    // With size 0 the result is an empty text and the buffer keeps its content; a null buffer
    // gives the same result even with a non-zero size.
    char buf[8] = "keep";
    EXPECT_STREQ(status_os_error_text(buf, 0), "");
    EXPECT_STREQ(buf, "keep");
    EXPECT_STREQ(status_os_error_text(nullptr, 200), "");

    char text[200];
    // Set directly before the call, since the text comes from the current errno and other calls in
    // between could change it.
    errno = ENOENT;
    EXPECT_STREQ(status_os_error_text(text, sizeof text), "No such file or directory");
    // A small buffer still gets a terminated text.
    errno = ENOENT;
    // Eight bytes hold the 7 characters of "No such" and the terminator.
    EXPECT_STREQ(status_os_error_text(buf, sizeof buf), "No such");
}

TEST(Status, OsErrorTrim) {
    // Dots, spaces and line ends are removed from the end until another character is met, so a
    // text made only of them becomes empty. Dots inside the text stay, and so does the byte 0x80,
    // which is negative where char is signed.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Access denied.\r\n", "Access denied"},
        {"..\r\n \n", ""},
        {"keep\x80.", "keep\x80"},
        {"inner. text", "inner. text"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        status_trim_os_text(buf, strlen(buf));
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Clock, TickConversionEdges) {
    // The number of 100-nanosecond ticks from 1601-01-01 to 1970-01-01, so 10000000 ticks make one
    // second.
    const uint64_t epoch = 116444736000000000ULL;
    EXPECT_EQ(plat_time_from_ticks(epoch), 0);
    EXPECT_EQ(plat_time_from_ticks(epoch + 9999999), 0); // 00:00:00.9999999
    EXPECT_EQ(plat_time_from_ticks(epoch + 10000000), 1);
    EXPECT_EQ(plat_time_from_ticks(epoch + 17598528000000000ULL), 1759852800); // 2025-10-07
    // Before 1970 the unsigned difference wraps to a large positive value.
    EXPECT_EQ(plat_time_from_ticks(epoch - 1), 1844674407370);
    // Here the difference wraps to 2^64 minus the epoch. UINT64_MAX gives one tick less, which
    // falls in the same second.
    EXPECT_EQ(plat_time_from_ticks(0), 1833029933770);
    EXPECT_EQ(plat_time_from_ticks(UINT64_MAX), 1833029933770);
}

TEST(Clock, NowAgreesWithTheSystemClock) {
    time_t before = time(nullptr);
    // Read between two time() calls, so the result must lie within their range.
    int64_t now = plat_time_now();
    time_t after = time(nullptr);
    EXPECT_GE(now, before);
    // time() may read a coarser clock that trails by a fraction of a second.
    EXPECT_LE(now, after + 1);
}

} // namespace

/*
 * Checks the self-test and version options of the restore program at three levels: the option
 * handler called in process, the round-trip and data-fill functions it rests on, and the built
 * binary run as a child. In-process cases go through handle(), which builds an argv and captures
 * both output streams. Failures are forced by swapping the selftest_roundtrip function pointer,
 * which is shared global state, so a guard object restores it before later checks use the real
 * codecs.
 */
#include "restore/selftest.h"
#include "restore/selftest_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

// selftest_fill_data and the round trip take only a pointer, with no length, so buffers passed to
// them must have this full size.
constexpr uint64_t data_size = 262144;

// argv as main receives it: element 0 is the program's own path.
struct argv_of {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit argv_of(std::vector<std::string> w) : words(std::move(w)) {
        // Pointers are taken only once words is complete, since they point into its strings. A
        // copy of this object would still point into the original's strings.
        for (auto &s : words)
            ptrs.push_back(s.data());
        // The closing null follows the C convention for argv and is not counted by argc().
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

struct handled {
    int rc;
    std::string out, err;
};

handled handle(std::vector<std::string> args) {
    argv_of a(std::move(args));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = selftest_handle_options(a.argc(), a.argv(), "tolvar_restore");
    handled h{rc, "", ""};
    // Fetching the text also ends the capture, so both streams are back to normal before the
    // caller's assertions print anything.
    h.out = testing::internal::GetCapturedStdout();
    h.err = testing::internal::GetCapturedStderr();
    return h;
}

// Stands in for the real round trip: fails for one codec and records calls.
codec_id failing_codec;
std::vector<codec_id> roundtrips_run;
// The failure is made by passing codec_none, which the real function rejects, while the caller's
// text is forwarded unchanged. The message therefore still names the codec that was asked for. The
// real function is called by name, because going through selftest_roundtrip would recurse forever.
int fake_roundtrip(codec_id codec, const char *what, const uint8_t *data, char *fail_buf,
    uint64_t fail_size) {
    roundtrips_run.push_back(codec);
    if (codec != failing_codec)
        return selftest_codec_roundtrip(codec, what, data, fail_buf, fail_size);
    return selftest_codec_roundtrip(codec_none, what, data, fail_buf, fail_size);
}

// Keep this in a scope of its own: the destructor puts the real function back, while
// roundtrips_run keeps its entries until the next guard clears them.
struct with_failing_roundtrip {
    explicit with_failing_roundtrip(codec_id c) {
        failing_codec = c;
        roundtrips_run.clear();
        selftest_roundtrip = fake_roundtrip;
    }
    ~with_failing_roundtrip() { selftest_roundtrip = selftest_codec_roundtrip; }
};

TEST(Selftest, VersionAndSelftestAnswers) {
    const std::string version = "tolvar_restore 1.0.2-alpha028\n";
    const std::string ok = "tolvar_restore 1.0.2-alpha028: selftest ok\n";
    // An rc of -1 means the handler took no action and printed nothing, so normal option parsing
    // can go on. The version option wins in either order, and only exact words count:
    // "--version=1" is passed over.
    struct {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {{"tolvar_restore", "--version"}, 0, version},
        {{"tolvar_restore", "--version", "--selftest"}, 0, version},
        {{"tolvar_restore", "--selftest", "--version"}, 0, version},
        {{"tolvar_restore", "--selftest"}, 0, ok},
        {{"tolvar_restore", "--bogus", "--selftest", "-m"}, 0, ok},
        {{"tolvar_restore", "--version=1", "--selftest"}, 0, ok},
        {{"tolvar_restore", "--version=1", "--selftest=yes"}, -1, ""},
        {{"--version"}, -1, ""}, // the program's own path is not an option
        {{"tolvar_restore", "--help", "-m", "x"}, -1, ""},
        {{"tolvar_restore"}, -1, ""},
    };
    for (const auto &c : cases) {
        handled h = handle(c.args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(h.rc, c.rc) << what;
        EXPECT_EQ(h.out, c.out) << what;
        EXPECT_EQ(h.err, "") << what;
    }
}

TEST(Selftest, FailedCheckPrintsItsTextOnStderr) {
    {
        with_failing_roundtrip f(codec_zstd);
        handled h = handle({"tolvar_restore", "--selftest"});
        EXPECT_EQ(h.rc, 1);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, "tolvar_restore: selftest failed: zstd round trip failed\n");
        EXPECT_EQ(roundtrips_run, std::vector<codec_id>{codec_zstd}); // lz4 never ran
    }
    {
        with_failing_roundtrip f(codec_lz4);
        char buf[256];
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(selftest_run(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "lz4 round trip failed");
        // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
        EXPECT_EQ(roundtrips_run, (std::vector<codec_id>{codec_zstd, codec_lz4}));
    }
    char buf[256] = {0};
    EXPECT_EQ(selftest_run(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // With no failure to report, a null buffer of size 0 is accepted.
    EXPECT_EQ(selftest_run(nullptr, 0), 0);
}

TEST(Selftest, RoundTripFailureTextIsBounded) {
    std::vector<uint8_t> data(data_size);
    selftest_fill_data(data.data());
    char buf[8];
    for (codec_id c : {codec_id(codec_none), codec_id(3)}) {
        std::memset(buf, 'X', sizeof buf);
        // With size 5, four characters fit and the NUL lands in buf[4], so buf[5] must keep its
        // filler.
        EXPECT_EQ(selftest_codec_roundtrip(c, "zstd round trip failed", data.data(), buf, 5), 1);
        EXPECT_STREQ(buf, "zstd"); // size - 1 characters and a NUL
        EXPECT_EQ(buf[5], 'X');
        std::memset(buf, 'X', sizeof buf);
        // A size of 0 or a null buffer still reports failure through the return value, but nothing
        // is written.
        EXPECT_EQ(selftest_codec_roundtrip(c, "lz4 round trip failed", data.data(), buf, 0), 1);
        EXPECT_EQ(selftest_codec_roundtrip(c, "lz4 round trip failed", data.data(), nullptr, 9), 1);
        EXPECT_EQ(buf[0], 'X');
    }
    EXPECT_EQ(selftest_codec_roundtrip(codec_zstd, "z", data.data(), buf, sizeof buf), 0);
    EXPECT_EQ(selftest_codec_roundtrip(codec_lz4, "l", data.data(), buf, sizeof buf), 0);
}

TEST(Selftest, TestDataPattern) {
    std::vector<uint8_t> data(data_size);
    selftest_fill_data(data.data());
    // Each byte is 7 more than the one before, so index 15 holds 105, or 0x69.
    const uint8_t head[16] = {0x00, 0x07, 0x0E, 0x15, 0x1C, 0x23, 0x2A, 0x31, 0x38, 0x3F, 0x46,
        0x4D, 0x54, 0x5B, 0x62, 0x69};
    EXPECT_EQ(std::memcmp(data.data(), head, 16), 0);
    EXPECT_EQ(std::memcmp(data.data() + 65536, head, 16), 0);
    // Comparing the buffer with itself shifted by 8192 proves that the pattern repeats with that
    // period through all 32 blocks.
    EXPECT_EQ(std::memcmp(data.data(), data.data() + 8192, data_size - 8192), 0);
}

TEST(SelftestProgram, VersionAndSelftestRunNothingElse) {
    // Here args leaves out the program's path, which run_program receives separately.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, "tolvar_restore 1.0.2-alpha028\n"},
        {{"--selftest", "--version"}, "tolvar_restore 1.0.2-alpha028\n"},
        {{"--selftest"}, "tolvar_restore 1.0.2-alpha028: selftest ok\n"},
        // Unknown options and a bad restore combination draw no warning and
        // no "error:" line.
        {{"--no-such-option", "--selftest", "--meta", "--threads=abc", "extra"},
            "tolvar_restore 1.0.2-alpha028: selftest ok\n"},
    };
    for (const auto &c : cases) {
        run_result r;
        // A failed launch stops the test here, since r would hold no result worth comparing.
        ASSERT_TRUE(run_program(TOLVAR_BIN, c.args, &r, 60000));
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, 0) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
    }
}

} // namespace

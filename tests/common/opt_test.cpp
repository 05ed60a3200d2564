// Option lookup and the unknown-option scan (system log open).
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/opt.h"
#include "tests/common/opt_args.h"

namespace {

// A cut-down program table in the shape of the real one.
const opt_entry table[] = {
    {"--meta", "-m", 1},
    {"--target", "-o", 1},
    {"--threads", nullptr, 1},
    {"--verify", nullptr, 0},
    {"--name", nullptr, 1},
    {"--log-level-x", nullptr, 0},
    {nullptr, nullptr, 0},
};

TEST(OptFindEntry, MatchesWholeNamesOnly) {
    // A marker that shows when the lookup writes its output: a null table or an unknown name must
    // leave it as it was.
    const char *inl = "untouched";
    EXPECT_EQ(opt_find_entry(nullptr, "--meta", &inl), nullptr);
    EXPECT_STREQ(inl, "untouched");
    EXPECT_EQ(opt_find_entry(table, "--metax", &inl), nullptr);
    EXPECT_STREQ(inl, "untouched");

    EXPECT_EQ(opt_find_entry(table, "--meta", &inl), &table[0]);
    // A match without "=" sets the inline value to null, which callers can tell from the empty
    // text that "--meta=" gives.
    EXPECT_EQ(inl, nullptr);
    // The name ends at the first "=", so later ones belong to the value.
    EXPECT_EQ(opt_find_entry(table, "--meta=a=b", &inl), &table[0]);
    EXPECT_STREQ(inl, "a=b");
    EXPECT_EQ(opt_find_entry(table, "--meta=", &inl), &table[0]);
    EXPECT_STREQ(inl, "");
    EXPECT_EQ(opt_find_entry(table, "-m", &inl), &table[0]);
    EXPECT_EQ(inl, nullptr);
    // Only long names accept "=value"; a short name must match the whole element.
    EXPECT_EQ(opt_find_entry(table, "-m=x", &inl), nullptr);
    // A flag never carries a value.
    EXPECT_EQ(opt_find_entry(table, "--verify=1", &inl), nullptr);
    EXPECT_EQ(opt_find_entry(opt_common_options, "-h", &inl), &opt_common_options[0]);
}

TEST(OptGetValue, FirstOccurrenceAndDefaults) {
    // The first usable occurrence wins, in either spelling. The lookup has no table, so it cannot
    // tell that a word is the value of another option: in "--name --meta x" it finds "--meta" for
    // --name and also "x" for --meta. A name at the very end has no value and gives the default,
    // and "--" does not stop the search.
    struct {
        std::vector<std::string> args;
        const char *long_name, *short_name;
        const char *want; // null: the default
    } cases[] = {
        {{"--meta="}, "--meta", "-m", ""},
        {{"--meta"}, "--meta", "-m", nullptr},
        {{"--meta", "a", "--meta", "b"}, "--meta", "-m", "a"},
        {{"--meta=a", "--meta", "b"}, "--meta", "-m", "a"},
        {{"-m", "a", "--meta=b"}, "--meta", "-m", "a"},
        {{"--name", "--meta", "x"}, "--name", nullptr, "--meta"},
        {{"--name", "--meta", "x"}, "--meta", "-m", "x"},
        {{"-m=x"}, "--meta", "-m", nullptr},
        {{"--metax", "y"}, "--meta", "-m", nullptr},
        {{"--", "--meta", "z"}, "--meta", "-m", "z"},
        {{"-m", "s"}, nullptr, "-m", "s"},
        {{"-m", "s"}, nullptr, nullptr, nullptr},
        {{}, "--meta", "-m", nullptr},
    };
    for (auto &c : cases) {
        test_argv a(c.args);
        // A local array, so that comparing pointers below proves the default itself came back and
        // not an equal text.
        const char def[] = "default";
        const char *got = opt_get_value(a.argc(), a.argv(), c.long_name, c.short_name, def);
        if (c.want == nullptr)
            EXPECT_EQ(got, def) << testing::PrintToString(c.args);
        else
            EXPECT_STREQ(got, c.want) << testing::PrintToString(c.args);
    }
    // The value points into the vector, not at a copy.
    test_argv a({"--meta", "p"});
    // Element 0 is "prog" and 1 is the option, so the value is element 2.
    EXPECT_EQ(opt_get_value(a.argc(), a.argv(), "--meta", "-m", nullptr), a.argv()[2]);
}

TEST(OptHasFlag, ExactElementsOnly) {
    // As with opt_get_value, position has no meaning: "--verify" counts even where it stands as
    // the value of --threads or after "--". With "=1" attached it is a different element and does
    // not count.
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"--verify"}, 1},
        {{"--verify=1"}, 0},
        {{"--verifyx"}, 0},
        {{"--threads", "--verify"}, 1},
        {{"--", "--verify"}, 1},
        {{"-v"}, 1},
        {{}, 0},
    };
    for (auto &c : cases) {
        test_argv a(c.args);
        EXPECT_EQ(opt_has_flag(a.argc(), a.argv(), "--verify", "-v"), c.want)
            << testing::PrintToString(c.args);
    }
    // Both names may be null; nothing then matches.
    test_argv a({"--verify"});
    EXPECT_EQ(opt_has_flag(a.argc(), a.argv(), nullptr, nullptr), 0);
}

TEST(OptWarnUnknown, ScanTable) {
    char arg0[] = "prog";
    char *argv0[] = {arg0, nullptr};
    // With the system log open, --log-path, --no-syslog and --syslog=3 are known options and draw
    // no warning.
    log_syslog_open(1, argv0, "prog");
    // A known option that takes a value uses up the next element even if it looks like an option,
    // so "--threads --bogus" is silent. An unknown option takes the next element along only if
    // that does not start with "-"; an empty element is taken too. A lone "-" is a positional
    // argument, "--" ends the scan, and text after "=" is shown as "..." instead of being printed.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {{}, {}},
        {{"--meta", "m", "--verify"}, {}},
        {{"-m=x"}, {"unknown option '-m=...' ignored"}},
        {{"--verify=1"}, {"unknown option '--verify=...' ignored"}},
        {{"--help=x"}, {"unknown option '--help=...' ignored"}},
        {{"--foo", "bar"}, {"unknown option '--foo' ignored (with the value after it)"}},
        {{"--foo", "--verify"}, {"unknown option '--foo' ignored"}},
        {{"--foo"}, {"unknown option '--foo' ignored"}},
        {{"--foo=a=b", "word"},
            {"unknown option '--foo=...' ignored", "unexpected argument 'word' ignored"}},
        {{"--threads", "--bogus"}, {}},
        {{"--meta"}, {}},
        {{"--meta", "x", "--target"}, {}},
        {{"-"}, {"unexpected argument '-' ignored"}},
        {{"word", "", "\xff\xfe"},
            {"unexpected argument 'word' ignored", "unexpected argument '' ignored",
                "unexpected argument '\xff\xfe' ignored"}},
        {{"--", "--foo", "word"}, {}},
        {{"w", "--", "--foo"}, {"unexpected argument 'w' ignored"}},
        {{"--log-path", "/var/log", "--no-syslog", "--syslog=3"}, {}},
        {{"--logfoo"}, {"unknown option '--logfoo' ignored"}},
        {{"--no-log=1"}, {"unknown option '--no-log=...' ignored"}},
        {{"-h", "--version", "--selftest"}, {}},
        {{"-x", "-"}, {"unknown option '-x' ignored", "unexpected argument '-' ignored"}},
        {{"--foo", ""}, {"unknown option '--foo' ignored (with the value after it)"}},
    };
    for (auto &c : cases) {
        int count = -1;
        std::vector<std::string> got = scan_warnings(c.args, table, 0, &count);
        EXPECT_EQ(got, c.warnings) << testing::PrintToString(c.args);
        // The return value must equal the number of records written.
        EXPECT_EQ(count, static_cast<int>(c.warnings.size())) << testing::PrintToString(c.args);
    }
}

TEST(OptWarnUnknown, AllowedPositionalsAndLongElements) {
    int count = -1;
    // The first two positionals are within the allowance, so only the third is reported.
    EXPECT_EQ(scan_warnings({"a", "b", "c"}, table, 2, &count),
        std::vector<std::string>{"unexpected argument 'c' ignored"});
    EXPECT_EQ(count, 1);

    // A name of 100002 characters must appear in full, which a fixed-size message buffer would
    // cut.
    std::string huge = "--" + std::string(100000, 'z');
    std::vector<std::string> got = scan_warnings({huge + "=v"}, table, 0, &count);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "unknown option '" + huge + "=...' ignored");
}

} // namespace

// System information and directory helpers.
#include "platform/plat_sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

namespace {

// Compares the platform layer's path, directory, CPU, naming, disk and clock helpers with what
// direct system calls report or with fixed tables. Tests that use relative paths share a fixture
// that moves the process into a new temporary directory holding one regular file, then moves back
// and deletes it. The tests change state of the whole process (working directory, CPU mask,
// priority), so the first two are put back and the priority test runs at the end. is_dir follows
// symbolic links and answers false for a missing path.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs in a fresh directory of its own, so relative paths can be tested.
class DirTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string; the
        // result is the directory's real name.
        std::string tmpl = testing::TempDir() + "plat_sys_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // This regular file is the obstacle for the other tests: mkdir of its name finds it taken,
        // and a path through it fails with ENOTDIR.
        int fd = open("file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        // The process must leave the directory before it is deleted, or the next test's getcwd
        // would fail.
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::string dir;
    char old_cwd[4096];
};

TEST_F(DirTest, PathExists) {
    EXPECT_EQ(plat_path_exists("file"), 1);
    EXPECT_EQ(plat_path_exists("."), 1);
    EXPECT_EQ(plat_path_exists("missing"), 0);
    // A path through a regular file counts as absent, the same as a missing name.
    EXPECT_EQ(plat_path_exists("file/x"), 0);
    EXPECT_EQ(plat_path_exists(""), 0);
}

TEST_F(DirTest, PathIsStreamForFifosAndSocketsOnly) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // A link is judged by what it points to, so the helper has to follow it to the FIFO.
    ASSERT_EQ(symlink("fifo", "link-to-fifo"), 0);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A relative name is used because sun_path is short and a long temporary directory would not
    // fit in it.
    strcpy(a.sun_path, "sock");
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
    // Closing the socket leaves its name in the directory, so "sock" can still be examined below.
    close(s);
    EXPECT_EQ(plat_path_is_stream("fifo"), 1);
    EXPECT_EQ(plat_path_is_stream("link-to-fifo"), 1);
    EXPECT_EQ(plat_path_is_stream("sock"), 1);
    EXPECT_EQ(plat_path_is_stream("file"), 0);
    EXPECT_EQ(plat_path_is_stream("."), 0);
    EXPECT_EQ(plat_path_is_stream("/dev/null"), 0);
    EXPECT_EQ(plat_path_is_stream("missing"), 0);
}

TEST_F(DirTest, MkdirOfOneDirectory) {
    struct row {
        const char *path;
        status_code want;
    };
    // The rows run in order in one directory: the second "new" finds what the first one made.
    const row rows[] = {
        {"new", 0},              // made
        {"new", 0},              // exists as a directory
        {"file", status_exists}, // a regular file bears the name
        {"missing/sub", status_not_found},
        {"file/sub", status_not_found}, // through a regular file: ENOTDIR
    };
    for (const row &r : rows)
        EXPECT_EQ(plat_mkdir(r.path), r.want) << r.path;
    EXPECT_TRUE(is_dir("new"));
}

TEST_F(DirTest, MkdirPMakesEveryPrefix) {
    struct row {
        std::string path;
        status_code want;
        const char *made; // a directory that must exist afterwards
    };
    const row rows[] = {
        {"ab/cd/ef", 0, "ab/cd/ef"}, {"ab/cd/ef", 0, "ab/cd/ef"}, // all there already
        {"ab/cd/ef/", 0, "ab/cd/ef"},                             // trailing separator
        {"x/y", 0, "x/y"}, // a one-character prefix is made too
        {"./d1/d2", 0, "d1/d2"}, {"p//q", 0, "p/q"}, {dir + "/abs/path", 0, "abs/path"},
        {"file", status_exists, nullptr}, // last component a regular file
        {"file/sub", status_not_found, nullptr},
        {"back\\slash", 0, "back\\slash"}, // one name on Linux, not two
    };
    for (const row &r : rows) {
        EXPECT_EQ(plat_mkdir_p(r.path.c_str()), r.want) << r.path;
        if (r.made != nullptr) {
            // The check is relative to the working directory, which is dir, so "abs/path" also
            // finds what the absolute row made.
            EXPECT_TRUE(is_dir(r.made)) << r.path;
        }
    }
    // Had the backslash been taken as a separator, a directory "back" would have been left behind.
    EXPECT_FALSE(is_dir("back"));
}

TEST_F(DirTest, MkdirPRefusesAPathItWouldHaveToCut) {
    // Five bytes of "long/" plus plat_mkdir_p_max - 6 give one byte less than the limit, which
    // leaves room for the terminating NUL.
    std::string fits = "long/" + std::string(plat_mkdir_p_max - 6, 'a');    // 1099 bytes
    std::string too_long = "cut/" + std::string(plat_mkdir_p_max - 4, 'a'); // 1100 bytes
    // A component of over 255 bytes is refused by the filesystem (-1), but
    // its prefix is still made: the path was walked, not refused.
    EXPECT_EQ(plat_mkdir_p(fits.c_str()), status_io_error);
    EXPECT_TRUE(is_dir("long"));
    // One byte more is refused as a whole before any directory is made, so "cut" must not exist.
    EXPECT_EQ(plat_mkdir_p(too_long.c_str()), status_invalid);
    EXPECT_FALSE(is_dir("cut"));
}

TEST(SysInfo, CpuCountFollowsTheAffinityMask) {
    uint32_t all = plat_cpu_count();
    EXPECT_GE(all, 1u);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    // A running thread has at least one CPU in its mask, so the loop ends.
    while (!CPU_ISSET(first, &saved))
        first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The count must follow the mask as it is now; a value remembered from the first call would
    // still be the full count.
    uint32_t limited = plat_cpu_count();
    // The full mask is put back before the comparisons, so a failed one does not leave later tests
    // on a single CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(all, static_cast<uint32_t>(CPU_COUNT(&saved)));
}

TEST(SysInfo, HostnameFitsOrLeavesTheBufferAlone) {
    char want[256] = {};
    ASSERT_EQ(gethostname(want, sizeof want - 1), 0);
    char buf[64];
    ASSERT_EQ(plat_hostname(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, want);
    // n is the name's length without its NUL, one byte too few; the '#' fill then shows that a
    // failed call wrote nothing.
    uint32_t n = static_cast<uint32_t>(strlen(want));
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(plat_hostname(buf, n), status_io_error); // no room for the NUL
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(plat_hostname(buf, 0), status_io_error);
}

// With 10, 0 and a last value of 1, builds from 22000 up are Windows 11 and 21999 is still Windows
// 10. A last value of 2 or 3 gives a server name. Other leading pairs, such as 10, 1, get only the
// build number.
TEST(SysInfo, WindowsNamingTable) {
    struct row {
        plat_os_version v;
        const char *want;
    };
    const row rows[] = {
        {{10, 0, 22631, 1}, "Windows 11 Build 22631"},
        {{10, 0, 22000, 1}, "Windows 11 Build 22000"},
        {{10, 0, 21999, 1}, "Windows 10 Build 21999"},
        {{10, 0, 20348, 3}, "Windows Server 2022+ Build 20348"},
        {{10, 0, 20348, 2}, "Windows Server 2022+ Build 20348"},
        {{10, 0, 17763, 3}, "Windows Server Build 17763"},
        {{6, 3, 9600, 1}, "Windows Build 9600"},
        {{10, 1, 30000, 1}, "Windows Build 30000"},
        {{10, 0, 4294967295u, 1}, "Windows 11 Build 4294967295"},
    };
    for (const row &r : rows) {
        char buf[64];
        plat_os_name_windows(&r.v, buf, sizeof buf);
        EXPECT_STREQ(buf, r.want);
    }
    // Eight bytes hold seven characters and the NUL, so the name is cut to "Windows"; a size of 0
    // writes nothing at all.
    char small[8];
    plat_os_version v{10, 0, 22631, 1};
    plat_os_name_windows(&v, small, sizeof small);
    EXPECT_STREQ(small, "Windows");
    char untouched[4] = "abc";
    plat_os_name_windows(&v, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    plat_os_name_windows(nullptr, small, sizeof small);
    EXPECT_STREQ(small, "unknown");
}

TEST(SysInfo, OsNameIsUnameSysnameAndRelease) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string want = std::string(u.sysname) + " " + u.release;
    char buf[512];
    EXPECT_EQ(plat_os_name(buf, sizeof buf), 0);
    EXPECT_EQ(buf, want);
    char small[8];
    EXPECT_EQ(plat_os_name(small, sizeof small), 0);
    // A name that does not fit is cut and still returns 0, unlike the host name, which is refused.
    EXPECT_EQ(std::string(small), want.substr(0, 7));
}

TEST_F(DirTest, DiskFree) {
    uint64_t free_bytes = 0;
    ASSERT_EQ(plat_disk_free(".", &free_bytes), 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(".", &vfs), 0);
    // Only the upper bound is checked, since free space can change between the two calls.
    EXPECT_LE(free_bytes, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    uint64_t untouched = 5;
    EXPECT_EQ(plat_disk_free("missing/dir", &untouched), status_not_found);
    EXPECT_EQ(untouched, 5u);
}

// The helper's reading lies between two direct ones, all rounded down to milliseconds, so the
// order holds without a tolerance. CLOCK_BOOTTIME also counts time spent suspended, which
// CLOCK_MONOTONIC on Linux does not.
TEST(SysInfo, MonotonicClockIsBootTimeInMilliseconds) {
    struct timespec a, b;
    clock_gettime(CLOCK_BOOTTIME, &a);
    uint64_t ms = plat_monotonic_ms();
    clock_gettime(CLOCK_BOOTTIME, &b);
    EXPECT_GE(ms,
        static_cast<uint64_t>(a.tv_sec) * 1000 + static_cast<uint64_t>(a.tv_nsec) / 1000000);
    EXPECT_LE(ms,
        static_cast<uint64_t>(b.tv_sec) * 1000 + static_cast<uint64_t>(b.tv_nsec) / 1000000);
}

TEST(SysInfo, Placeholders) {
    EXPECT_EQ(plat_stub_unsupported(), status_unsupported);
    uint64_t stats[3] = {1, 2, 3};
    plat_stub_zero_stats(nullptr, stats);
    EXPECT_EQ(stats[0] + stats[1] + stats[2], 0u);
}

// Last: the rest of this process then runs at the lowest priority.
TEST(SysInfo, BackgroundPriorityIsNiceNineteen) {
    EXPECT_NE(plat_background_priority(), 0);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
}

} // namespace

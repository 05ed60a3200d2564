// The open sequence, dispatch and the POSIX target and source tables on
// regular files. The in-memory double is compiled in here, since the platform
// tests link only the base library.
#include "platform/dev.h"
#include "platform/dev_int.h"
#include "platform/plat_posix_int.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dev_doubles.cpp"
#include "tests/support/fs_fixture.h"

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so tests that care about existence use stat.
std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Replaces whatever the file held. A failed open records a test failure but returns only from this
// helper.
void spit(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Gives each test a directory named after it, so the tests do not meet each other's files. The
// directory goes with all its contents in TearDown, after d is closed.
struct DevFiles : ::testing::Test {
    std::string dir;
    dev_handle d{};
    bool source = false; // which close d needs
    void SetUp() override {
        dir = std::string(TOLVAR_BUILD_DIR) + "/dev_test_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0755);
    }
    void TearDown() override {
        // Targets and sources have separate close calls, so a test that opens d as a source must
        // set the flag. A test may already have closed d itself, which is fine because a second
        // close does nothing.
        if (source) {
            dev_source_close(&d);
        } else {
            dev_target_close(&d);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char *name) { return dir + "/" + name; }
};

TEST(DevPath, Class) {
    struct {
        const char *path;
        int device;
    } cases[] = {{"\\\\.\\PhysicalDrive3", 1}, {"\\\\.\\D:", 1}, {"D:\\image.raw", 0},
        {"\\\\?\\D:\\image.raw", 0}, {"\\\\.", 0}, {"//./D:", 0}, {"/dev/null", 1},
        {TOLVAR_BUILD_DIR, 0}, {"", 0}, {"/no/such/file", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(dev_path_is_device(c.path), c.device) << c.path;
    EXPECT_EQ(dev_path_is_device(nullptr), 0);
}

// /dev's own filesystem is the device namespace, whether or not the name
// exists there; a filesystem mounted under it is not.
TEST(DevPath, DeviceNamespace) {
    struct stat root, dev, shm;
    // If /dev lies on the root filesystem, an absent name below it cannot be told from any other
    // absent path, so there is nothing to test.
    if (stat("/", &root) != 0 || stat("/dev", &dev) != 0 || root.st_dev == dev.st_dev) {
        GTEST_SKIP() << "/dev is no filesystem of its own here";
    }
    EXPECT_EQ(dev_path_is_device("/dev/tolvar-no-such-disk"), 1);
    EXPECT_EQ(dev_path_is_device("/dev/"), 1);
    // A relative name is judged by the directory it would resolve in: the same name gives 1 from
    // /dev and 0 from the build directory.
    ASSERT_EQ(chdir("/dev"), 0);
    EXPECT_EQ(dev_path_is_device("tolvar-no-such-disk"), 1);
    // The working directory belongs to the whole process, so it must not stay at /dev for the
    // tests that follow.
    ASSERT_EQ(chdir(TOLVAR_BUILD_DIR), 0);
    EXPECT_EQ(dev_path_is_device("tolvar-no-such-disk"), 0);
    // Only checked where /dev/shm is a mount of its own; otherwise its files would belong to the
    // filesystem of /dev.
    if (stat("/dev/shm", &shm) == 0 && shm.st_dev != dev.st_dev) {
        EXPECT_EQ(dev_path_is_device("/dev/shm/tolvar-target.img"), 0);
    }
}

TEST(DevOpen, SequenceStoresCutPathAndPassesTheWholeOne) {
    std::string long_path(1500, 'p');
    devdbl_mem_target m;
    dev_handle d;
    memset(&d, 0x5a, sizeof d); // stale bytes must not survive the open
    ASSERT_EQ(devdbl_mem_target_open(&d, &m, long_path.c_str()), status_ok);
    // The target's open gets all 1500 characters, while d.path keeps at most dev_path_max - 1 of
    // them and a NUL. The stored path is therefore no substitute for the one passed in.
    EXPECT_EQ(m.opened_path, long_path);
    EXPECT_EQ(std::string(d.path), long_path.substr(0, dev_path_max - 1));
    EXPECT_EQ(d.path[dev_path_max - 1], 0);
    EXPECT_EQ(d.ops.target, &devdbl_mem_target_ops);
    EXPECT_EQ(d.state, &m);

    // Dispatch forwards unchanged, and close is harmless twice.
    const uint8_t blk[4] = {1, 2, 3, 4};
    EXPECT_EQ(dev_target_set_size(&d, 16), status_ok);
    EXPECT_EQ(dev_target_write_block(&d, 3, 4, blk, 4), status_ok);
    EXPECT_EQ(m.set_sizes, std::vector<uint64_t>{16});
    ASSERT_EQ(m.writes.size(), 1u);
    EXPECT_EQ(m.writes[0].block_index, 3u);
    // Block 3 of 4 bytes starts at 3 * 4 = 12, so the last four of the 16 bytes must be the block.
    EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 12, m.bytes.end()),
        std::vector<uint8_t>(blk, blk + 4));
    dev_target_close(&d);
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);
    EXPECT_EQ(d.handle, -1);
    // Two close calls on d reach the target's own close once.
    EXPECT_EQ(m.closes, 1);
}

TEST(DevOpen, ClosingAnUnopenedObjectDoesNothing) {
    dev_handle d{};
    dev_target_close(&d);
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);
    dev_source_close(&d);
    // The handle keeps the 0 it was initialised with. Zero is also a valid descriptor, so a close
    // that went by the handle alone would shut standard input.
    EXPECT_EQ(d.handle, 0);
    EXPECT_EQ(dev_stub_unsupported_a(), status_unsupported);
    EXPECT_EQ(dev_stub_unsupported_b(), status_unsupported);
}

TEST_F(DevFiles, TargetFailedOpenLeavesObjectClosable) {
    for (const char *bad : {"/no/such/dir/target.img", "\\\\.\\PhysicalDrive3"}) {
        // The missing directory is placed below the test's own one; the drive name is passed as it
        // stands.
        std::string p = bad[0] == '/' ? dir + bad : bad;
        EXPECT_EQ(dev_target_open(&d, p.c_str()), status_not_found) << p;
        // The failed open still leaves a defined object, with handle -1, the table set and the
        // path stored, so the close below has nothing to release and succeeds.
        EXPECT_EQ(d.handle, -1);
        EXPECT_EQ(d.kind, dev_kind_file);
        EXPECT_EQ(d.ops.target, &posix_target_ops);
        EXPECT_STREQ(d.path, p.c_str());
        EXPECT_EQ(dev_target_close_checked(&d), status_ok);
    }
    struct stat st;
    // Backslashes are ordinary characters in a POSIX file name, so an open that creates files
    // would leave one of this name in the working directory.
    EXPECT_NE(stat("\\\\.\\PhysicalDrive3", &st), 0) << "a device path must never be created";
}

// The open changes nothing; the sizing empties the file and gives it the
// image size, so all of it reads as zeros, in the same inode.
TEST_F(DevFiles, TargetFileIsKeptByTheOpenAndEmptiedByTheSizing) {
    std::string p = file("existing.img");
    spit(p, std::string(10000, 'x'));
    struct stat before, after;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    EXPECT_EQ(d.kind, dev_kind_file);
    EXPECT_EQ(slurp(p), std::string(10000, 'x')) << "opened with truncation";
    EXPECT_EQ(dev_target_set_size(&d, 4096), status_ok);
    // Cutting the file from 10000 to 4096 bytes would have left 4096 old 'x' bytes. Zeros show
    // that it is emptied first and then extended.
    EXPECT_EQ(slurp(p), std::string(4096, '\0'));
    EXPECT_EQ(dev_target_set_size(&d, 3 * 65536 + 100), status_ok);
    EXPECT_EQ(dev_target_reads_as_zero(&d, 0, 3 * 65536 + 100), 1);
    // The range ends one byte beyond the file: 3 * 65536 + 101 against a size of 3 * 65536 + 100.
    EXPECT_EQ(dev_target_reads_as_zero(&d, 3 * 65536, 101), 0) << "past the end";
    std::string block(65536, 'b');
    // The block size sets the offset, 3 * 65536, and the last argument sets the length, so a short
    // final block lands in the right place.
    EXPECT_EQ(dev_target_write_block(&d, 3, 65536, block.data(), 100), status_ok);
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);
    std::string got = slurp(p);
    ASSERT_EQ(got.size(), 3u * 65536 + 100);
    EXPECT_EQ(got.substr(0, 3 * 65536), std::string(3 * 65536, '\0'));
    EXPECT_EQ(got.substr(3 * 65536), std::string(100, 'b'));
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    // The same inode means that the file was rewritten in place and not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(DevFiles, TargetFileIsCreatedWithMode0644) {
    std::string p = file("new.img");
    // The umask takes bits away from the mode of a new file and applies to the whole process, so
    // it is fixed for the open and put back straight after.
    mode_t old = umask(022);
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Descriptors 0 to 2 are left to the standard streams.
    EXPECT_GE(d.handle, 3);
}

TEST_F(DevFiles, ManyThreadsWriteOneTarget) {
    constexpr uint32_t bs = 4096, blocks = 256, threads = 8;
    std::string p = file("mt.img");
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    ASSERT_EQ(dev_target_set_size(&d, uint64_t{bs} * blocks), status_ok);
    std::vector<std::thread> t;
    std::vector<status_code> rc(threads, status_ok);
    // The threads share one handle without a lock. Thread w takes blocks w, w + 8, w + 16 and so
    // on, 32 each, so no block is written twice, and each thread reports only into its own slot of
    // rc.
    for (uint32_t w = 0; w < threads; w++) {
        t.emplace_back([&, w] {
            std::vector<uint8_t> buf(bs);
            for (uint32_t b = w; b < blocks; b += threads) {
                // With 256 blocks each one gets a byte value of its own, so a block written at the
                // wrong offset is noticed.
                memset(buf.data(), static_cast<int>(b & 0xff), bs);
                status_code r = dev_target_write_block(&d, b, bs, buf.data(), bs);
                if (r != status_ok)
                    rc[w] = r;
            }
        });
    }
    for (auto &th : t)
        th.join();
    EXPECT_EQ(rc, std::vector<status_code>(threads, status_ok));
    ASSERT_EQ(dev_target_close_checked(&d), status_ok);
    std::string got = slurp(p);
    ASSERT_EQ(got.size(), size_t{bs} * blocks);
    for (uint32_t b = 0; b < blocks; b++) {
        ASSERT_EQ(got.substr(size_t{b} * bs, bs), std::string(bs, static_cast<char>(b & 0xff)))
            << "block " << b;
    }
}

// Runs fn with the process's file size limit at limit bytes; a write past it
// fails with EFBIG (SIGXFSZ is ignored meanwhile).
template <typename Fn>
void with_file_size_limit(rlim_t limit, Fn fn) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process, so the signal is ignored before the limit
    // drops and gets its handler back only after the limit is lifted.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privilege.
    lim.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    fn();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}

// A write that the system completes short (here: it crosses the process's file
// size limit) is an I/O error, never a success.
TEST_F(DevFiles, ShortTargetWriteIsAnError) {
    std::string p = file("limited.img");
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    std::string block(4096, 'w');
    // The limit holds for every file the process writes, so the calls only store their statuses
    // here and the checks wait until it is lifted.
    status_code first = status_ok, second = status_ok;
    // Block 0 ends at 4096 and fits. Block 1 covers 4096 to 8192 and crosses the limit, so only
    // 6000 - 4096 = 1904 of its bytes can be written.
    with_file_size_limit(6000, [&] {
        first = dev_target_write_block(&d, 0, 4096, block.data(), 4096);
        second = dev_target_write_block(&d, 1, 4096, block.data(), 4096);
    });
    EXPECT_EQ(first, status_ok);
    EXPECT_EQ(second, status_io_error);
}

// ---- the parts of a target write ----

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kWriteMax = 512 * kKiB;

// A target whose positioned writes are logged (devdbl_posix_writes).
struct DevWriteParts : DevFiles {
    void TearDown() override {
        devdbl_posix_writes_end();
        DevFiles::TearDown();
    }
    // Bytes with no zero page in them, unless zeros() cuts one in.
    static std::vector<uint8_t> data(uint64_t len) {
        std::vector<uint8_t> v(len);
        for (uint64_t i = 0; i < len; i++)
            v[i] = static_cast<uint8_t>(i * 31 + 7) | 1;
        return v;
    }
};

// Every write reaches the system in parts of at most 512 KiB that never
// cross a 512 KiB-aligned offset: a buffered write of a whole aligned 2 MiB
// gets a folio the kernel zeroes under the file's lock. That holds for a
// block of 2 MiB and for a stretch of neighbouring blocks, starting on or off
// the alignment, through the plain writer (an unsized file, a device) and the
// sparse one (a sized file, holes left out), and the bytes are as given.
TEST_F(DevWriteParts, NoWriteCoversOrCrossesMoreThan512KiB) {
    struct row {
        const char *name;
        const char *target; // null: a file in the test's directory
        bool sized;         // set_size first: the sparse writer
        uint64_t block_index;
        uint32_t block_size;
        uint64_t len;
        uint64_t zeros_from, zeros_to; // a run of zeros in the data (empty: none)
        std::vector<devdbl_write_call> want;
    } rows[] = {
        {"one 2 MiB block", nullptr, false, 1, 2048 * kKiB, 2048 * kKiB, 0, 0,
            {{2048 * kKiB, kWriteMax}, {2560 * kKiB, kWriteMax}, {3072 * kKiB, kWriteMax},
                {3584 * kKiB, kWriteMax}}},
        {"four 256 KiB blocks off the alignment", nullptr, false, 1, 256 * kKiB, 1024 * kKiB, 0, 0,
            {{256 * kKiB, 256 * kKiB}, {512 * kKiB, kWriteMax}, {1024 * kKiB, 256 * kKiB}}},
        {"a short last block", nullptr, false, 0, 2048 * kKiB, 700 * kKiB, 0, 0,
            {{0, kWriteMax}, {kWriteMax, 188 * kKiB}}},
        {"one 2 MiB block into a sized file", nullptr, true, 0, 2048 * kKiB, 2048 * kKiB, 0, 0,
            {{0, kWriteMax}, {kWriteMax, kWriteMax}, {1024 * kKiB, kWriteMax},
                {1536 * kKiB, kWriteMax}}},
        {"a hole across the alignment", nullptr, true, 0, 2048 * kKiB, 2048 * kKiB, 448 * kKiB,
            576 * kKiB,
            {{0, 448 * kKiB}, {576 * kKiB, 448 * kKiB}, {1024 * kKiB, kWriteMax},
                {1536 * kKiB, kWriteMax}}},
        {"a device", "/dev/null", false, 0, 2048 * kKiB, 2048 * kKiB, 0, 0,
            {{0, kWriteMax}, {kWriteMax, kWriteMax}, {1024 * kKiB, kWriteMax},
                {1536 * kKiB, kWriteMax}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = r.target ? r.target : file("parts.img");
        unlink(file("parts.img").c_str());
        uint64_t off = r.block_index * r.block_size;
        std::vector<uint8_t> bytes = data(r.len);
        std::fill(bytes.begin() + r.zeros_from, bytes.begin() + r.zeros_to, 0);
        ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
        if (r.sized) {
            ASSERT_EQ(dev_target_set_size(&d, off + r.len), status_ok);
        }
        devdbl_posix_writes_begin(0);
        EXPECT_EQ(dev_target_write_block(&d, r.block_index, r.block_size, bytes.data(),
                      static_cast<uint32_t>(r.len)),
            status_ok);
        devdbl_posix_writes_end();
        ASSERT_EQ(dev_target_close_checked(&d), status_ok);
        const std::vector<devdbl_write_call> &got = devdbl_posix_writes.calls;
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].off, r.want[i].off) << "write " << i;
            EXPECT_EQ(got[i].len, r.want[i].len) << "write " << i;
        }
        if (r.target == nullptr) {
            std::string img = slurp(p);
            ASSERT_EQ(img.size(), off + r.len);
            EXPECT_EQ(img.substr(0, off), std::string(off, '\0'));
            EXPECT_EQ(img.substr(off), std::string(bytes.begin(), bytes.end()));
        }
    }
}

// A part that fails is the failure of the whole block write: its status and
// the system's reason in the target's record, no part after it, and no
// block of it taken for written, whatever the parts before it put.
TEST_F(DevWriteParts, AFailingSecondPartFailsTheWholeWrite) {
    struct row {
        const char *name;
        uint32_t block_size;
        uint64_t len;
    } rows[] = {
        {"one 2 MiB block", 2048 * kKiB, 2048 * kKiB},
        {"four 256 KiB blocks", 256 * kKiB, 1024 * kKiB},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = file("failing.img");
        unlink(p.c_str());
        std::vector<uint8_t> bytes = data(r.len);
        ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
        ASSERT_EQ(dev_target_set_size(&d, r.len), status_ok);
        char text[dev_failure_text_size];
        (void)dev_target_take_failure(text, sizeof text);
        devdbl_posix_writes_begin(2);
        EXPECT_EQ(
            dev_target_write_block(&d, 0, r.block_size, bytes.data(), static_cast<uint32_t>(r.len)),
            status_io_error);
        devdbl_posix_writes_end();
        EXPECT_EQ(devdbl_posix_writes.calls.size(), 2u);
        EXPECT_EQ(d.block_written, 0);
        ASSERT_EQ(dev_target_take_failure(text, sizeof text), 1);
        EXPECT_EQ(std::string(text),
            "cannot write the restore target " + p + ": No space left on device");
        dev_target_close(&d);
    }
}

// A flush that fails at close is reported, not swallowed; a character
// device that has nothing to flush closes cleanly.
TEST_F(DevFiles, CloseReportsAFailedFlush) {
    devdbl_fail_target w;
    w.slot = devdbl_close;
    w.fail_call = 1;
    ASSERT_EQ(devdbl_fail_target_open(&d, &w, file("flush.img").c_str()), status_ok);
    // No fail_status was set, so the wrapper reports status_io_error.
    EXPECT_EQ(dev_target_close_checked(&d), status_io_error);
    EXPECT_EQ(d.handle, -1);
    // The failure is reported once. The first close has already released the object, so a repeat
    // has nothing left to do.
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);

    ASSERT_EQ(dev_target_open(&d, "/dev/null"), status_ok);
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);
}

TEST_F(DevFiles, FailWrapperFailsTheChosenCall) {
    std::string p = file("wrapped.img");
    devdbl_fail_target w;
    w.slot = devdbl_write_block;
    // Only calls of the chosen slot count. The sizing does not, so the first write passes, the
    // second fails, and the third, which repeats the same block, passes again.
    w.fail_call = 2;
    w.fail_status = status_unavailable;
    ASSERT_EQ(devdbl_fail_target_open(&d, &w, p.c_str()), status_ok);
    EXPECT_EQ(d.kind, dev_kind_file);
    EXPECT_EQ(dev_target_set_size(&d, 8192), status_ok);
    const char blk[4096] = {'a'};
    EXPECT_EQ(dev_target_write_block(&d, 0, 4096, blk, 4096), status_ok);
    EXPECT_EQ(dev_target_write_block(&d, 1, 4096, blk, 4096), status_unavailable);
    EXPECT_EQ(dev_target_write_block(&d, 1, 4096, blk, 4096), status_ok);

    devdbl_fail_target wc;
    wc.slot = devdbl_close;
    wc.fail_call = 1;
    dev_handle d2{};
    ASSERT_EQ(devdbl_fail_target_open(&d2, &wc, file("closing.img").c_str()), status_ok);
    EXPECT_EQ(dev_target_close_checked(&d2), status_io_error);
    EXPECT_EQ(wc.inner.handle, -1) << "the inner object must still be closed";
}

TEST_F(DevFiles, SourceReadBlockZeroFillsPastTheEnd) {
    std::string p = file("src.img");
    std::string content(10000, '\0');
    // The bytes run from 1 to 251 and are never 0, so file data cannot be mistaken for zero fill.
    // The period does not divide 4096, so data from a wrong block differs as well.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>(i % 251 + 1);
    spit(p, content);
    source = true;
    ASSERT_EQ(dev_source_open(&d, p.c_str()), status_ok);
    EXPECT_EQ(d.ops.source, &posix_source_file_ops);
    EXPECT_EQ(d.kind, dev_kind_file);
    uint64_t size = 0;
    uint32_t sector = 0;
    EXPECT_EQ(dev_source_size(&d, &size), status_ok);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(dev_source_sector_size(&d, &sector), status_ok);
    // A regular file puts no alignment on its reads, which a sector size of 1 expresses.
    EXPECT_EQ(sector, 1u);

    std::vector<char> blk(4096, '#');
    uint32_t got = 0;
    ASSERT_EQ(dev_source_read_block(&d, 2, 4096, blk.data(), &got), status_ok);
    // Block 2 starts at 8192, so 10000 - 8192 = 1808 bytes come from the file and the remaining
    // 2288 are filled with zeros.
    EXPECT_EQ(got, 1808u);
    EXPECT_EQ(std::string(blk.data(), 1808), content.substr(8192));
    EXPECT_EQ(std::string(blk.data() + 1808, 4096 - 1808), std::string(4096 - 1808, '\0'));
    // The buffer is filled with '#' again, so the zeros checked below can only come from the next
    // read.
    blk.assign(4096, '#');
    // Block 3 starts at 12288, wholly past the end. That is a success with a count of 0, not an
    // error.
    ASSERT_EQ(dev_source_read_block(&d, 3, 4096, blk.data(), &got), status_ok);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::string(blk.data(), 4096), std::string(4096, '\0'));
    dev_source_close(&d);
    dev_source_close(&d);
    EXPECT_EQ(d.handle, -1);

    EXPECT_EQ(dev_source_open(&d, file("absent.img").c_str()), status_not_found);
    struct stat st;
    EXPECT_NE(stat(file("absent.img").c_str(), &st), 0) << "a source is never created";
}

TEST_F(DevFiles, SourceReadAtLoopsAndZeroFills) {
    std::string p = file("six.img");
    spit(p, std::string(6000, 's'));
    source = true;
    ASSERT_EQ(dev_source_open(&d, p.c_str()), status_ok);
    std::vector<char> buf(10000, '#');
    // A value that no correct result has, so a count left unwritten would show.
    uint64_t got = 7;
    ASSERT_EQ(dev_source_read_at(&d, 0, buf.size(), buf.data(), &got), status_ok);
    EXPECT_EQ(got, 6000u);
    EXPECT_EQ(std::string(buf.data(), 6000), std::string(6000, 's'));
    EXPECT_EQ(std::string(buf.data() + 6000, 4000), std::string(4000, '\0'));
    buf.assign(100, '#');
    ASSERT_EQ(dev_source_read_at(&d, 7000, 100, buf.data(), &got), status_ok);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::string(buf.data(), 100), std::string(100, '\0'));
    // The count pointer may be null. This read crosses the end as well: 10 bytes of the file, then
    // 10 zeros.
    ASSERT_EQ(dev_source_read_at(&d, 5990, 20, buf.data(), nullptr), status_ok);
    dev_source_close(&d);

    // Length 0 makes no system call: it succeeds even on a closed object.
    got = 7;
    EXPECT_EQ(dev_source_read_at(&d, 0, 0, buf.data(), &got), status_ok);
    EXPECT_EQ(got, 0u);
    // A failing read reports the status and leaves the count alone.
    got = 7;
    EXPECT_EQ(dev_source_read_at(&d, 0, 10, buf.data(), &got), status_io_error);
    EXPECT_EQ(got, 7u);
}

// Puts the sum of offset and length into the count and returns a status that a read would not
// normally give, so the test can tell that this function ran and what it was passed.
status_code fake_read_at(dev_handle *, uint64_t off, uint64_t len, void *, uint64_t *got) {
    *got = off + len;
    return status_exists;
}

TEST(DevSource, ReadAtPrefersTheTableSlot) {
    // The test changes a copy, since the POSIX table is shared with the other tests.
    dev_source_ops ops = posix_source_file_ops;
    ops.read_at = fake_read_at;
    dev_handle d{};
    d.ops.source = &ops;
    // With handle -1 the ordinary read path would fail, so status_exists can only come from the
    // slot. The null buffer is allowed because the fake does not touch it.
    d.handle = -1;
    uint64_t got = 0;
    EXPECT_EQ(dev_source_read_at(&d, 5, 6, nullptr, &got), status_exists);
    EXPECT_EQ(got, 11u);
}

} // namespace

namespace {

// ---- what the target operations refuse, and the records they word ----

// The calling thread's pending target-failure record, or "" when it has none.
std::string take_failure() {
    // Taking a record clears it, and each thread has its own. Call this once for each expected
    // failure, on the thread that met it.
    char text[dev_failure_text_size];
    return dev_target_take_failure(text, sizeof text) ? std::string(text) : std::string();
}

TEST_F(DevFiles, SecondOpenOfALockedFileIsRefusedUntouched) {
    std::string p = file("locked.img");
    spit(p, "first restore");
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    dev_handle second{};
    // Both opens come from this process, so the lock must hold between two opens of one process as
    // well; a traditional fcntl record lock, which belongs to the process, would not stop the
    // second.
    EXPECT_EQ(dev_target_open(&second, p.c_str()), status_io_error);
    EXPECT_EQ(second.handle, -1);
    EXPECT_EQ(take_failure(),
        "the restore target " + p + " is being written by another program; nothing was written");
    EXPECT_EQ(take_failure(), "") << "a record is handed over once";
    // The refused open must leave the content alone, since another restore is still writing it.
    EXPECT_EQ(slurp(p), "first restore");
    // The lock goes with the close.
    ASSERT_EQ(dev_target_close_checked(&d), status_ok);
    ASSERT_EQ(dev_target_open(&second, p.c_str()), status_ok);
    dev_target_close(&second);
}

// The race between a restore that fails before its first write and removes
// the file it made (first) and a second restore of the same name (second),
// let in by the seams at the worst moments.
struct removal_race {
    dev_handle *first;
    dev_handle *second;
    std::string path;
    status_code second_open = 1;
};
removal_race *race = nullptr;

// The second restore opens the name just before the first removes it.
void open_second_before_unlink(const char *) {
    plat_test_hooks.abandon_before_unlink = nullptr;
    race->second_open = dev_target_open(race->second, race->path.c_str());
}

// The first restore removes its file between the second's open and lock.
int abandon_first_before_lock(int fd, int op) {
    plat_test_hooks.flock = flock;
    dev_target_abandon(race->first, race->path.c_str());
    return flock(fd, op);
}

// The second restore never writes into a file that loses its name: opened
// while the first still holds its lock, it is refused as in use; let in
// after the first removed the file, it makes a new one under the name.
TEST_F(DevFiles, FileRemovedByAFailedRestoreNeverTakesASecondRestoresOutput) {
    struct row {
        const char *name;
        bool second_before_unlink; // else: the first removes before the second's lock
        bool second_restores;      // else: refused as in use
    } rows[] = {{"the second opens before the unlink", true, false},
        {"the first unlinks between the second's open and its lock", false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = file("raced.img");
        unlink(p.c_str());
        dev_handle first{}, second{};
        removal_race rr{&first, &second, p};
        race = &rr;
        ASSERT_EQ(dev_target_open(&first, p.c_str()), status_ok);
        ASSERT_EQ(first.created, 1);
        if (r.second_before_unlink) {
            plat_test_hooks.abandon_before_unlink = open_second_before_unlink;
            dev_target_abandon(&first, p.c_str());
        } else {
            plat_test_hooks.flock = abandon_first_before_lock;
            rr.second_open = dev_target_open(&second, p.c_str());
        }
        plat_test_hooks.abandon_before_unlink = nullptr;
        plat_test_hooks.flock = flock;
        race = nullptr;
        if (r.second_restores) {
            ASSERT_EQ(rr.second_open, status_ok) << take_failure();
            EXPECT_EQ(second.created, 1) << "the second restore took the removed file";
            ASSERT_EQ(dev_target_set_size(&second, 5), status_ok);
            ASSERT_EQ(dev_target_write_block(&second, 0, 4096, "fine!", 5), status_ok);
            ASSERT_EQ(dev_target_close_checked(&second), status_ok);
            EXPECT_EQ(slurp(p), "fine!") << "the second restore's output is gone";
        } else {
            EXPECT_EQ(rr.second_open, status_io_error);
            EXPECT_EQ(take_failure(), "the restore target " + p +
                                          " is being written by another program; nothing was "
                                          "written");
            EXPECT_NE(access(p.c_str(), F_OK), 0) << "the failed restore's file stayed";
        }
        unlink(p.c_str());
    }
}

TEST_F(DevFiles, FailedSystemCallsNameTheTargetAndTheReason) {
    // A path that does not exist gives status_not_found; a directory, which exists but cannot be
    // opened for writing, gives status_io_error. The record ends with the system's own text for
    // the error.
    struct row {
        const char *name;
        std::string path;
        status_code status;
        std::string record;
    } rows[] = {
        {"directory", dir, status_io_error,
            "cannot open the restore target " + dir + ": Is a directory"},
        {"missing directory", file("no/such.img"), status_not_found,
            "cannot open the restore target " + file("no/such.img") +
                ": No such file or directory"},
        {"missing device", "/dev/tolvar-no-such-disk", status_not_found,
            "cannot open the restore target /dev/tolvar-no-such-disk: No such file or directory"},
    };
    fs_fixture_unlink_guard made_by_mistake("/dev/tolvar-no-such-disk");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dev_handle t{};
        EXPECT_EQ(dev_target_open(&t, r.path.c_str()), r.status);
        EXPECT_EQ(take_failure(), r.record);
        // The object is closed even after a failed open, which every open in this table is.
        dev_target_close(&t);
    }
    struct stat st;
    EXPECT_NE(stat("/dev/tolvar-no-such-disk", &st), 0) << "a device path must never be created";
}

// A failed write has one record per object, however many writes fail, and
// only the thread that met the failure holds it.
TEST_F(DevFiles, FailedWritesHaveOneRecord) {
    std::string p = file("limited.img");
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    std::string block(4096, 'w');
    // Each thread adds only to its own string, so no lock is needed.
    std::vector<std::string> records(4);
    with_file_size_limit(4096, [&] {
        std::vector<std::thread> t;
        for (uint32_t w = 0; w < 4; w++) {
            t.emplace_back([&, w] {
                // The limit of 4096 leaves room for block 0 alone, so the threads start at block 1
                // and all 19 writes, of blocks 1 to 19, fail.
                for (uint32_t b = 1 + w; b < 20; b += 4) {
                    if (dev_target_write_block(&d, b, 4096, block.data(), 4096) != status_ok)
                        records[w] += take_failure();
                }
            });
        }
        // The threads are joined inside the callback, so the limit still holds for their last
        // writes.
        for (auto &th : t)
            th.join();
    });
    EXPECT_EQ(take_failure(), "") << "the main thread wrote nothing";
    std::string all;
    for (const std::string &r : records)
        all += r.empty() ? "" : r + "\n";
    // Which thread fails first is open, so the records are joined before the comparison: 19
    // failures must add up to exactly one line.
    EXPECT_EQ(all, "cannot write the restore target " + p + ": File too large\n");
}

TEST_F(DevFiles, CharacterDeviceIsADeviceThatKeepsItsSize) {
    ASSERT_EQ(dev_target_open(&d, "/dev/null"), status_ok);
    EXPECT_EQ(d.kind, dev_kind_device);
    // 1 GiB is accepted: a character device is not resized, and the size is not refused as too
    // large.
    EXPECT_EQ(dev_target_set_size(&d, 1 << 30), status_ok);
    std::string block(4096, 'n');
    EXPECT_EQ(dev_target_write_block(&d, 7, 4096, block.data(), 4096), status_ok);
    EXPECT_EQ(dev_target_close_checked(&d), status_ok);
}

// ---- zeros beyond the size a file had at the open ----

// The allocated bytes of the file at path.
uint64_t allocated(const std::string &path) {
    // st_blocks counts units of 512 bytes whatever the block size of the filesystem. A failed stat
    // gives the largest value, so an upper bound checked against it fails and does not pass by
    // accident.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : UINT64_MAX;
}

constexpr uint32_t kSparseBlock = 1 << 20;

// An image of 8 blocks of 1 MiB: zero blocks, a block with data only at both
// ends, one with a short run of zeros between data, one of data throughout.
std::string sparse_image() {
    std::string img(8 * size_t{kSparseBlock}, '\0');
    auto fill = [&](size_t off, size_t n, char c) { img.replace(off, n, n, c); };
    fill(1 * kSparseBlock, 4096, 'a');
    fill(2 * kSparseBlock - 100, 100, 'b');
    fill(3 * kSparseBlock, 8192, 'c');
    fill(3 * kSparseBlock + 8192 + 4096, 8192, 'd'); // 4 KiB of zeros between
    fill(5 * kSparseBlock, kSparseBlock, 'e');
    fill(6 * kSparseBlock + 70000, 3, 'f'); // unaligned, inside one page
    return img;
}

// Writes the image through one handle from several threads, thread w taking every block whose
// index leaves w when divided by threads. Zero blocks are passed on like the others, so leaving
// holes is up to the target. The image must be a whole number of blocks, because a remainder would
// not be written.
void write_image(dev_handle *d, const std::string &img, uint32_t threads) {
    uint64_t blocks = img.size() / kSparseBlock;
    std::vector<std::thread> t;
    for (uint32_t w = 0; w < threads; w++) {
        t.emplace_back([&, w] {
            for (uint64_t b = w; b < blocks; b += threads) {
                EXPECT_EQ(dev_target_write_block(d, b, kSparseBlock, img.data() + b * kSparseBlock,
                              kSparseBlock),
                    status_ok);
            }
        });
    }
    for (auto &th : t)
        th.join();
}

TEST_F(DevFiles, NewFileTargetComesOutSparse) {
    std::string p = file("sparse.img");
    std::string img = sparse_image();
    ASSERT_EQ(dev_target_open(&d, p.c_str()), status_ok);
    ASSERT_EQ(dev_target_set_size(&d, img.size()), status_ok);
    write_image(&d, img, 4);
    ASSERT_EQ(dev_target_close_checked(&d), status_ok);
    // Compared as a plain truth value, so a mismatch does not print two strings of 8 MiB. It comes
    // before the possible skip, since the content must be right whether or not the filesystem
    // keeps holes.
    EXPECT_TRUE(slurp(p) == img) << "target bytes differ from the image";
    // Whether holes can be had is asked of a file of the test's own: the
    // target's size would only tell that the target has none.
    if (!fs_fixture_keeps_holes(dir))
        GTEST_SKIP() << "the filesystem of " << dir << " keeps no holes";
    // About 1 MiB + 32 KiB of data.
    EXPECT_LE(allocated(p), uint64_t{kSparseBlock} + 256 * 1024) << "zeros were written";
}

// Whatever size the file had and whatever it held, sizing empties it, so
// once the image is written it reads as the image: no old byte shows
// through where the image has zeros and no write was made.
TEST_F(DevFiles, AnOldFileOfAnyLengthComesOutAsTheImage) {
    struct row {
        const char *name;
        size_t old_size;
    } rows[] = {{"longer than the image", 9 * size_t{kSparseBlock}},
        {"ends inside a block", 3 * size_t{kSparseBlock} + 5000},
        {"ends on a block edge", 2 * size_t{kSparseBlock}}, {"empty", 0}};
    std::string img = sparse_image();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = file("old.img");
        spit(p, std::string(r.old_size, '\xff'));
        dev_handle t{};
        ASSERT_EQ(dev_target_open(&t, p.c_str()), status_ok);
        ASSERT_EQ(dev_target_set_size(&t, img.size()), status_ok);
        write_image(&t, img, 3);
        ASSERT_EQ(dev_target_close_checked(&t), status_ok);
        EXPECT_TRUE(slurp(p) == img) << "target bytes differ from the image";
    }
}

} // namespace

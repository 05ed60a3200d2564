// Positioned file I/O: opens, reads and writes at offsets, the error rule,
// the split of very long transfers and the aligned bounce read.
#include "platform/plat_file.h"
#include "platform/plat_file_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "plat_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::string path(const char *name) const { return dir + "/" + name; }

    // Writes bytes to a new file through the layer itself.
    void put_file(const std::string &p, const std::string &bytes) {
        plat_handle h = 0;
        ASSERT_EQ(plat_file_create(p.c_str(), 0644, &h), 0);
        uint64_t put = 0;
        ASSERT_EQ(plat_file_write_at(h, bytes.data(), bytes.size(), 0, &put), 0);
        ASSERT_EQ(put, bytes.size());
        ASSERT_EQ(plat_file_close(h), 0);
    }

    std::string dir;
};

TEST(FileHandle, ValidityAndClosingNoFile) {
    EXPECT_EQ(plat_handle_valid(0), 0);
    EXPECT_EQ(plat_handle_valid(-1), 0);
    EXPECT_EQ(plat_handle_valid(3), 1);
    EXPECT_EQ(plat_handle_valid(-2), 1);
    EXPECT_EQ(plat_file_close(0), 0);
    EXPECT_EQ(plat_file_close(-1), 0);
    // The standard streams are never handles of this layer: a stray value
    // there must not close or read them.
    EXPECT_EQ(plat_file_close(2), status_io_error);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    char c;
    EXPECT_EQ(plat_file_read_at(0, &c, 1, 0, nullptr), status_io_error);
}

TEST(ErrorRule, WindowsCodesAndErrnoShareOneTable) {
    struct row {
        uint32_t win32;
        int err;
        status_code want;
    };
    const row rows[] = {
        {2, ENOENT, status_not_found},
        {3, ENOTDIR, status_not_found},
        {8, ENOMEM, status_no_memory},
        {80, EEXIST, status_exists},
        {87, EINVAL, status_invalid},
        {0, 0, status_io_error},
        {38, EACCES, status_io_error},
        {5, EIO, status_io_error},
        {1, EINTR, status_io_error},
    };
    for (const row &r : rows) {
        EXPECT_EQ(plat_status_from_win32(r.win32), r.want) << "win32 " << r.win32;
        EXPECT_EQ(plat_status_from_errno(r.err), r.want) << "errno " << r.err;
    }
    EXPECT_EQ(plat_status_from_win32(183), status_exists);
}

TEST_F(FileTest, OpenFailuresMapByTheRuleAndLeaveTheHandle) {
    put_file(path("file"), "x");
    struct row {
        std::string p;
        int kind; // 0 read, 1 create, 2 rw, 3 directory
        status_code want;
        int err; // errno after the refusal, for the caller's record
    };
    const row rows[] = {
        {path("missing"), 0, status_not_found, ENOENT},
        {path("nodir/f"), 0, status_not_found, ENOENT},
        {path("file/f"), 0, status_not_found, ENOTDIR}, // through a regular file
        {path("nodir/f"), 1, status_not_found, ENOENT},
        {path("nodir/f"), 2, status_not_found, ENOENT},
        {dir, 0, status_io_error, EISDIR}, // a directory is no file to read or write
        {dir, 1, status_io_error, EISDIR},
        {dir, 2, status_io_error, EISDIR},
        {path("missing"), 3, status_not_found, ENOENT},
        {path("file"), 3, status_not_found, ENOTDIR},
    };
    for (const row &r : rows) {
        plat_handle h = 77;
        errno = 0;
        status_code rc = r.kind == 0 ? plat_file_open_read(r.p.c_str(), &h)
                       : r.kind == 1 ? plat_file_create(r.p.c_str(), 0644, &h)
                       : r.kind == 2 ? plat_file_open_rw(r.p.c_str(), 0644, &h)
                                     : plat_dir_open(r.p.c_str(), &h);
        int err = errno;
        EXPECT_EQ(rc, r.want) << r.p << " kind " << r.kind;
        EXPECT_EQ(err, r.err) << r.p << " kind " << r.kind;
        EXPECT_EQ(h, 77) << r.p;
    }
}

TEST_F(FileTest, DescriptorsAreAboveTheStandardStreamsAndCloseOnExec) {
    put_file(path("f"), "abc");
    // With standard input closed the system would hand out descriptor 0.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    plat_handle h = 0, d = 0;
    status_code rc = plat_file_open_read(path("f").c_str(), &h);
    status_code drc = plat_dir_open(dir.c_str(), &d);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(drc, 0);
    for (plat_handle fd : {h, d}) {
        EXPECT_GE(fd, 3);
        EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(plat_file_close(fd), 0);
    }

    plat_handle w = 0, rw = 0;
    ASSERT_EQ(plat_file_create(path("g").c_str(), 0600, &w), 0);
    ASSERT_EQ(plat_file_open_rw(path("h").c_str(), 0600, &rw), 0);
    EXPECT_NE(fcntl(static_cast<int>(w), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(static_cast<int>(rw), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st;
    ASSERT_EQ(stat(path("g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u); // the mode is the permission bits
    EXPECT_EQ(plat_file_close(w), 0);
    EXPECT_EQ(plat_file_close(rw), 0);
}

TEST(FdAboveStd, MovesOnlyTheStandardNumbersAndPassesFailuresThrough) {
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    int low = open("/dev/null", O_RDONLY);
    int moved = plat_fd_above_std(low);
    bool zero_closed = fcntl(0, F_GETFD) == -1;
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(low, 0);
    EXPECT_GE(moved, 3);
    EXPECT_TRUE(zero_closed) << "the low descriptor must not stay open";
    EXPECT_NE(fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
    close(moved);

    int high = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(high, 3);
    EXPECT_EQ(plat_fd_above_std(high), high);
    close(high);
    errno = ENOENT;
    EXPECT_EQ(plat_fd_above_std(-1), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, ReadHeadTakesAtMostMaxBytesAndNeverWaitsForAFifo) {
    put_file(path("long"), std::string(200, 'k') + "end");
    put_file(path("short"), "abc\n");
    put_file(path("empty"), "");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct row {
        std::string p;
        status_code want;
        std::string bytes;
    };
    const row rows[] = {
        {path("long"), status_ok, std::string(127, 'k')},
        {path("short"), status_ok, "abc\n"},
        {path("empty"), status_ok, ""},
        // No writer: the open does not wait for one, and the file reads as
        // empty.
        {path("fifo"), status_ok, ""},
        {path("missing"), status_not_found, ""},
        {dir, status_io_error, ""},
    };
    for (const row &r : rows) {
        char buf[127];
        uint64_t got = 999;
        EXPECT_EQ(plat_file_read_head(r.p.c_str(), buf, sizeof buf, &got), r.want) << r.p;
        if (r.want == status_ok)
            EXPECT_EQ(std::string(buf, got), r.bytes) << r.p;
        else
            EXPECT_EQ(got, 999u) << r.p;
    }
}

TEST_F(FileTest, FifoOpensForReadingWithoutAWriterAndRefusesPositionedReads) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    plat_handle h = 0;
    ASSERT_EQ(plat_file_open_read(path("fifo").c_str(), &h), 0);
    char c;
    // ESPIPE: a FIFO has no offsets.
    EXPECT_EQ(plat_file_read_at(h, &c, 1, 0, nullptr), status_io_error);
    EXPECT_EQ(plat_file_close(h), 0);
}

TEST_F(FileTest, ReadsAtOffsetsShortAtTheEndAndEmptyPastIt) {
    put_file(path("f"), "0123456789");
    plat_handle h = 0;
    ASSERT_EQ(plat_file_open_read(path("f").c_str(), &h), 0);
    struct row {
        uint64_t off, len, want;
    };
    const row rows[] = {{2, 3, 3}, {0, 10, 10}, {7, 10, 3}, {10, 4, 0}, {1000000, 4, 0}, {3, 0, 0}};
    for (const row &r : rows) {
        char buf[16] = {};
        uint64_t got = 99;
        EXPECT_EQ(plat_file_read_at(h, buf, r.len, r.off, &got), 0) << r.off;
        EXPECT_EQ(got, r.want) << r.off;
        EXPECT_EQ(std::string(buf, got),
            std::string("0123456789").substr(std::min<uint64_t>(r.off, 10), r.want));
    }
    // The reads moved no file position: the first bytes are still there.
    char buf[4];
    EXPECT_EQ(plat_file_read_at(h, buf, 4, 0, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(plat_file_close(h), 0);
}

TEST_F(FileTest, WritesAtOffsetsCreateTruncatesOpenRwKeeps) {
    put_file(path("f"), "abcdef");
    plat_handle h = 0;
    ASSERT_EQ(plat_file_open_rw(path("f").c_str(), 0644, &h), 0);
    EXPECT_EQ(plat_file_write_at(h, "XY", 2, 8, nullptr), 0); // past the end: a hole
    uint64_t size = 0;
    ASSERT_EQ(plat_file_size(h, &size), 0);
    EXPECT_EQ(size, 10u);
    char buf[10];
    uint64_t got = 0;
    ASSERT_EQ(plat_file_read_at(h, buf, 10, 0, &got), 0);
    EXPECT_EQ(std::string(buf, got), std::string("abcdef\0\0XY", 10));

    ASSERT_EQ(plat_file_truncate(h, 3), 0);
    ASSERT_EQ(plat_file_size(h, &size), 0);
    EXPECT_EQ(size, 3u);
    ASSERT_EQ(plat_file_truncate(h, 5000), 0);
    ASSERT_EQ(plat_file_size(h, &size), 0);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(plat_file_sync(h), 0);
    EXPECT_EQ(plat_file_close(h), 0);

    plat_handle w = 0;
    ASSERT_EQ(plat_file_create(path("f").c_str(), 0644, &w), 0);
    ASSERT_EQ(plat_file_size(w, &size), 0);
    EXPECT_EQ(size, 0u);
    // A write-only handle refuses reads by the rule and reports no count.
    got = 42;
    EXPECT_EQ(plat_file_read_at(w, buf, 1, 0, &got), status_io_error);
    EXPECT_EQ(got, 42u);
    EXPECT_EQ(plat_file_close(w), 0);
}

TEST_F(FileTest, RenameReplacesTheTarget) {
    put_file(path("a"), "new");
    put_file(path("b"), "old contents");
    ASSERT_EQ(plat_file_rename(path("a").c_str(), path("b").c_str()), 0);
    plat_handle h = 0;
    EXPECT_EQ(plat_file_open_read(path("a").c_str(), &h), status_not_found);
    ASSERT_EQ(plat_file_open_read(path("b").c_str(), &h), 0);
    uint64_t size = 0;
    ASSERT_EQ(plat_file_size(h, &size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(plat_file_close(h), 0);
    EXPECT_EQ(plat_file_rename(path("a").c_str(), path("c").c_str()), status_not_found);
}

// A scripted system call: each call takes the next outcome, a count (>= 0)
// or an errno (< 0), and is recorded. Fills what it delivers with a pattern
// of the file offset so copies can be checked.
struct scripted_io {
    std::vector<long long> outcomes;
    size_t next = 0;
    bool fill = true;
    std::vector<std::pair<uint64_t, uint64_t>> calls; // (length, offset)
};
scripted_io io;

unsigned char pattern(uint64_t off) { return static_cast<unsigned char>((off * 7 + 3) & 0xff); }

ssize_t scripted_pread(int, void *buf, size_t n, off_t off) {
    io.calls.emplace_back(n, static_cast<uint64_t>(off));
    long long o = io.next < io.outcomes.size() ? io.outcomes[io.next++] : 0;
    if (o < 0) {
        errno = static_cast<int>(-o);
        return -1;
    }
    size_t give = std::min<size_t>(n, static_cast<size_t>(o));
    if (io.fill)
        for (size_t i = 0; i < give; i++)
            static_cast<unsigned char *>(buf)[i] = pattern(static_cast<uint64_t>(off) + i);
    return static_cast<ssize_t>(give);
}

ssize_t scripted_pwrite(int fd, const void *, size_t n, off_t off) {
    bool fill = io.fill;
    io.fill = false;
    ssize_t r = scripted_pread(fd, nullptr, n, off);
    io.fill = fill;
    return r;
}

void reset_io(std::vector<long long> outcomes, bool fill = true) {
    io = scripted_io{};
    io.outcomes = std::move(outcomes);
    io.fill = fill;
}

TEST(FileSplit, TransfersBeyondOneCallAreSplitAndStopAtTheFirstShortCount) {
    const uint64_t chunk = plat_io_chunk_max;
    const uint64_t len = 2 * chunk + 16;
    // Address space only: the scripted calls never touch it.
    void *big = mmap(nullptr, len, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    const long long c = static_cast<long long>(chunk);
    struct row {
        std::vector<long long> outcomes;
        uint64_t want_count;
        size_t want_calls;
    };
    const row rows[] = {
        {{c, c, 16}, len, 3}, {{c, 100}, chunk + 100, 2}, // a short count ends the transfer
        {{c, -EIO}, chunk, 2},                // a failure after progress reports the bytes moved
        {{-EINTR, c, -EINTR, c, 16}, len, 5}, // interrupted calls are repeated
    };
    for (int write = 0; write < 2; write++) {
        for (const row &r : rows) {
            reset_io(r.outcomes, false);
            uint64_t count = 0;
            status_code rc = write
                               ? plat_file_write_at_via(scripted_pwrite, 5, big, len, 1000, &count)
                               : plat_file_read_at_via(scripted_pread, 5, big, len, 1000, &count);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count, r.want_count);
            ASSERT_EQ(io.calls.size(), r.want_calls);
            uint64_t moved = 0;
            for (size_t i = 0; i < io.calls.size(); i++) {
                EXPECT_EQ(io.calls[i].first, std::min(chunk, len - moved)) << "call " << i;
                EXPECT_EQ(io.calls[i].second, 1000 + moved) << "call " << i;
                if (r.outcomes[i] > 0)
                    moved += static_cast<uint64_t>(r.outcomes[i]);
            }
        }
        // A first call that fails reports its status and no count.
        reset_io({-EIO}, false);
        uint64_t count = 5;
        EXPECT_EQ(write ? plat_file_write_at_via(scripted_pwrite, 5, big, len, 0, &count)
                        : plat_file_read_at_via(scripted_pread, 5, big, len, 0, &count),
            status_io_error);
        EXPECT_EQ(count, 5u);
    }
    munmap(big, len);
}

// The worked example: 100 bytes at 5000 from a device that refuses the
// direct read, then whatever the scripted device delivers for the spans.
TEST(BounceRead, RetriesThroughAlignedSpans) {
    using span = std::pair<uint64_t, uint64_t>;
    struct row {
        const char *name;
        std::vector<long long> outcomes;
        status_code want;
        uint64_t want_count; // 77: untouched
        std::vector<span> want_calls;
    };
    const row rows[] = {
        {"whole span", {-EINVAL, 4096}, 0, 100, {{100, 5000}, {4096, 4096}}},
        {"1000 delivered", {-EINVAL, 1000}, 0, 96, {{100, 5000}, {4096, 4096}}},
        {"904 delivered", {-EINVAL, 904}, 0, 0, {{100, 5000}, {4096, 4096}}},
        {"end of file", {-EINVAL, 0}, 0, 0, {{100, 5000}, {4096, 4096}}},
        {"interrupted", {-EINVAL, -EINTR, 4096}, 0, 100, {{100, 5000}, {4096, 4096}, {4096, 4096}}},
        {"512 alignment", {-EINVAL, -EINVAL, 512}, 0, 100,
            {{100, 5000}, {4096, 4096}, {512, 4608}}},
        {"both refused", {-EINVAL, -EINVAL, -EINVAL}, status_invalid, 77,
            {{100, 5000}, {4096, 4096}, {512, 4608}}},
        {"other error", {-EINVAL, -EIO}, status_io_error, 77, {{100, 5000}, {4096, 4096}}},
        {"no such device", {-EINVAL, -ENOENT}, status_not_found, 77, {{100, 5000}, {4096, 4096}}},
    };
    for (const row &r : rows) {
        reset_io(r.outcomes);
        unsigned char dst[100] = {};
        uint64_t got = 77;
        EXPECT_EQ(plat_file_read_at_via(scripted_pread, 5, dst, 100, 5000, &got), r.want) << r.name;
        EXPECT_EQ(got, r.want_count) << r.name;
        EXPECT_EQ(io.calls, r.want_calls) << r.name;
        if (r.want == 0) {
            for (uint64_t i = 0; i < got; i++)
                ASSERT_EQ(dst[i], pattern(5000 + i)) << r.name << " byte " << i;
        }
    }
    // Called directly, without a count.
    reset_io({8192});
    unsigned char dst[10];
    EXPECT_EQ(plat_bounce_read_via(scripted_pread, 5, dst, 10, 4090, nullptr), 0);
    EXPECT_EQ(dst[0], pattern(4090));
    EXPECT_EQ(io.calls, (std::vector<span>{{8192, 0}}));
    EXPECT_EQ(dst[9], pattern(4099)); // the span covers bytes on both sides of 4096
}

TEST(BounceRead, TheLimitIsSixtyFourMebibytes) {
    const uint64_t limit = 0x4000000;
    std::vector<unsigned char> dst(limit);
    reset_io({-EINVAL, static_cast<long long>(limit) + 8192}, false);
    uint64_t got = 0;
    EXPECT_EQ(plat_file_read_at_via(scripted_pread, 5, dst.data(), limit, 4097, &got), 0);
    EXPECT_EQ(got, limit);
    ASSERT_EQ(io.calls.size(), 2u);
    EXPECT_EQ(io.calls[1], (std::pair<uint64_t, uint64_t>{limit + 4096, 4096}));

    reset_io({-EINVAL});
    got = 77;
    EXPECT_EQ(plat_file_read_at_via(scripted_pread, 5, dst.data(), limit + 1, 0, &got),
        status_invalid);
    EXPECT_EQ(got, 77u);
    EXPECT_EQ(io.calls.size(), 1u);
}

// A real O_DIRECT descriptor refuses misaligned reads with EINVAL; the layer
// must still deliver exactly the bytes asked for.
TEST(BounceRead, DirectDescriptorDeliversMisalignedReads) {
    const std::string dirs[] = {TOLVAR_BUILD_DIR, "/var/tmp"};
    const uint64_t size = 3 * 4096;
    std::string file;
    int fd = -1;
    for (const std::string &d : dirs) {
        std::string p = d + "/plat_file_direct.bin";
        int w = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (w < 0)
            continue;
        std::vector<unsigned char> bytes(size);
        for (uint64_t i = 0; i < size; i++)
            bytes[i] = pattern(i);
        bool ok = write(w, bytes.data(), size) == static_cast<ssize_t>(size);
        close(w);
        if (ok)
            fd = open(p.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd >= 0) {
            file = p;
            break;
        }
        unlink(p.c_str());
    }
    if (fd < 0)
        GTEST_SKIP() << "no filesystem accepts O_DIRECT in " << TOLVAR_BUILD_DIR << " or /var/tmp";

    std::vector<unsigned char> buf(200);
    if (pread(fd, buf.data() + 1, 100, 5000) >= 0)
        std::cout << "note: " << file << " does not refuse misaligned direct reads\n";
    struct row {
        uint64_t off, len, want;
    };
    const row rows[] = {{5000, 100, 100}, {1, 199, 199}, {size - 50, 100, 50}, {size, 10, 0},
        {size + 9000, 10, 0}};
    for (const row &r : rows) {
        uint64_t got = 77;
        ASSERT_EQ(plat_file_read_at(fd, buf.data() + 1, r.len, r.off, &got), 0) << r.off;
        EXPECT_EQ(got, r.want) << r.off;
        for (uint64_t i = 0; i < got; i++)
            ASSERT_EQ(buf[1 + i], pattern(r.off + i)) << r.off << " byte " << i;
        got = 77;
        ASSERT_EQ(plat_bounce_read(fd, buf.data() + 1, r.len, r.off, &got), 0) << r.off;
        EXPECT_EQ(got, r.want) << r.off;
    }
    close(fd);
    unlink(file.c_str());
}

} // namespace

// cachestat(2) (Linux 6.5), which the installed headers may not know yet. It
// counts the pages in the page cache whether or not their read has finished,
// where mincore counts only those already read.
struct cache_range {
    uint64_t off, len;
};
struct cache_counts {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
constexpr long sys_cachestat = 451;

// Counts the pages of one file in the page cache: with cachestat(2) where
// the kernel has it, else with mincore(2) over a mapping of the file. mincore
// sees a page only once its read has finished, so with it a count first
// waits for the pages it relies on (wait_for).
class page_counter {
public:
    page_counter(int fd, uint64_t size) : size_(size) {
        cache_range r{0, 0};
        cache_counts c{};
        exact_ = syscall(sys_cachestat, fd, &r, &c, 0) == 0;
        if (exact_)
            fd_ = fd;
        else
            map_ = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    ~page_counter() {
        if (map_ != MAP_FAILED)
            munmap(map_, size_);
    }
    page_counter(const page_counter &) = delete;
    page_counter &operator=(const page_counter &) = delete;

    // false when neither call can tell (no cachestat and no mapping).
    bool works() const { return exact_ || map_ != MAP_FAILED; }
    bool exact() const { return exact_; }

    // The pages of [off, off+len) in the cache; off and len page-aligned.
    uint64_t count(uint64_t off, uint64_t len) const {
        if (exact_) {
            cache_range r{off, len};
            cache_counts c{};
            return syscall(sys_cachestat, fd_, &r, &c, 0) == 0 ? c.nr_cache : UINT64_MAX;
        }
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in((len + page - 1) / page);
        if (mincore(static_cast<char *>(map_) + off, len, in.data()) != 0)
            return UINT64_MAX;
        return static_cast<uint64_t>(
            std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; }));
    }

private:
    uint64_t size_;
    bool exact_ = false;
    int fd_ = -1;
    void *map_ = MAP_FAILED;
};

// A hint of a few bytes must not shrink the disk's requests to those bytes:
// it brings in the aligned piece whose start it holds, and an extent that
// holds no start brings in nothing (the kernel's read-ahead has it).
TEST(Readahead, HintsBringInThePiecesWhoseStartTheExtentHolds) {
    const uint64_t piece = plat_readahead_chunk;
    const uint64_t size = 4 * piece;
    std::string p = std::string(TOLVAR_BUILD_DIR) + "/plat_file_readahead.bin";
    int w = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    std::vector<unsigned char> bytes(size, 0x5a);
    ASSERT_EQ(write(w, bytes.data(), size), static_cast<ssize_t>(size));
    ASSERT_EQ(fsync(w), 0);
    close(w);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    // Reads of single pages, to wait for the pages a hint brought in: random
    // access, so a page the hint left out comes in alone and is not counted
    // as the hint's.
    int waiter = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(waiter, 3);
    ASSERT_EQ(posix_fadvise(waiter, 0, 0, POSIX_FADV_RANDOM), 0);
    auto wait_for = [&](uint64_t off) {
        unsigned char c;
        ASSERT_EQ(pread(waiter, &c, 1, static_cast<off_t>(off)), 1);
    };
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The kernel cuts one WILLNEED to its largest read-ahead, which is never
    // below its default of 128 KiB.
    const uint64_t least = std::min<uint64_t>(piece, 131072);
    page_counter pages(fd, size);
    ASSERT_TRUE(pages.works()) << "neither cachestat(2) nor a mapping for mincore(2)";

    struct row {
        const char *name;
        uint64_t off, len;
        bool hinted[4]; // which pieces end up in the cache
    };
    const row rows[] = {
        {"a few bytes at the file's start", 0, 100, {true, false, false, false}},
        {"a few bytes inside a piece", 5000, 100, {false, false, false, false}},
        {"a few bytes over a piece's start", piece - 10, 20, {false, true, false, false}},
        {"an extent over two starts", piece + 1, 2 * piece, {false, false, true, true}},
        {"nothing", 2 * piece, 0, {false, false, false, false}},
    };
    bool emptied = true;
    for (const row &r : rows) {
        // Reading the file waits for the reads an earlier hint started,
        // which would otherwise keep their pages from being dropped.
        ASSERT_EQ(pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (pages.count(0, size) != 0) {
            emptied = false;
            break;
        }
        plat_file_readahead(fd, r.off, r.len);
        for (uint64_t i = 0; i < 4; i++) {
            // With mincore, each piece's first page is waited for (and so
            // read when no hint brought it in), a hinted piece's last page
            // of the least a hint brings in as well.
            uint64_t own = 0;
            if (!pages.exact()) {
                wait_for(i * piece);
                if (r.hinted[i])
                    wait_for(i * piece + least - page);
                else
                    own = 1;
            }
            uint64_t n = pages.count(i * piece, piece);
            if (r.hinted[i])
                EXPECT_GE(n, least / page) << r.name << ", piece " << i;
            else
                EXPECT_EQ(n, own) << r.name << ", piece " << i;
        }
    }
    close(waiter);
    close(fd);
    unlink(p.c_str());
    if (!emptied)
        GTEST_SKIP() << "the page cache of " << TOLVAR_BUILD_DIR << " cannot be emptied";
}

// Many threads reading and writing one shared handle, each at its own offset.
#include "platform/plat_file.h"
#include "platform/plat_thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int thread_count = 8;
constexpr uint64_t region = 64 * 1024;
constexpr int rounds = 16;

struct worker {
    plat_handle h;
    int index;
    bool write;
    int failures;
};

// The sum wraps to a byte: worker 7 at i = 250 gives 217 + 250 = 467, stored as 211. At any one i
// the eight workers' values all differ, so a block from another worker's region shows up as a
// mismatch.
unsigned char byte_of(int index, uint64_t i) {
    return static_cast<unsigned char>(index * 31 + i % 251);
}

int run(void *arg) {
    worker *w = static_cast<worker *>(arg);
    std::vector<unsigned char> buf(region);
    // Regions never overlap: worker 3 owns bytes 196608 to 262143, so the threads need no lock.
    uint64_t off = static_cast<uint64_t>(w->index) * region;
    for (int r = 0; r < rounds; r++) {
        uint64_t n = 0;
        if (w->write) {
            for (uint64_t i = 0; i < region; i++)
                buf[i] = byte_of(w->index, i);
            if (plat_file_write_at(w->h, buf.data(), region, off, &n) != 0 || n != region)
                w->failures++;
        } else {
            if (plat_file_read_at(w->h, buf.data(), region, off, &n) != 0 || n != region)
                w->failures++;
            for (uint64_t i = 0; i < n; i++)
                if (buf[i] != byte_of(w->index, i)) {
                    w->failures++;
                    // One mismatch is enough for a round; without the break a bad block could add
                    // up to 65536 failures.
                    break;
                }
        }
    }
    return 0;
}

void run_all(plat_handle h, bool write) {
    worker ws[thread_count];
    plat_thread ts[thread_count];
    for (int i = 0; i < thread_count; i++) {
        ws[i] = worker{h, i, write, 0};
        ASSERT_EQ(plat_thread_create(&ts[i], run, &ws[i]), 0);
    }
    for (int i = 0; i < thread_count; i++) {
        // The join must precede the check, since the thread updates failures without
        // synchronization.
        plat_thread_join(&ts[i]);
        EXPECT_EQ(ws[i].failures, 0) << (write ? "writer " : "reader ") << i;
    }
}

TEST(FileShared, ThreadsShareOneHandleAtTheirOwnOffsets) {
    std::string tmpl = testing::TempDir() + "plat_file_mt_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    plat_file_close(fd);
    plat_handle h = 0;
    ASSERT_EQ(plat_file_open_rw(tmpl.c_str(), 0644, &h), 0);
    // All writers are joined before this returns, so the later readers expect finished data.
    run_all(h, true);
    uint64_t size = 0;
    ASSERT_EQ(plat_file_size(h, &size), 0);
    // The last region ends at 8 * 65536 = 524288.
    EXPECT_EQ(size, thread_count * region);
    run_all(h, false);
    EXPECT_EQ(plat_file_close(h), 0);
    std::remove(tmpl.c_str());
}

} // namespace

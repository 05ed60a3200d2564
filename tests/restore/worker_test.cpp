// The worker threads and the engine in process: read-ahead planning, the
// failure records and statuses of a block, failing targets, and the flush at
// close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <vector>

#include "backup/bidx.h"
#include "backup/chain.h"
#include "common/log.h"
#include "restore/restore_int.h"
#include "tests/support/chain_tool.h"
#include "tests/support/dev_doubles.h"
#include "tests/support/fs_fixture.h"
#include "tests/support/restore_fixture.h"

namespace {

const uint8_t test_key[32] = {0x42};

// ---- read-ahead planning ----

// A merged index over hand-made entries, one slot per add() in order.
struct plan_fixture {
    std::vector<bidx_entry> entries;
    std::vector<int32_t> owners;
    std::vector<bidx_slot> slots;
    bidx_merged merged{};
    restore_ctx ctx{};

    void add(int32_t member, uint64_t offset, uint32_t len, bool zero = false) {
        bidx_entry e{};
        e.block_id = entries.size();
        e.offset = offset;
        e.stored_len = len;
        e.flags = zero ? bidx_flag_zero : 0;
        entries.push_back(e);
        owners.push_back(member);
    }
    void finish(uint64_t window) {
        for (size_t i = 0; i < entries.size(); i++)
            slots.push_back({i, owners[i], &entries[i]});
        merged = {slots.data(), slots.size()};
        ctx.merged = &merged;
        ctx.readahead_window = window;
    }
};

TEST(RestorePlanReadahead, MergesBackToBackBlocksOfOneMemberIntoOneExtent) {
    plan_fixture f;
    for (int i = 0; i < 10; i++)
        f.add(1, 1000 * i, 1000);
    f.finish(16);
    restore_readahead_extent ext[restore_readahead_max_extents];
    uint32_t n = 99;
    restore_plan_readahead(&f.ctx, 0, ext, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ext[0].member, 1u);
    EXPECT_EQ(ext[0].offset, 0u);
    EXPECT_EQ(ext[0].length, 10000u);
    EXPECT_EQ(f.ctx.readahead_cursor, 10u);
    restore_plan_readahead(&f.ctx, 1, ext, &n); // each slot is planned once
    EXPECT_EQ(n, 0u);
}

TEST(RestorePlanReadahead, SeventeenRunsGiveSixteenExtentsAndTheNextClaimTakesTheRest) {
    plan_fixture f;
    for (int i = 0; i < 17; i++) {
        f.add(1, 10000 * i, 100);      // a run of its own: a gap follows
        f.add(1, 0, 0, /*zero=*/true); // zero blocks are passed over
    }
    f.finish(64);
    restore_readahead_extent ext[restore_readahead_max_extents];
    uint32_t n = 0;
    restore_plan_readahead(&f.ctx, 0, ext, &n);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(ext[15].offset, 150000u);
    EXPECT_EQ(f.ctx.readahead_cursor, 32u); // stays on the 17th run's first slot
    restore_plan_readahead(&f.ctx, 1, ext, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ext[0].offset, 160000u);
    EXPECT_EQ(f.ctx.readahead_cursor, 34u);
}

TEST(RestorePlanReadahead, NeverPlansBeyondTheWindowOfTheClaimedBlock) {
    plan_fixture f;
    for (int i = 0; i < 40; i++)
        f.add(i % 2, 1000 * i, 1000); // members alternate
    f.finish(16);
    restore_readahead_extent ext[restore_readahead_max_extents];
    uint32_t n = 0;
    restore_plan_readahead(&f.ctx, 0, ext, &n);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(f.ctx.readahead_cursor, 16u);
    restore_plan_readahead(&f.ctx, 3, ext, &n); // window now ends at slot 19
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(f.ctx.readahead_cursor, 19u);
}

// ---- stored bytes from a data file ----

// Three blocks whose stored bytes lie back to back (at 0, 100 and 200, of
// 100, 100 and 150 bytes) in a data file held to a given length: a read
// that the file's end cuts names the first block it cuts, with that block's
// place and the file's size, and tells how many blocks came in whole.
TEST(DataFileRead, AShortReadNamesTheBlockItCuts) {
    log_init("tolvar_restore", log_info);
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string path = dir.file("full.csfb");
    std::vector<uint8_t> bytes(350);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    bidx_entry e[3]{};
    uint64_t ids[3] = {5, 6, 9};
    for (int i = 0; i < 3; i++) {
        e[i].block_id = ids[i];
        e[i].offset = 100 * i;
        e[i].stored_len = i < 2 ? 100 : 150;
    }
    const restore_stored_block run[3] = {{5, &e[0]}, {6, &e[1]}, {9, &e[2]}};
    auto ends = [&](uint64_t block, uint64_t at, uint64_t len, uint64_t holds) {
        return "ERROR the backup file " + path + " ends before block_id=" + std::to_string(block) +
               " (its stored bytes are at " + std::to_string(at) + "+" + std::to_string(len) +
               ", the file holds " + std::to_string(holds) + ")\n";
    };
    struct row {
        uint64_t file_len;
        status_code status;
        uint32_t whole;
        std::string record; // empty: none
    } rows[] = {
        {350, status_ok, 3, ""},
        {349, status_corrupt, 2, ends(9, 200, 150, 349)},
        {200, status_corrupt, 2, ends(9, 200, 150, 200)},
        {150, status_corrupt, 1, ends(6, 100, 100, 150)},
        {0, status_corrupt, 0, ends(5, 0, 100, 0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file_len);
        fixture_write(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + r.file_len));
        plat_handle h = -1;
        ASSERT_EQ(plat_file_open_read(path.c_str(), &h), 0);
        std::vector<uint8_t> dst(350, 0);
        std::atomic<bool> told{false};
        for (int again = 0; again < 2; again++) { // the second call finds it told
            uint32_t whole = 99;
            testing::internal::CaptureStderr();
            status_code s = restore_data_file_read_run(path.c_str(), h, run, 3, dst.data(), &whole,
                &told);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s, r.status);
            EXPECT_EQ(whole, r.whole);
            uint64_t have = whole == 3 ? 350 : e[whole].offset;
            EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + have, bytes.begin()));
            if (again == 0 && !r.record.empty()) {
                EXPECT_EQ(err.substr(err.find("ERROR ")), r.record) << err;
            } else {
                EXPECT_EQ(err, "");
            }
        }
        EXPECT_EQ(told.load(), !r.record.empty());
        plat_file_close(h);
    }
}

// The one-block reader, a read that fails, stored bytes no file can hold,
// and blocks that do not lie back to back.
TEST(DataFileRead, FailuresOfOneBlockAndOfAMisdrawnRun) {
    log_init("tolvar_restore", log_info);
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string path = dir.file("full.csfb");
    fixture_write(path, std::vector<uint8_t>(300, 0x5a));
    // Opens, and fails its read: this process's first pages are never mapped.
    std::string mem = dir.file("mem.csfb");
    std::filesystem::create_symlink("/proc/self/mem", mem);
    bidx_entry at0{}, far{}, gap{};
    at0.offset = 0;
    at0.stored_len = 100;
    far.offset = uint64_t{1} << 63;
    far.stored_len = 100;
    bidx_entry wraps = far; // its end, added up, would wrap to a small number
    wraps.offset = UINT64_MAX - 10;
    gap.offset = 150;
    gap.stored_len = 100;
    struct row {
        const char *what;
        std::string path;
        const bidx_entry *first, *second; // second null: the one-block reader
        status_code status;
        std::string record;
    } rows[] = {
        {"whole", path, &at0, nullptr, status_ok, ""},
        {"read fails", mem, &at0, nullptr, status_io_error,
            "ERROR cannot read the backup file " + mem + ": Input/output error\n"},
        {"beyond any file", path, &far, nullptr, status_corrupt,
            "ERROR the backup file " + path + " ends before block_id=4 (its stored bytes are at " +
                std::to_string(far.offset) + "+100, the file holds 300)\n"},
        {"ends past the largest offset", path, &wraps, nullptr, status_corrupt,
            "ERROR the backup file " + path + " ends before block_id=4 (its stored bytes are at " +
                std::to_string(wraps.offset) + "+100, the file holds 300)\n"},
        {"not back to back", path, &at0, &gap, status_invalid, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        plat_handle h = -1;
        ASSERT_EQ(plat_file_open_read(r.path.c_str(), &h), 0);
        std::vector<uint8_t> dst(200);
        std::atomic<bool> told{false};
        for (int again = 0; again < 2; again++) { // the second call finds it told
            testing::internal::CaptureStderr();
            status_code s;
            if (!r.second) {
                s = restore_data_file_read_block(r.path.c_str(), h, 4, r.first, dst.data(), &told);
            } else {
                const restore_stored_block run[2] = {{4, r.first}, {5, r.second}};
                uint32_t whole = 99;
                s = restore_data_file_read_run(r.path.c_str(), h, run, 2, dst.data(), &whole,
                    &told);
                EXPECT_EQ(whole, 0u);
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s, r.status);
            if (again == 0 && !r.record.empty()) {
                EXPECT_EQ(err.substr(err.find("ERROR ")), r.record) << err;
            } else {
                EXPECT_EQ(err, "");
            }
        }
        plat_file_close(h);
    }
}

// ---- workers on a loaded chain with a test target ----

// A chain written by the chain tool and loaded as the engine loads it, with
// a context around a caller's target.
class WorkerRun : public ::testing::Test {
protected:
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::vector<uint8_t> image;
    std::vector<chain_tool_member> members;
    chain_list chain{};
    bidx_merged merged{};
    std::vector<plat_handle> files;
    restore_options opts{};

    void SetUp() override { log_init("tolvar_restore", log_info); }
    void TearDown() override { unload(); }

    // Gives back what load took, for the next load.
    void unload() {
        for (plat_handle h : files)
            plat_file_close(h);
        files.clear();
        bidx_free_merged(&merged);
        chain_free(&chain);
    }

    void load(uint64_t size, chain_tool_options o = {}) {
        load_versions({fixture_image(size, o.block_size, 3)}, o);
    }

    // A FULL of the first image and an INC for each one after it; image is
    // the newest.
    void load_versions(std::vector<std::vector<uint8_t>> versions, chain_tool_options o = {}) {
        std::vector<chain_tool_version> v;
        for (size_t i = 0; i < versions.size(); i++)
            v.push_back(
                {i == 0 ? meta_type_full : meta_type_inc, chain_tool_image_of(versions[i])});
        ASSERT_EQ(chain_tool_write(dir.path, o, v, &members), 0);
        image = versions.back();
        ASSERT_EQ(chain_load_local(members.back().meta_path.c_str(), dir.path.c_str(), &chain), 0);
        ASSERT_EQ(bidx_build_merged(&chain, &merged), 0);
        files.resize(chain.count, -1);
        for (uint64_t i = 0; i < chain.count; i++)
            ASSERT_EQ(plat_file_open_read(chain.members[i].data_path, &files[i]), 0);
    }

    uint32_t block_size() const { return chain.members[0].header.block_size; }

    // The target's bytes below block b are the image's, and no write
    // reached b or beyond.
    void expect_written_below(const devdbl_mem_target &mem, uint64_t b) {
        uint64_t edge = b * block_size();
        ASSERT_GE(mem.bytes.size(), edge);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + edge, mem.bytes.begin()));
        for (const devdbl_write &w : mem.writes)
            EXPECT_LE(w.block_index * w.block_size + w.data.size(), edge) << w.block_index;
    }

    // Runs n workers to the end; returns the restore's status and fills
    // the summed worker counters.
    status_code run(dev_handle *target, uint32_t n, restore_worker *sum) {
        std::atomic<bool> told{false};
        restore_ctx ctx;
        restore_ctx_init(&ctx, {&opts, &chain, &merged, files.data(), &told, target, test_key,
                                   nullptr, nullptr, nullptr});
        ctx.readahead_window = 16;
        ctx.started = 1; // every worker begins at once, no start to wait for
        std::vector<uint64_t> current(n, UINT64_MAX);
        std::vector<restore_worker> w(n);
        std::vector<plat_thread> t(n);
        ctx.current_block = current.data();
        ctx.thread_count = n;
        ctx.live_threads = n;
        for (uint32_t i = 0; i < n; i++) {
            w[i] = {&ctx, 0, 0, 0, i};
            EXPECT_EQ(plat_thread_create(&t[i], restore_worker_thread, &w[i]), 0);
        }
        *sum = {};
        for (uint32_t i = 0; i < n; i++) {
            plat_thread_join(&t[i]);
            sum->blocks_done += w[i].blocks_done;
            sum->zero_blocks += w[i].zero_blocks;
            sum->verify_failures += w[i].verify_failures;
            EXPECT_EQ(current[i], UINT64_MAX);
        }
        EXPECT_EQ(ctx.live_threads.load(), 0u);
        status_code s = ctx.stop.load() ? ctx.status.load() : 0;
        restore_ctx_destroy(&ctx);
        return s;
    }
};

TEST_F(WorkerRun, ManyWorkersFillAnInMemoryTarget) {
    load(40 * 65536 + 10);
    devdbl_mem_target mem;
    dev_handle d{};
    ASSERT_EQ(devdbl_mem_target_open(&d, &mem, "mem"), 0);
    ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
    restore_worker sum;
    EXPECT_EQ(run(&d, 8, &sum), 0);
    dev_target_close(&d);
    EXPECT_EQ(mem.bytes, image);
    EXPECT_EQ(sum.blocks_done, merged.count);
}

// A zero block where the target reads as zeros already (the range a file's
// sizing made so) is in no write; anywhere else, on a device or past that
// range, it is written. The target's own sparse writer would hide a
// missing shortcut, so the calls are counted on a double.
TEST_F(WorkerRun, AZeroBlockIsWrittenOnlyWhereTheTargetDoesNotReadAsZeros) {
    constexpr uint32_t bs = 65536;
    load(24 * bs + 1000);
    uint64_t blocks = merged.count;
    ASSERT_GT(fixture_zero_blocks(image, bs), 2u);
    struct row {
        const char *name;
        dev_kind kind;
        uint64_t zeros_to; // what the sizing makes read as zeros (a file's set_size)
    } rows[] = {
        {"file sized to the image", dev_kind_file, image.size()},
        {"file sized to less than half the image", dev_kind_file, 10 * bs + 500},
        {"device", dev_kind_device, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        devdbl_mem_target mem;
        mem.kind = r.kind;
        mem.device_size = image.size();
        mem.sizing_reads_as_zero = true;
        dev_handle d{};
        ASSERT_EQ(devdbl_mem_target_open(&d, &mem, "mem"), 0);
        ASSERT_EQ(dev_target_set_size(&d, r.kind == dev_kind_file ? r.zeros_to : image.size()), 0);
        restore_worker sum;
        EXPECT_EQ(run(&d, 4, &sum), 0);
        dev_target_close(&d);
        std::vector<uint64_t> written, want;
        // A write carries a stretch of neighbouring blocks.
        for (const devdbl_write &w : mem.writes)
            for (uint64_t k = 0; k * bs < w.data.size(); k++)
                written.push_back(w.block_index + k);
        std::sort(written.begin(), written.end());
        for (uint64_t b = 0; b < blocks; b++) {
            uint64_t end = std::min<uint64_t>((b + 1) * bs, image.size());
            bool zero = std::all_of(image.begin() + b * bs, image.begin() + end,
                [](uint8_t c) { return c == 0; });
            if (!zero || end > r.zeros_to)
                want.push_back(b);
        }
        EXPECT_EQ(written, want);
        EXPECT_EQ(mem.bytes, image);
        EXPECT_EQ(sum.blocks_done, blocks);
        EXPECT_EQ(sum.zero_blocks, fixture_zero_blocks(image, bs));
    }
}

// A target that fails its n-th write: the status is the write's, and with
// one worker every block before that write's first block is done and
// written, and none from it on. A write carries a stretch of neighbouring
// blocks: a whole run where the target reads as nothing, the blocks between
// two zero blocks where its sizing made it read as zeros.
TEST_F(WorkerRun, AFailingTargetWriteStopsTheRestoreWithItsStatus) {
    chain_tool_options o;
    o.block_size = 4096;
    load(200 * 4096 + 10, o); // runs of 64 blocks; every fourth block zero
    struct row {
        bool reads_as_zero;
        uint64_t fail_call;
        status_code status;
        uint64_t failed_block; // the first block of the write that fails
    } rows[] = {{false, 1, status_io_error, 0}, {false, 2, status_not_found, 64},
        {false, 4, status_invalid, 192}, {true, 1, status_io_error, 0},
        {true, 3, status_io_error, 6}, {true, 17, status_io_error, 62},
        {true, 18, status_not_found, 64}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.reads_as_zero << " " << r.fail_call);
        devdbl_mem_target mem;
        mem.sizing_reads_as_zero = r.reads_as_zero;
        devdbl_fail_target fail;
        fail.inner_ops = &devdbl_mem_target_ops;
        fail.inner_state = &mem;
        fail.slot = devdbl_write_block;
        fail.fail_call = r.fail_call;
        fail.fail_status = r.status;
        dev_handle d{};
        ASSERT_EQ(devdbl_fail_target_open(&d, &fail, "mem"), 0);
        ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
        restore_worker sum;
        EXPECT_EQ(run(&d, 1, &sum), r.status); // one worker: the count is exact
        EXPECT_EQ(fail.failed_block, r.failed_block);
        EXPECT_EQ(sum.blocks_done, r.failed_block);
        EXPECT_EQ(mem.writes.size(), r.fail_call - 1);
        expect_written_below(mem, r.failed_block);
        dev_target_close(&d);
    }
}

// A 2 MiB block reaches a file in four parts of 512 KiB, and a failure of
// any of them fails the block: it is not counted, and the record names the
// target and the system's reason. One worker, and the file left unsized so
// that every block is written whole: block b's parts are calls 4b+1 to 4b+4.
TEST_F(WorkerRun, AFailingPartOfABlockCountsNoneOfTheBlock) {
    chain_tool_options o;
    o.block_size = 2 * 1048576;
    load(3 * uint64_t{o.block_size}, o);
    struct row {
        uint64_t fail_call;
        uint64_t blocks_done;
    } rows[] = {{2, 0}, {4, 0}, {6, 1}, {9, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.fail_call);
        std::string p = dir.file("parts.img");
        unlink(p.c_str());
        dev_handle d{};
        ASSERT_EQ(dev_target_open(&d, p.c_str()), 0);
        devdbl_posix_writes_begin(r.fail_call);
        testing::internal::CaptureStderr();
        restore_worker sum;
        EXPECT_EQ(run(&d, 1, &sum), status_io_error);
        std::string err = testing::internal::GetCapturedStderr();
        devdbl_posix_writes_end();
        dev_target_close(&d);
        EXPECT_EQ(sum.blocks_done, r.blocks_done);
        EXPECT_EQ(devdbl_posix_writes.calls.size(), r.fail_call);
        for (const devdbl_write_call &c : devdbl_posix_writes.calls)
            EXPECT_EQ(c.off % 524288 + c.len, 524288u) << c.off;
        ASSERT_NE(err.find("ERROR "), std::string::npos) << err;
        EXPECT_EQ(err.substr(err.find("ERROR ")),
            "ERROR cannot write the restore target " + p + ": No space left on device\n");
    }
}

// The first block of a run that fails ends the run: the blocks before it
// are written and counted, it and the blocks after it are not, wherever in
// the run it lies (runs of 64 blocks; blocks 1, 5, 9, ... are zero blocks,
// written only where the target does not read as zeros).
struct failing_block_case {
    uint64_t block;
    bool reads_as_zero;
};

void PrintTo(const failing_block_case &c, std::ostream *os) {
    *os << "block " << c.block << (c.reads_as_zero ? ", zeros left out" : "");
}

class FailingBlockInARun : public WorkerRun,
                           public ::testing::WithParamInterface<failing_block_case> {};

TEST_P(FailingBlockInARun, EndsTheRunAfterTheBlocksBeforeIt) {
    const failing_block_case &c = GetParam();
    chain_tool_options o;
    o.block_size = 4096;
    o.tamper = [&c](uint32_t, bidx_entry &e) {
        if (e.block_id == c.block)
            e.raw_len -= 1; // decodes to another length: corrupt
    };
    load(128 * 4096, o);
    ASSERT_EQ(merged.slots[c.block].member, 0);
    devdbl_mem_target mem;
    mem.sizing_reads_as_zero = c.reads_as_zero;
    dev_handle d{};
    ASSERT_EQ(devdbl_mem_target_open(&d, &mem, "mem"), 0);
    ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
    restore_worker sum;
    EXPECT_EQ(run(&d, 1, &sum), status_corrupt);
    dev_target_close(&d);
    EXPECT_EQ(sum.blocks_done, c.block);
    expect_written_below(mem, c.block);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailingBlockInARun,
    ::testing::Values(failing_block_case{0, false}, failing_block_case{6, false},
        failing_block_case{7, true}, failing_block_case{63, false}, failing_block_case{71, true},
        failing_block_case{127, false}),
    [](const auto &info) {
        return "block" + std::to_string(info.param.block) +
               (info.param.reads_as_zero ? "_zeros_left_out" : "");
    });

TEST_F(WorkerRun, FailedFlushAtCloseBecomesTheOutcomeOfASuccessfulRestore) {
    struct row {
        status_code outcome, close_status, want;
    } rows[] = {{0, status_io_error, status_io_error},
        {status_corrupt, status_io_error, status_corrupt}, {0, 0, 0}};
    for (const row &r : rows) {
        devdbl_mem_target mem;
        devdbl_fail_target fail;
        fail.inner_ops = &devdbl_mem_target_ops;
        fail.inner_state = &mem;
        fail.slot = devdbl_close;
        fail.fail_call = r.close_status ? 1 : 0;
        fail.fail_status = r.close_status;
        dev_handle d{};
        ASSERT_EQ(devdbl_fail_target_open(&d, &fail, "mem"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(restore_close_target(&d, "/dev/sdz", r.outcome), r.want);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("cannot flush the restore target /dev/sdz") != std::string::npos,
            r.outcome == 0 && r.close_status != 0)
            << err;
        EXPECT_EQ(mem.closes, 1);
    }
}

// Blocks from two members' data files in one run: each back-to-back span
// is read from its own member's file (here the members alternate block by
// block), and the target gets the newest image.
TEST_F(WorkerRun, ARunWhoseBlocksLieInTwoMembersDataFiles) {
    chain_tool_options o;
    o.block_size = 4096;
    std::vector<uint8_t> full = fixture_image(128 * 4096 + 300, 4096, 3);
    std::vector<uint8_t> inc = full;
    for (uint64_t b = 1; b * 4096 < inc.size(); b += 2)
        for (uint64_t i = b * 4096; i < std::min<uint64_t>((b + 1) * 4096, inc.size()); i++)
            inc[i] = static_cast<uint8_t>(i * 131 + b);
    load_versions({full, inc}, o);
    for (uint64_t b = 0; b < merged.count; b++)
        ASSERT_EQ(merged.slots[b].member, int32_t(b % 2)) << b;
    for (uint32_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        devdbl_mem_target mem;
        mem.sizing_reads_as_zero = true;
        dev_handle d{};
        ASSERT_EQ(devdbl_mem_target_open(&d, &mem, "mem"), 0);
        ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
        restore_worker sum;
        EXPECT_EQ(run(&d, workers, &sum), 0);
        dev_target_close(&d);
        EXPECT_EQ(sum.blocks_done, merged.count);
        EXPECT_TRUE(mem.bytes == image);
    }
}

// A data file that ends inside a run: the blocks before the one it cuts are
// written and counted, and the one record names the data file, the block it
// cuts and where (the cut inside the block's stored bytes, or at their start).
TEST_F(WorkerRun, ADataFileThatEndsInsideARunNamesTheBlockItCuts) {
    struct row {
        uint64_t block;
        bool inside; // else the file ends where the block's bytes begin
    } rows[] = {{0, true}, {10, true}, {10, false}, {63, true}, {64, false}, {127, true}};
    chain_tool_options o;
    o.block_size = 4096;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.block << (r.inside ? " inside" : " at its start"));
        load(128 * 4096, o);
        const std::string data = chain.members[0].data_path;
        const bidx_entry *e = merged.slots[r.block].entry;
        ASSERT_FALSE(bidx_slot_is_zero(merged.slots[r.block]));
        uint64_t size = e->offset + (r.inside ? e->stored_len / 2 : 0);
        std::filesystem::resize_file(data, size);
        devdbl_mem_target mem;
        dev_handle d{};
        ASSERT_EQ(devdbl_mem_target_open(&d, &mem, "mem"), 0);
        ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
        restore_worker sum;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(&d, 1, &sum), status_corrupt);
        std::string err = testing::internal::GetCapturedStderr();
        dev_target_close(&d);
        std::string want = "the backup file " + data +
                           " ends before block_id=" + std::to_string(r.block) +
                           " (its stored bytes are at " + std::to_string(e->offset) + "+" +
                           std::to_string(e->stored_len) + ", the file holds " +
                           std::to_string(size) + ")";
        EXPECT_EQ(fixture_count(err, "ERROR "), 1u) << err;
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_EQ(sum.blocks_done, r.block);
        expect_written_below(mem, r.block);
        unload();
    }
}

// The data extents of the file at path (SEEK_DATA, SEEK_HOLE), in order.
std::vector<std::pair<uint64_t, uint64_t>> data_extents(const std::string &path) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    off_t size = lseek(fd, 0, SEEK_END);
    for (off_t pos = 0; pos < size;) {
        off_t start = lseek(fd, pos, SEEK_DATA);
        if (start < 0)
            break;
        pos = lseek(fd, start, SEEK_HOLE);
        out.emplace_back(start, pos);
    }
    close(fd);
    return out;
}

// An image of random blocks that are, in turn: zeros; data before two last
// pages of zeros; data; data after a first page of zeros; data with a page of
// zeros in its middle. Each edge of zeros meets data in the block beside it.
std::vector<uint8_t> edge_zeros_image(uint64_t size, uint32_t bs) {
    std::vector<uint8_t> img(size);
    std::mt19937 rng(5);
    for (uint8_t &c : img)
        c = static_cast<uint8_t>(rng() | 1);
    for (uint64_t b = 0; b * bs < size; b++) {
        uint64_t off = b * bs, len = std::min<uint64_t>(bs, size - off);
        auto zero = [&](uint64_t from, uint64_t n) {
            if (from < len)
                std::fill_n(img.begin() + off + from, std::min(n, len - from), 0);
        };
        switch (b % 5) {
        case 0:
            zero(0, len);
            break;
        case 1:
            zero(len > 8192 ? len - 8192 : 0, 8192);
            break;
        case 2:
            break;
        case 3:
            zero(0, 4096);
            break;
        default:
            zero(len / 2 / 4096 * 4096, 4096);
        }
    }
    return img;
}

// A new file restored in runs keeps every hole that writing each block on
// its own keeps: a zero block inside a run, the zero pages at the start or
// the end of a block, the short last block. The file written block by block
// beside it is the measure.
TEST_F(WorkerRun, ZerosInsideARunKeepTheHolesOfOneWritePerBlock) {
    // Whether holes can be had is asked of a file of the test's own.
    if (!fs_fixture_keeps_holes(dir.path))
        GTEST_SKIP() << "the filesystem of " << dir.path << " keeps no holes";
    struct row {
        uint32_t block_size;
        bool edge_zeros;
    } rows[] = {{4096, false}, {4096, true}, {65536, true}, {16384, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.block_size << (r.edge_zeros ? " edge zeros" : ""));
        chain_tool_options o;
        o.block_size = r.block_size;
        uint64_t size = 3 * uint64_t{restore_run_bytes} + 5000;
        load_versions({r.edge_zeros ? edge_zeros_image(size, r.block_size)
                                    : fixture_image(size, r.block_size, 3)},
            o);
        std::string out = dir.file("out"), ref = dir.file("ref");
        dev_handle d{};
        ASSERT_EQ(dev_target_open(&d, out.c_str()), 0);
        ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
        restore_worker sum;
        EXPECT_EQ(run(&d, 3, &sum), 0);
        ASSERT_EQ(dev_target_close_checked(&d), 0);
        EXPECT_TRUE(fixture_read(out) == image);
        dev_handle one{};
        ASSERT_EQ(dev_target_open(&one, ref.c_str()), 0);
        ASSERT_EQ(dev_target_set_size(&one, image.size()), 0);
        for (uint64_t b = 0; b < merged.count; b++) {
            uint64_t off = b * r.block_size;
            uint32_t len = uint32_t(std::min<uint64_t>(r.block_size, image.size() - off));
            if (!bidx_slot_is_zero(merged.slots[b])) {
                ASSERT_EQ(dev_target_write_block(&one, b, r.block_size, &image[off], len), 0);
            }
        }
        ASSERT_EQ(dev_target_close_checked(&one), 0);
        EXPECT_EQ(data_extents(out), data_extents(ref));
        std::filesystem::remove(out);
        std::filesystem::remove(ref);
        unload();
    }
}

// Many workers on short writes through the gate of a file target, over many
// short restores, some of them stopped by a failing write: each restore
// ends (no worker sleeps on the gate for ever), a whole one gives back the
// image, and a stopped one the write's status. Small blocks with a zero
// block in every four, left out, make every write three blocks long, and
// the image holds a run for every worker.
TEST_F(WorkerRun, ManyShortRestoresThroughTheWriteGate) {
    chain_tool_options o;
    o.block_size = 4096;
    constexpr uint32_t workers = 24;
    load(uint64_t{workers} * restore_run_bytes + 100, o);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        devdbl_mem_target mem;
        mem.sizing_reads_as_zero = true;
        devdbl_fail_target fail;
        fail.inner_ops = &devdbl_mem_target_ops;
        fail.inner_state = &mem;
        fail.slot = devdbl_write_block;
        fail.fail_call = round % 4 == 3 ? 1 + round % 50 : 0;
        dev_handle d{};
        ASSERT_EQ(devdbl_fail_target_open(&d, &fail, "mem"), 0);
        ASSERT_EQ(d.kind, dev_kind_file);
        ASSERT_EQ(dev_target_set_size(&d, image.size()), 0);
        restore_worker sum;
        status_code s = run(&d, workers, &sum);
        dev_target_close(&d);
        if (fail.fail_call) {
            EXPECT_EQ(s, status_io_error);
            EXPECT_LT(sum.blocks_done, merged.count);
        } else {
            EXPECT_EQ(s, 0);
            EXPECT_EQ(sum.blocks_done, merged.count);
            EXPECT_EQ(mem.bytes, image);
        }
    }
}

// ---- the failure records of one block, through the engine ----

struct tamper_case {
    const char *name;
    uint8_t encryption;
    codec_id codec;
    // Applied to the second stored entry: the first one an encrypted restore
    // opens before its workers start, which would end it there.
    void (*tamper)(bidx_entry &e);
    bool verify;
    status_code status;
    const char *record; // a text the log must hold, or null
    uint64_t verify_failures;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const tamper_case &c, std::ostream *os) { *os << c.name; }

const tamper_case tamper_cases[] = {
    {"stored_longer_than_buffer", encryption_none, codec_zstd,
        [](bidx_entry &e) { e.stored_len = 65536 + 1; }, false, status_corrupt, nullptr, 0},
    {"sealed_too_short", encryption_aes_256_gcm, codec_zstd,
        [](bidx_entry &e) { e.stored_len = 20; }, false, status_invalid,
        "AES-256-GCM authentication failed", 0},
    {"unknown_codec", encryption_none, codec_zstd, [](bidx_entry &e) { e.codec = 7; }, false,
        status_invalid, nullptr, 0},
    {"codec_does_not_decode", encryption_chacha20_poly1305, codec_none,
        [](bidx_entry &e) { e.codec = codec_lz4; }, false, status_corrupt, nullptr, 0},
    {"raw_length_differs", encryption_none, codec_lz4, [](bidx_entry &e) { e.raw_len -= 1; }, false,
        status_corrupt, nullptr, 0},
    {"hash_differs_under_verify", encryption_none, codec_zstd,
        [](bidx_entry &e) { e.sha256[0] ^= 1; }, true, status_corrupt,
        "verify failed for block_id=", 1},
    {"hash_differs_without_verify", encryption_none, codec_zstd,
        [](bidx_entry &e) { e.sha256[0] ^= 1; }, false, status_ok, nullptr, 0},
};

class BlockFailures : public ::testing::TestWithParam<tamper_case> {};

TEST_P(BlockFailures, GiveTheirStatusRecordAndCounters) {
    const tamper_case &c = GetParam();
    log_init("tolvar_restore", log_info);
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::vector<uint8_t> image = fixture_image(8 * 65536, 65536, 2);
    chain_tool_options o;
    o.encryption = c.encryption;
    memcpy(o.key, test_key, 32);
    o.codec = c.codec;
    int stored = 0;
    o.tamper = [&stored, tamper = c.tamper](uint32_t, bidx_entry &e) {
        if ((e.flags & bidx_flag_zero) == 0 && ++stored == 2)
            tamper(e);
    };
    std::vector<chain_tool_member> members;
    ASSERT_EQ(
        chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(image)}}, &members), 0);
    ASSERT_GE(stored, 2);
    std::string key = dir.file("key");
    fixture_write_key(key, test_key);
    std::string target = dir.file("out");
    restore_options opts{};
    opts.meta_path = members[0].meta_path.c_str();
    opts.search_dir = dir.path.c_str();
    opts.target_path = target.c_str();
    opts.decrypt_key_file = key.c_str();
    opts.verify = c.verify;
    opts.no_progress = 1;
    restore_result res{};
    testing::internal::CaptureStderr();
    status_code s = restore_run_with_progress(&opts, &res);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, c.status) << err;
    if (c.record) {
        EXPECT_NE(err.find(c.record), std::string::npos) << err;
    }
    EXPECT_EQ(res.total, 8u);
    EXPECT_EQ(res.verify_failures, c.verify_failures);
    if (c.status != status_ok) {
        EXPECT_LT(res.restored, res.total);
    }
}

INSTANTIATE_TEST_SUITE_P(Tampered, BlockFailures, ::testing::ValuesIn(tamper_cases),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RestoreEngine, ProgressWarningOnlyWithoutNoProgress) {
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::vector<uint8_t> image = fixture_image(4 * 4096, 4096, 1);
    chain_tool_options o;
    o.block_size = 4096;
    std::vector<chain_tool_member> members;
    ASSERT_EQ(
        chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(image)}}, &members), 0);
    std::string target = dir.file("out");
    for (int no_progress : {0, 1}) {
        restore_options opts{};
        opts.meta_path = members[0].meta_path.c_str();
        opts.search_dir = dir.path.c_str();
        opts.target_path = target.c_str();
        opts.no_progress = no_progress;
        restore_result res{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(restore_run_with_progress(&opts, &res), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("progress reporting unavailable (not supported, status=-6); continuing "
                           "without it") != std::string::npos,
            no_progress == 0)
            << err;
        EXPECT_EQ(res.total, 4u);
        EXPECT_EQ(res.restored, 4u);
    }
}

} // namespace

// The worker threads and the engine in process: read-ahead planning, the
// failure records and statuses of a block, failing targets, and the flush at
// close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <vector>

#include "backup/bidx.h"
#include "backup/chain.h"
#include "common/log.h"
#include "restore/restore_int.h"
#include "tests/support/chain_tool.h"
#include "tests/support/dev_doubles.h"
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
    void TearDown() override {
        for (plat_handle h : files)
            plat_file_close(h);
        bidx_free_merged(&merged);
        chain_free(&chain);
    }

    void load(uint64_t size, chain_tool_options o = {}) {
        image = fixture_image(size, o.block_size, 3);
        ASSERT_EQ(
            chain_tool_write(dir.path, o, {{meta_type_full, chain_tool_image_of(image)}}, &members),
            0);
        ASSERT_EQ(chain_load_local(members[0].meta_path.c_str(), dir.path.c_str(), &chain), 0);
        ASSERT_EQ(bidx_build_merged(&chain, &merged), 0);
        files.resize(chain.count, -1);
        for (uint64_t i = 0; i < chain.count; i++)
            ASSERT_EQ(plat_file_open_read(chain.members[i].data_path, &files[i]), 0);
    }

    // Runs n workers to the end; returns the restore's status and fills
    // the summed worker counters.
    status_code run(dev_handle *target, uint32_t n, restore_worker *sum) {
        restore_ctx ctx{};
        ctx.options = &opts;
        ctx.chain = &chain;
        ctx.merged = &merged;
        ctx.data_files = files.data();
        std::atomic<bool> told{false};
        ctx.data_file_told = &told;
        ctx.target = target;
        ctx.block_size = chain.members[0].header.block_size;
        ctx.image_size = chain.members[0].header.source_size;
        ctx.encryption_type = chain.members[chain.count - 1].header.encryption_type;
        memcpy(ctx.key, test_key, 32);
        ctx.readahead_window = 16;
        ctx.started = 1; // every worker begins at once, no start to wait for
        plat_mutex_init(&ctx.lock);
        restore_gate_init(&ctx.file_writers, restore_file_writers);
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
        restore_gate_destroy(&ctx.file_writers);
        plat_mutex_destroy(&ctx.lock);
        return ctx.stop.load() ? ctx.status.load() : 0;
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

// A target that fails its n-th block write: the status is the write's, the
// failing block is not counted, and every worker ends.
TEST_F(WorkerRun, AFailingTargetWriteStopsTheRestoreWithItsStatus) {
    load(16 * 65536);
    struct row {
        uint64_t fail_call;
        status_code status;
    } rows[] = {{1, status_io_error}, {5, status_not_found}, {16, status_invalid}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.fail_call);
        devdbl_mem_target mem;
        devdbl_fail_target fail;
        fail.inner_ops = &devdbl_mem_target_ops;
        fail.inner_state = &mem;
        fail.slot = devdbl_write_block;
        fail.fail_call = r.fail_call;
        fail.fail_status = r.status;
        dev_handle d{};
        ASSERT_EQ(devdbl_fail_target_open(&d, &fail, "mem"), 0);
        restore_worker sum;
        EXPECT_EQ(run(&d, 1, &sum), r.status); // one worker: the count is exact
        EXPECT_EQ(sum.blocks_done, r.fail_call - 1);
        dev_target_close(&d);
    }
}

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

// ---- the file-target write gate ----

// The gate admits no more holders than its count, and what a holder writes is
// seen by the next (ThreadSanitizer checks the hand-over). In each round the
// test holds every place itself until all threads sleep on the gate, so
// every one of them must be woken by a leave: a lost wake-up leaves a thread
// asleep for ever, and ctest's time limit fails the hang.
TEST(WriteGate, AdmitsItsCountAndLosesNoWakeUp) {
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        restore_gate g;
        restore_gate_init(&g, count);
        constexpr uint32_t threads = 16, rounds = 50;
        struct arg {
            restore_gate *g;
            uint32_t count;
            std::atomic<uint32_t> go{0}, passed{0}, inside{0}, most{0};
            uint64_t passes = 0; // changed only by holders of a gate of one
        } a;
        a.g = &g;
        a.count = count;
        auto wait_until = [](const std::atomic<uint32_t> &v, uint32_t at_least) {
            while (v.load() < at_least)
                plat_thread_yield();
        };
        std::vector<plat_thread> t(threads);
        for (plat_thread &th : t)
            ASSERT_EQ(plat_thread_create(
                          &th,
                          [](void *p) {
                              arg *a = static_cast<arg *>(p);
                              for (uint32_t r = 1; r <= rounds; r++) {
                                  while (a->go.load() < r)
                                      plat_thread_yield();
                                  restore_gate_enter(a->g);
                                  uint32_t n = a->inside.fetch_add(1) + 1;
                                  uint32_t m = a->most.load();
                                  while (n > m && !a->most.compare_exchange_weak(m, n)) {
                                  }
                                  if (a->count == 1)
                                      a->passes++;
                                  a->inside.fetch_sub(1);
                                  restore_gate_leave(a->g);
                                  a->passed.fetch_add(1);
                              }
                              return 0;
                          },
                          &a),
                0);
        for (uint32_t r = 1; r <= rounds; r++) {
            for (uint32_t i = 0; i < count; i++)
                restore_gate_enter(&g);
            a.go.store(r);
            wait_until(g.sleepers, threads);
            for (uint32_t i = 0; i < count; i++)
                restore_gate_leave(&g);
            wait_until(a.passed, r * threads);
        }
        for (plat_thread &th : t)
            plat_thread_join(&th);
        restore_gate_destroy(&g);
        EXPECT_LE(a.most.load(), count);
        if (count == 1) {
            EXPECT_EQ(a.passes, uint64_t(threads) * rounds);
        }
    }
}

// Many workers on tiny blocks through the gate of a file target, over many
// short restores, some of them stopped by a failing write: each restore
// ends (no worker sleeps on the gate for ever), a whole one gives back the
// image, and a stopped one the write's status.
TEST_F(WorkerRun, ManyShortRestoresThroughTheWriteGate) {
    chain_tool_options o;
    o.block_size = 512;
    load(96 * 512 + 100, o);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        devdbl_mem_target mem;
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
        status_code s = run(&d, 24, &sum);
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

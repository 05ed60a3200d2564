// End-to-end restores from the test storage server: chains written by the
// test chain writer into the server's root folder, restored by the program
// (black-box, with a time limit) or by restore_run in process (under a
// watchdog), compared byte for byte with the expected image; and every
// fault the server can play, each ending the restore with its status and
// record, without a hang and without a byte written that the restore did not
// vouch for. A server that is killed, or stopped and continued, runs as a
// program of its own (tolvar_test_server) for the test to signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backup/meta.h"
#include "common/uuid.h"
#include "platform/plat_posix_int.h"
#include "restore/restore_int.h"
#include "tests/support/chain_tool.h"
#include "tests/support/loop_device.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

const uint8_t test_key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const char api_key[] = "server-restore-test-key";
const char server_dir[] = "vault";
constexpr int program_limit_ms = 90000;
constexpr int in_process_limit_s = 90;
constexpr uint8_t fill_byte = 0xee;

// Runs fn on this thread; a watchdog ends the whole test program when it has
// not returned within in_process_limit_s, so a hang fails instead of
// stalling the suite.
template <class F>
void within_time_limit(F fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread dog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(in_process_limit_s), [&] { return done; })) {
            fprintf(stderr, "in-process restore did not end within %d s\n", in_process_limit_s);
            _exit(1);
        }
    });
    fn();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    dog.join();
}

class ServerRestore : public ::testing::Test {
public:
    scratch_dir dir{TOLVAR_BUILD_DIR "/test-tmp"};
    std::string root = dir.file("root");
    std::string vault = root + "/" + server_dir;
    std::vector<std::vector<uint8_t>> images; // one per member
    std::vector<chain_tool_member> members;
    uint32_t block_size = 0;
    std::string key_path = dir.file("key.hex");
    std::string api_key_path = dir.file("api.key");
    test_server *srv = nullptr;
    std::shared_ptr<test_restore_state> st;
    const test_certs *certs = nullptr;

    void SetUp() override {
        test_ignore_sigpipe();
        certs = test_certs_get();
        ASSERT_NE(certs, nullptr);
        std::filesystem::create_directories(vault);
        fixture_write_key(key_path, test_key);
        std::string k = std::string(api_key) + "\n";
        fixture_write(api_key_path, std::vector<uint8_t>(k.begin(), k.end()));
    }
    void TearDown() override { test_server_stop(srv); }

    // A chain of the given member types over images made for it; the newest
    // image is the one a restore must give back.
    void write_chain(const std::vector<meta_backup_type> &types, uint64_t size,
        chain_tool_options o, uint32_t seed = 3) {
        images.clear();
        images.push_back(fixture_image(size, o.block_size, seed));
        for (size_t i = 1; i < types.size(); i++)
            images.push_back(fixture_changed(images.back(), o.block_size, 200 + i));
        std::vector<chain_tool_version> versions;
        for (size_t i = 0; i < types.size(); i++)
            versions.push_back({types[i], chain_tool_image_of(images[i])});
        memcpy(o.key, test_key, sizeof o.key);
        block_size = o.block_size;
        ASSERT_EQ(chain_tool_write(vault, o, versions, &members), 0);
        // The members are written within the same second; distinct creation
        // times make "the newest of a name" the last member, as in real life.
        for (size_t i = 0; i < members.size(); i++) {
            std::vector<uint8_t> m = fixture_read(members[i].meta_path);
            ASSERT_GE(m.size(), meta_off_created + 8u);
            int64_t t = 1700000000 + int64_t(i) * 3600;
            memcpy(m.data() + meta_off_created, &t, sizeof t);
            fixture_write(members[i].meta_path, m);
        }
    }

    // The server's config with the restore handlers installed (st set), for
    // a test that wraps a handler before it starts the server.
    test_server_config server_config(test_restore_config rc = {}) {
        rc.root = root;
        test_server_config cfg;
        cfg.cert_file = certs->server_cert;
        cfg.key_file = certs->server_key;
        cfg.api_key = api_key;
        st = test_restore_install(cfg, rc);
        return cfg;
    }

    void start(test_restore_config rc = {}) {
        ASSERT_EQ(test_server_start(server_config(rc), &srv), 0);
    }

    const std::vector<uint8_t> &expected() const { return images.back(); }
    uint64_t blocks() const { return (expected().size() + block_size - 1) / block_size; }
    std::string target() const { return dir.file("target.img"); }
    std::string newest_uuid() const { return chain_tool_uuid_text(members.back()); }
    std::string server_arg() const { return "127.0.0.1:" + std::to_string(test_server_port(srv)); }

    // The program restoring from server ("host:port", trusting ca) into to.
    // Killed, and failing the test, once limit_ms has passed.
    run_result restore_from(const std::string &server, const std::string &ca, const std::string &to,
        std::vector<std::string> extra, int limit_ms = program_limit_ms) {
        std::vector<std::string> args = {"--server", server, "--server-dir", server_dir, "--tls-ca",
            ca, "--api-key", "file:" + api_key_path, "--target", to, "--no-progress"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_result r;
        EXPECT_TRUE(run_program(TOLVAR_BIN, args, &r, limit_ms));
        EXPECT_FALSE(r.timed_out) << "not ended within " << limit_ms << " ms: " << r.err;
        return r;
    }
    run_result restore(std::vector<std::string> extra) {
        return restore_from(server_arg(), certs->ca_cert, target(), extra);
    }

    // The options of an in-process restore by UUID; text fields point into
    // this fixture.
    std::string uuid_text, target_text;
    restore_options options(uint32_t threads = 0) {
        uuid_text = newest_uuid();
        target_text = target();
        restore_options o{};
        o.server_host = "127.0.0.1";
        o.server_port = test_server_port(srv);
        o.server_dir = server_dir;
        o.tls_ca_path = certs->ca_cert.c_str();
        o.api_key_ref = api_key;
        o.backup_uuid = uuid_text.c_str();
        o.target_path = target_text.c_str();
        o.threads = threads;
        o.no_progress = 1;
        o.decrypt_key_file = key_path.c_str();
        return o;
    }
    status_code run_in_process(const restore_options &o, restore_result *res, std::string *err) {
        status_code s = 1;
        testing::internal::CaptureStderr();
        within_time_limit([&] { s = restore_run(&o, res, nullptr); });
        *err = testing::internal::GetCapturedStderr();
        return s;
    }

    // The target may hold, block by block, only what the restore wrote (the
    // expected bytes) or zeros (the sizing emptied it; nothing of what was
    // there before, fill_byte, may show); its size is the image's. Returns
    // the number of blocks left unwritten.
    uint64_t blocks_left_unwritten() const {
        std::vector<uint8_t> got = fixture_read(target());
        EXPECT_EQ(got.size(), expected().size());
        if (got.size() != expected().size())
            return 0;
        uint64_t untouched = 0;
        for (uint64_t off = 0; off < got.size(); off += block_size) {
            uint64_t len = std::min<uint64_t>(block_size, got.size() - off);
            bool same = memcmp(got.data() + off, expected().data() + off, len) == 0;
            bool fill = true;
            for (uint64_t i = 0; i < len && fill; i++)
                fill = got[off + i] == 0;
            EXPECT_TRUE(same || fill) << "block " << off / block_size << " holds other bytes";
            untouched += fill && !same;
        }
        return untouched;
    }
};

// Checks that err holds the record of a lost connection to 127.0.0.1:port
// exactly once when lost is set, and before main's closing record, or not at
// all.
void expect_lost_connection(const std::string &err, const std::string &port, bool lost) {
    const std::string record = "ERROR the connection to 127.0.0.1:" + port + " was lost: ";
    size_t at = err.find(record);
    if (!lost) {
        EXPECT_EQ(err.find("was lost"), std::string::npos) << err;
        return;
    }
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(record, at + 1), std::string::npos) << "logged more than once:\n" << err;
    EXPECT_LT(at, err.find("restore failed: ")) << err;
}

// ---- successful restores, black-box ----

struct server_case {
    const char *name;
    std::vector<meta_backup_type> types;
    uint32_t block_size;
    uint64_t size;
    codec_id codec;
    bool mixed_codecs;
    uint8_t encryption;
    bool by_name;
    std::vector<std::string> args;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const server_case &c, std::ostream *os) { *os << c.name; }

const server_case server_cases[] = {
    {"uuid_full_inc_zstd_plain_default_threads", {meta_type_full, meta_type_inc}, 65536,
        3 * 1048576 + 4321, codec_zstd, false, encryption_none, false, {}},
    {"name_full_diff_inc_aes_verify_one_thread", {meta_type_full, meta_type_diff, meta_type_inc},
        4096, 700000, codec_lz4, false, encryption_aes_256_gcm, true,
        {"--verify", "--threads", "1"}},
    {"uuid_full_inc_inc_mixed_chacha_verify", {meta_type_full, meta_type_inc, meta_type_inc}, 65536,
        2500000, codec_zstd, true, encryption_chacha20_poly1305, false, {"--verify"}},
    {"name_full_2m_blocks_plain_one_thread", {meta_type_full, meta_type_diff}, 2097152,
        9 * 1048576 + 777, codec_none, false, encryption_none, true, {"--threads", "1"}},
};

class ServerRestoreCases : public ServerRestore,
                           public ::testing::WithParamInterface<server_case> {};

TEST_P(ServerRestoreCases, RestoresTheNewestImageByteForByte) {
    const server_case &c = GetParam();
    chain_tool_options o;
    o.block_size = c.block_size;
    o.codec = c.codec;
    if (c.mixed_codecs)
        o.codec_for_block = [](uint64_t b) { return codec_id(b % 3); };
    o.encryption = c.encryption;
    ASSERT_NO_FATAL_FAILURE(write_chain(c.types, c.size, o));
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::string> args = c.args;
    if (c.by_name)
        args.insert(args.end(), {"--name", "test"});
    else
        args.insert(args.end(), {"--uuid", newest_uuid()});
    if (c.encryption)
        args.insert(args.end(), {"--decrypt-key-file", key_path});
    run_result r = restore(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
    uint64_t zeros = fixture_zero_blocks(expected(), c.block_size);
    EXPECT_NE(r.err.find(fixture_done_record(blocks(), blocks(), zeros)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("chain: " + std::to_string(c.types.size()) + " backup(s) on the server"),
        std::string::npos)
        << r.err;
    if (c.by_name) {
        EXPECT_NE(r.err.find("restoring newest backup named 'test': " + newest_uuid()),
            std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, ServerRestoreCases, ::testing::ValuesIn(server_cases),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServerRestore, LastBlockStoredLongerThanTheImageIsCutToItsPlace) {
    chain_tool_options o;
    o.pad_last_block = true;
    o.codec = codec_none;
    o.block_size = 65536;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full}, 65536 * 5 + 1000, o));
    ASSERT_NO_FATAL_FAILURE(start());
    run_result r = restore({"--uuid", newest_uuid(), "--verify"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

// ---- the engine in process ----

TEST_F(ServerRestore, KeepsEightRangesInFlightWhileTheServerHoldsItsAnswers) {
    chain_tool_options o;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 3 * 1048576, o));
    // The server answers nothing until eight requests wait: a client with
    // fewer in flight would stall here until the sockets time out.
    test_restore_config rc;
    rc.range_gate = 8;
    ASSERT_NO_FATAL_FAILURE(start(rc));
    restore_options opts = options();
    restore_result res{};
    std::string err;
    ASSERT_EQ(run_in_process(opts, &res, &err), 0) << err;
    EXPECT_EQ(fixture_read(target()), expected());
    EXPECT_EQ(res.total, blocks());
    EXPECT_EQ(res.restored, blocks());
    EXPECT_GT(test_restore_ranges_served(st.get()), 8u);
    EXPECT_EQ(test_restore_max_outstanding(st.get()), 8u);
}

TEST_F(ServerRestore, UuidWinsOverNameAndNoFindIsSent) {
    chain_tool_options o;
    o.block_size = 16384;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_diff}, 500000, o));
    ASSERT_NO_FATAL_FAILURE(start());
    restore_options opts = options(1);
    opts.backup_name = "no-such-name";
    restore_result res{};
    std::string err;
    ASSERT_EQ(run_in_process(opts, &res, &err), 0) << err;
    EXPECT_EQ(fixture_read(target()), expected());
    for (const test_restore_frame &f : test_restore_received(st.get()))
        EXPECT_NE(f.type, tgt_msg_find_parent);
}

TEST_F(ServerRestore, WorkerFailureStopsTheFetchThreadAndKeepsTheCountsSoFar) {
    chain_tool_options o;
    o.encryption = encryption_aes_256_gcm;
    o.block_size = 16384;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 4 * 1048576, o));
    ASSERT_NO_FATAL_FAILURE(start());
    // The last stored block is sealed wrong: the key itself is good, so the
    // restore gets as far as the workers.
    const chain_tool_member &m = members.back();
    const bidx_entry &e = m.entries.back();
    ASSERT_EQ(e.flags & bidx_flag_zero, 0);
    std::vector<uint8_t> data = fixture_read(m.data_path);
    data.at(e.offset + e.stored_len / 2) ^= 0xff;
    fixture_write(m.data_path, data);
    restore_result res{};
    std::string err;
    EXPECT_EQ(run_in_process(options(2), &res, &err), -10);
    EXPECT_NE(
        err.find(
            "AES-256-GCM authentication failed -- wrong --decrypt-key-file, or corrupted data"),
        std::string::npos)
        << err;
    EXPECT_EQ(res.total, blocks());
    EXPECT_LT(res.restored, blocks());
    EXPECT_EQ(res.verify_failures, 0u);
}

// A wrong key is found with one range before the target is opened: an old
// file and a disk keep every byte, and the failure is told once.
TEST_F(ServerRestore, WrongKeyLeavesAnOldFileAsItWas) {
    chain_tool_options o;
    o.encryption = encryption_aes_256_gcm;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 1048576, o));
    ASSERT_NO_FATAL_FAILURE(start());
    uint8_t wrong[32] = {0x55};
    fixture_write_key(key_path, wrong);
    std::vector<uint8_t> old(1500000, fill_byte);
    fixture_write(target(), old);
    loop_device loop(dir.file("keyed.img"), 2 * 1048576);
    for (const std::string &t : loop_device_targets(target(), loop)) {
        SCOPED_TRACE(t);
        run_result r = restore_from(server_arg(), certs->ca_cert, t,
            {"--uuid", newest_uuid(), "--decrypt-key-file", key_path});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("restore failed: decryption failed (wrong key or corrupted data) "
                             "(status=-10)"),
            std::string::npos)
            << r.err;
        std::string record =
            "AES-256-GCM authentication failed -- wrong --decrypt-key-file, or corrupted data";
        EXPECT_NE(r.err.find(record), std::string::npos) << r.err;
        EXPECT_EQ(fixture_count(r.err, "authentication failed"), 1u) << r.err;
    }
    EXPECT_EQ(fixture_read(target()), old);
    if (!loop.dev.empty()) {
        EXPECT_EQ(loop.detach(), std::vector<uint8_t>(2 * 1048576, 0x11));
    }
}

// Fails the engine's thread after its workers (the fetch thread), as a
// system out of threads does.
std::atomic<uint32_t> threads_before_refusal{0};
int refuse_after_workers(pthread_t *id, const pthread_attr_t *attr, void *(*routine)(void *),
    void *arg) {
    if (threads_before_refusal.fetch_sub(1) == 0)
        return EAGAIN;
    return pthread_create(id, attr, routine, arg);
}

// What the server road can refuse before any data moves comes before the
// target changes: an old file keeps its bytes, a new one is not left behind.
TEST_F(ServerRestore, RefusalsKnownBeforeDataMovesLeaveTheTargetAsItWas) {
    chain_tool_options o;
    o.block_size = 32768;
    bool lied = false;
    o.tamper = [&](uint32_t member, bidx_entry &e) {
        // A block of the INC past the fetch limit.
        if (member == 1 && !lied && !(e.flags & bidx_flag_zero)) {
            e.stored_len = 8388545;
            lied = true;
        }
    };
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 1048576, o));
    ASSERT_TRUE(lied);
    // The FULL alone is a good chain, for the row that needs one.
    std::string full_uuid = chain_tool_uuid_text(members[0]);
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint8_t> old(3000000, fill_byte);
    std::string kept = target(), made = dir.file("new.img");
    struct row {
        const char *name;
        std::string uuid;
        bool refuse_fetch_thread;
        const char *record;
        status_code status;
    } rows[] = {
        {"a block too large to fetch", newest_uuid(), false,
            "ERROR block 0 is too large to fetch over the network (8388545 bytes)", status_invalid},
        {"a fetch thread that cannot be started", full_uuid, true,
            "ERROR cannot start the fetch thread: Resource temporarily unavailable",
            status_io_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fixture_write(kept, old);
        for (const std::string &p : {kept, made}) {
            restore_options opts = options(3);
            opts.backup_uuid = r.uuid.c_str();
            opts.target_path = p.c_str();
            threads_before_refusal = r.refuse_fetch_thread ? 3 : UINT32_MAX;
            plat_test_hooks.pthread_create = refuse_after_workers;
            restore_result res{};
            std::string err;
            status_code s = run_in_process(opts, &res, &err);
            plat_test_hooks.pthread_create = pthread_create;
            EXPECT_EQ(s, r.status) << err;
            EXPECT_NE(err.find(r.record), std::string::npos) << err;
            EXPECT_EQ(fixture_count(err, "ERROR "), 1u) << "one record: " << err;
        }
        EXPECT_TRUE(fixture_read(kept) == old) << "the old file changed";
        EXPECT_FALSE(fixture_exists(made)) << "the file the restore made stayed behind";
    }
}

// No input of a restore is its target: the files that the connection and
// the key came from are refused as targets, untouched.
TEST_F(ServerRestore, InputsNamedAsTheTargetAreRefusedUntouched) {
    chain_tool_options o;
    o.encryption = encryption_aes_256_gcm;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full}, 300000, o));
    ASSERT_NO_FATAL_FAILURE(start());
    // The CA certificate is the session's shared one: a copy of it here.
    std::string ca = dir.file("ca.pem");
    fixture_write(ca, fixture_read(certs->ca_cert));
    struct row {
        const char *option;
        std::string path;
    } rows[] = {{"--api-key", api_key_path}, {"--tls-ca", ca}, {"--decrypt-key-file", key_path}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        std::vector<uint8_t> before = fixture_read(r.path);
        run_result res = restore_from(server_arg(), ca, r.path,
            {"--uuid", newest_uuid(), "--decrypt-key-file", key_path});
        EXPECT_EQ(res.exit_code, 1) << res.err;
        EXPECT_NE(res.err.find("ERROR the restore target " + r.path +
                               " is an input of this restore (" + r.option +
                               "); nothing was written"),
            std::string::npos)
            << res.err;
        EXPECT_NE(res.err.find("restore failed: invalid argument or request (status=-3)"),
            std::string::npos)
            << res.err;
        EXPECT_EQ(fixture_read(r.path), before);
    }
}

// A second restore into a target that a first one is writing is refused,
// and the first, held at its first range request until then, finishes with
// its image.
TEST_F(ServerRestore, SecondRestoreIntoATargetBeingWrittenIsRefused) {
    chain_tool_options o;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 1048576, o));
    test_server_config cfg = server_config();
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, released = false, first_done = false;
    test_server_handler range = cfg.handlers.at(tgt_msg_range_request);
    test_server_on(cfg, tgt_msg_range_request,
        [&, range](test_server_session &s, const tgt_frame_header &h, const uint8_t *p) {
            std::unique_lock<std::mutex> lock(m);
            asked = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            lock.unlock();
            return range(s, h, p);
        });
    ASSERT_EQ(test_server_start(cfg, &srv), 0);
    std::string uuid = newest_uuid();
    run_result first;
    std::thread a([&] {
        first = restore({"--uuid", uuid});
        std::lock_guard<std::mutex> lock(m);
        first_done = true;
        cv.notify_all();
    });
    {
        // The first range request comes after the target was opened.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return asked || first_done; });
    }
    run_result second = restore({"--uuid", uuid});
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    a.join();
    test_server_stop(srv);
    srv = nullptr;
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("ERROR the restore target " + target() +
                              " is being written by another program; nothing was written"),
        std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("restore failed: I/O error (status=-1)"), std::string::npos)
        << second.err;
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(fixture_read(target()), expected());
}

TEST_F(ServerRestore, UnknownNameAndBadUuidFailBeforeTheTargetIsTouched) {
    chain_tool_options o;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full}, 300000, o));
    ASSERT_NO_FATAL_FAILURE(start());
    run_result r = restore({"--name", "nobody"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no backup named 'nobody' in 'vault' on the server"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("restore failed: not found (status=-4)"), std::string::npos) << r.err;
    r = restore({"--uuid", "not-a-uuid"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--uuid is not a valid UUID: not-a-uuid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore failed: invalid argument or request (status=-3)"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fixture_exists(target()));
}

// ---- faults of the server ----

struct fault_case {
    const char *name;
    uint16_t request; // the request type the fault answers; 0: close_after_replies
    test_restore_fault fault;
    uint32_t from_nth;
    uint32_t range_gate; // see test_restore_config
    bool in_process;
    status_code status;
    bool lost; // the connection's loss is recorded (once)
    std::vector<const char *> records;
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const fault_case fault_cases[] = {
    {"connection_closed_after_some_replies", 0, test_restore_normal, 0, 0, false, -1, true,
        {"was lost: the peer closed the TLS connection", "restore failed: I/O error (status=-1)"}},
    {"flipped_payload_byte", tgt_msg_range_request, test_restore_flip_byte, 3, 0, false, -7, false,
        {"restore failed: corrupt or inconsistent data (status=-7)"}},
    {"wrong_echo_offset", tgt_msg_range_request, test_restore_echo_offset, 2, 0, true, -8, false,
        {}},
    {"wrong_echo_member", tgt_msg_range_request, test_restore_echo_member, 1, 0, false, -8, false,
        {"restore failed: protocol error (status=-8)"}},
    {"rejected_range", tgt_msg_range_request, test_restore_reject, 4, 0, false, -1, false,
        {"tolvar_target: request refused by the test server",
            "restore failed: I/O error (status=-1)"}},
    // The server closes right after the oversized header; it answers only
    // once all eight requests are in, so no send of the client meets the
    // closed connection first.
    {"oversized_range_frame", tgt_msg_range_request, test_restore_oversize, 1, 8, true, -8, false,
        {}},
    {"rejected_chain", tgt_msg_chain_request, test_restore_reject, 1, 0, false, -4, false,
        {"failed to fetch the backup chain from the server (not found, status=-4)",
            "restore failed: not found (status=-4)"}},
    {"chain_header_flipped", tgt_msg_chain_request, test_restore_flip_byte, 1, 0, true, -7, false,
        {"failed to fetch the backup chain from the server (corrupt or inconsistent data, status=-7)"}},
};

class ServerRestoreFaults : public ServerRestore,
                            public ::testing::WithParamInterface<fault_case> {};

TEST_P(ServerRestoreFaults, EndWithTheStatusItsRecordAndOnlyVouchedBytes) {
    const fault_case &c = GetParam();
    chain_tool_options o;
    o.block_size = 32768;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 2 * 1048576 + 100, o));
    test_restore_config rc;
    rc.range_gate = c.range_gate;
    if (c.request == 0) {
        // One entries message per member: the chain takes 2 x members + 1
        // frames, and the connection ends after three range replies.
        rc.entry_split = {1000000};
        rc.close_after_replies = 2 * uint32_t(members.size()) + 1 + 3;
    }
    ASSERT_NO_FATAL_FAILURE(start(rc));
    if (c.request)
        test_restore_set_fault(st.get(), c.request, c.fault, c.from_nth);
    fixture_write(target(), std::vector<uint8_t>(expected().size(), fill_byte));

    std::string err;
    if (c.in_process) {
        restore_result res{};
        EXPECT_EQ(run_in_process(options(), &res, &err), c.status) << err;
    } else {
        run_result r = restore({"--uuid", newest_uuid()});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        err = r.err;
    }
    for (const char *rec : c.records)
        EXPECT_NE(err.find(rec), std::string::npos) << rec << "\n" << err;
    expect_lost_connection(err, std::to_string(test_server_port(srv)), c.lost);
    if (c.request == tgt_msg_chain_request) {
        // The chain never arrived: the target was not even opened.
        EXPECT_EQ(fixture_read(target()), std::vector<uint8_t>(expected().size(), fill_byte));
    } else if (fixture_read(target()) != std::vector<uint8_t>(expected().size(), fill_byte)) {
        // The blocks of the failed range were never written. (The fetch
        // thread starts before the target is sized: a fault in its first
        // replies may stop the restore before the target changes at all.)
        EXPECT_GT(blocks_left_unwritten(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerRestoreFaults, ::testing::ValuesIn(fault_cases),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a server that stops answering, dies or is stopped ----

// A target that fails while the fetch thread waits for a reply the server
// will never send: the worker's stop must release it.
TEST_F(ServerRestore, TargetFailingWhileTheServerIsSilentEndsTheRestore) {
    // Blocks of 4 MiB, none of them zero, so each is a range of its own and
    // the first failure is the write of the one range answered.
    chain_tool_options o;
    o.block_size = 4194304;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full}, 3 * 4194304, o, 1));
    ASSERT_EQ(fixture_zero_blocks(expected(), o.block_size), 0u);
    test_restore_config rc;
    rc.silent_after_ranges = 1;
    ASSERT_NO_FATAL_FAILURE(start(rc));
    // The test server gives up on a silent connection after 30 s: a restore
    // that ended only through that passes the bound.
    run_result r = restore_from(server_arg(), certs->ca_cert, "/dev/full",
        {"--uuid", newest_uuid(), "--threads", "2"}, 10000);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(
        r.err.find("ERROR cannot write the restore target /dev/full: No space left on device"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("restore failed: I/O error (status=-1)"), std::string::npos) << r.err;
    expect_lost_connection(r.err, "", false);
}

// The test storage server as a program of its own (tolvar_test_server), so
// that a test can kill it or stop it; killed at the end if still running.
struct server_program {
    run_child child;
    std::string ca, port;

    // Starts it over root and waits for its CA and port lines.
    bool start(const std::string &root, const std::string &api_key_file,
        std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", root, "--api-key-file", api_key_file};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program_start(TOLVAR_BUILD_DIR "/tolvar_test_server", args, &child) &&
               run_program_line(&child, "ca ", &ca, program_limit_ms) &&
               run_program_line(&child, "port ", &port, program_limit_ms);
    }
    std::string server() const { return "127.0.0.1:" + port; }
    // Ends it with sig and returns what it wrote.
    run_result end(int sig) {
        run_result r;
        if (child.pid > 0)
            kill(child.pid, sig);
        run_program_finish(&child, &r, program_limit_ms);
        return r;
    }
    ~server_program() { end(SIGKILL); }
};

TEST_F(ServerRestore, ServerKilledMidRestoreIsALostConnection) {
    chain_tool_options o;
    o.block_size = 32768;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 2 * 1048576, o));
    server_program server;
    ASSERT_TRUE(server.start(root, api_key_path, {"--silent-after-ranges", "2"}))
        << server.child.err;
    run_result r;
    std::thread restoring([&] {
        r = restore_from(server.server(), server.ca, target(), {"--uuid", newest_uuid()});
    });
    // Once it has fallen silent the restore is half done, and stays so.
    std::string rest;
    bool silent = run_program_line(&server.child, "silent", &rest, program_limit_ms);
    server.end(SIGKILL);
    restoring.join();
    ASSERT_TRUE(silent) << server.child.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("restore failed: I/O error (status=-1)"), std::string::npos) << r.err;
    expect_lost_connection(r.err, server.port, true);
}

// The server is stopped and continued while its session waits in a read
// for the first range request: the session carries on and the restore
// finishes. The restore is held at its key file, a FIFO, whose key it has
// read when the FIFO is empty, and it waits there for the FIFO's end; the
// chain came before the key.
TEST_F(ServerRestore, ServerStoppedAndContinuedMidRestoreCarriesOn) {
    chain_tool_options o;
    o.encryption = encryption_aes_256_gcm;
    o.block_size = 32768;
    ASSERT_NO_FATAL_FAILURE(write_chain({meta_type_full, meta_type_inc}, 2 * 1048576, o));
    std::string fifo = dir.file("key.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int key_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(key_fd, 0);
    std::vector<uint8_t> key = fixture_read(key_path);
    ASSERT_EQ(write(key_fd, key.data(), key.size()), ssize_t(key.size()));
    server_program server;
    ASSERT_TRUE(server.start(root, api_key_path)) << server.child.err;

    std::atomic<bool> done{false};
    run_result r;
    std::thread restoring([&] {
        r = restore_from(server.server(), server.ca, target(),
            {"--uuid", newest_uuid(), "--decrypt-key-file", fifo});
        done = true;
    });
    bool held = false;
    for (int waited_ms = 0; !held && !done && waited_ms < program_limit_ms; waited_ms++) {
        int left = 0;
        held = ioctl(key_fd, FIONREAD, &left) == 0 && left == 0;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (held) {
        int st = 0;
        kill(server.child.pid, SIGSTOP);
        waitpid(server.child.pid, &st, WUNTRACED);
        EXPECT_TRUE(WIFSTOPPED(st));
        kill(server.child.pid, SIGCONT);
    }
    close(key_fd);
    restoring.join();
    ASSERT_TRUE(held) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fixture_read(target()), expected());
    run_result s = server.end(SIGTERM);
    EXPECT_EQ(s.exit_code, 0) << s.err;
}

} // namespace

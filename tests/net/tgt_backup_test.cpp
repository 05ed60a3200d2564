// The backup-side requests against the test storage server over TLS: the
// payloads byte by byte as the server received them, every reply check with
// its status and log line, and the acknowledgement window.
//
// Time limits: the server's sockets time out after 30 s and every client
// socket here after client_timeout_s, so a request that waits for a reply
// that never comes fails instead of hanging.
#include "net/tgt_backup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_backup.h"

namespace {

// Given to the server's configuration and to the connecting client alike, so that the two agree.
const char api_key[] = "backup-side-test-key";
constexpr int client_timeout_s = 20;
// Sent by the server in its rejections and expected again in the log lines, so both sides must use
// this one constant.
const char reject_text[] = "backup refused by the test server";

// A running server with the backup handlers and one open TLS connection to
// it; closes and stops on destruction.
struct backup_link {
    test_server *srv = nullptr;
    // Filled by test_backup_install. Tests read the received frames from it and set faults through
    // it while the server runs.
    std::shared_ptr<test_backup_state> st;
    tgt_conn conn;

    // The connection is closed before the server is stopped. The members are destroyed after this
    // body, so this reference to st lasts until the server has been stopped.
    ~backup_link() {
        tls_conn_close(&conn);
        test_server_stop(srv);
    }
    // Returned by value, so a result taken earlier does not change when further requests are sent.
    std::vector<test_backup_frame> received() const { return test_backup_received(st.get()); }
    // The payload of the only frame received so far.
    std::vector<uint8_t> only_payload() const {
        // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. With no frame the caller gets an empty vector and must check its size
        // before indexing; with several it gets the first.
        auto got = received();
        EXPECT_EQ(1u, got.size());
        return got.empty() ? std::vector<uint8_t>() : got[0].payload;
    }
};

// Returns null on failure, so callers must check with ASSERT_TRUE before using the link. Each call
// starts a new server, which means that frames, counters and faults do not carry over between
// table rows.
std::unique_ptr<backup_link> open_link(uint32_t capabilities = 0,
    const test_backup_config &bcfg = {}) {
    // Without this, a write to a connection that is already closed could end the whole test
    // process by a signal instead of returning an error.
    test_ignore_sigpipe();
    const test_certs *c = test_certs_get();
    if (!c) {
        ADD_FAILURE() << "no test certificates";
        return nullptr;
    }
    auto l = std::make_unique<backup_link>();
    test_server_config cfg;
    cfg.cert_file = c->server_cert;
    cfg.key_file = c->server_key;
    cfg.api_key = api_key;
    cfg.capabilities = capabilities;
    // Must come before the start, because it puts the backup handlers into the configuration the
    // server is started with.
    l->st = test_backup_install(cfg, bcfg);
    // On failure the early return destroys l, and its destructor closes and stops whatever was set
    // up.
    if (!test_server_start_and_connect(cfg, c->ca_cert.c_str(), api_key, client_timeout_s, &l->srv,
            &l->conn))
        return nullptr;
    return l;
}

// The fields hold distinct byte patterns, so a swapped byte order or two mixed-up fields change
// the result. The seed varies raw_len and the hash: seed 7 gives raw_len 0xC1C2C3C3 and hash bytes
// 7 to 38.
bidx_entry make_entry(uint64_t block, uint8_t seed) {
    bidx_entry e;
    e.block_id = block;
    e.offset = 0xA1A2A3A4A5A6A7A8ULL;
    e.stored_len = 0xB1B2B3B4;
    e.raw_len = 0xC1C2C3C4u ^ seed;
    e.codec = codec_lz4;
    e.flags = bidx_flag_zero;
    for (int i = 0; i < 32; i++)
        e.sha256[i] = (uint8_t)(seed + i);
    return e;
}

// The three UUIDs start at 0x10, 0x30 and 0x50 and do not share a byte value, so a payload with
// two of them exchanged fails the comparison.
std::unique_ptr<meta_header> make_header() {
    auto h = std::make_unique<meta_header>();
    // Zeroing first leaves the retention empty and terminated, and gives a defined value to the
    // fields not set below.
    memset(h.get(), 0, sizeof *h);
    for (int i = 0; i < 16; i++) {
        h->backup_uuid.b[i] = (uint8_t)(0x10 + i);
        h->parent_uuid.b[i] = (uint8_t)(0x30 + i);
        h->full_uuid.b[i] = (uint8_t)(0x50 + i);
    }
    h->backup_type = meta_type_inc;
    h->block_size = 0x00200000;
    h->source_size = 0x0102030405060708ULL;
    h->encryption_type = 2;
    return h;
}

// Consecutive bytes from the seed on: 0x70 gives 0x70 to 0x7F.
uuid_bytes make_uuid(uint8_t seed) {
    uuid_bytes u;
    for (int i = 0; i < 16; i++)
        u.b[i] = (uint8_t)(seed + i);
    return u;
}

// The length is bounded by the field size because a completely filled field has no terminating
// zero. It does not check p itself: off + size must lie within the payload, which text_field makes
// sure of first.
std::string text_at(const std::vector<uint8_t> &p, size_t off, size_t size) {
    return std::string((const char *)p.data() + off, strnlen((const char *)p.data() + off, size));
}

// True when p[off, off + size) holds exactly text followed by zeros.
::testing::AssertionResult text_field(const std::vector<uint8_t> &p, size_t off, size_t size,
    const std::string &text) {
    // Has to come first, since text_at and the loop below read the bytes without a check of their
    // own.
    if (p.size() < off + size)
        return ::testing::AssertionFailure() << "payload too short for the field at " << off;
    if (text_at(p, off, size) != text)
        return ::testing::AssertionFailure()
            << "field at " << off << " holds '" << text_at(p, off, size) << "'";
    // Catches leftover memory sent behind a short text. When the text fills the field the loop
    // does not run.
    for (size_t i = off + text.size(); i < off + size; i++)
        if (p[i] != 0)
            return ::testing::AssertionFailure() << "byte " << i << " behind the text is not zero";
    return ::testing::AssertionSuccess();
}

// A payload that is too short counts as different. With n of 0 memcmp is skipped, because the data
// pointer of an empty vector may be null.
bool bytes_equal(const std::vector<uint8_t> &p, size_t off, const void *want, size_t n) {
    return p.size() >= off + n && (n == 0 || memcmp(p.data() + off, want, n) == 0);
}

// Returns what fn writes to stderr, where the log lines go. The test library allows one stderr
// capture at a time, so calls must not be nested.
std::string capture(const std::function<void()> &fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// ---- Payload layouts ----

TEST(TgtBeginBackup, PayloadByRetentionCapability) {
    const std::string retention32 = "keep-for-ninety-days-then-prune!"; // exactly 32 characters
    struct row {
        const char *name;
        uint32_t capabilities;
        // At most 64 characters, because it is copied into the header without a length check.
        std::string retention; // written into the header's 64-byte field
        uint32_t size;
        std::string warned; // retention text expected in the WARN line; empty: no warning
    };
    // 382 bytes are three UUIDs (48), type (1), block size (4), source size (8), description
    // (256), directory (64) and encryption type (1); the retention adds 64 and makes 446. The
    // first row's retention has 41 characters, of which the warning shows the first 32.
    const row rows[] = {
        {"without the flag a retention is dropped with a warning", 0, retention32 + "-and-more",
            382, retention32},
        {"without the flag and without a retention no warning", 0, "", 382, ""},
        {"with the flag all 64 retention bytes go out", tgt_cap_retention, std::string(64, 'R'),
            446, ""},
        {"with the flag an empty retention still goes out", tgt_cap_retention, "", 446, ""},
    };
    // Directory and description are both longer than their fields, so the checks below also cover
    // the cutting.
    const std::string directory(100, 'd');
    const std::string description(300, 'x');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto l = open_link(r.capabilities);
        ASSERT_TRUE(l);
        auto h = make_header();
        // The header was zeroed, so a shorter retention ends in zeros. The one of 64 characters
        // fills the field and has no terminator.
        memcpy(h->retention, r.retention.data(), r.retention.size());
        // 1 is not a status expected here, so a result that was never assigned fails the check.
        status_code rc = 1;
        std::string err = capture([&] {
            rc = tgt_begin_backup(&l->conn, directory.c_str(), h.get(), description.c_str());
        });
        EXPECT_EQ(0, rc);
        std::vector<uint8_t> p = l->only_payload();
        // Fatal, because the reads below index into the payload at fixed offsets.
        ASSERT_EQ(r.size, p.size());
        EXPECT_TRUE(bytes_equal(p, 0, h->backup_uuid.b, 16));
        EXPECT_TRUE(bytes_equal(p, 16, h->parent_uuid.b, 16));
        EXPECT_TRUE(bytes_equal(p, 32, h->full_uuid.b, 16));
        EXPECT_EQ(meta_type_inc, p[48]);
        EXPECT_EQ(0x00200000u, wire_get_le32(&p[49]));
        EXPECT_EQ(0x0102030405060708ULL, wire_get_le64(&p[53]));
        // 255 of the 300 characters arrive and the last byte of the field stays zero; the
        // directory is cut from 100 to 63 in the same way.
        EXPECT_TRUE(text_field(p, 61, 256, description.substr(0, 255)));
        EXPECT_TRUE(text_field(p, 317, 64, directory.substr(0, 63)));
        EXPECT_EQ(2, p[381]);
        if (r.size == 446) {
            EXPECT_TRUE(bytes_equal(p, 382, h->retention, 64));
        }
        if (r.warned.empty()) {
            EXPECT_EQ(std::string::npos, err.find("WARN")) << err;
        } else {
            EXPECT_NE(std::string::npos,
                err.find(
                    "WARN  the target does not support a retention: this backup is kept there for "
                    "good (retention '" +
                    r.warned + "' ignored)\n"))
                << err;
        }
    }
}

// A block payload is a 50-byte head followed by the data: block number (8), data length (4), raw
// length (4), codec (1), flags (1) and hash (32). The last two rows lie on either side of the
// payload limit, and the larger one must fail before anything is written.
TEST(TgtSendBlock, PayloadCarriesEntryAndData) {
    struct row {
        const char *name;
        uint32_t data_length;
        status_code want;
    };
    const row rows[] = {
        {"empty block", 0, 0},
        {"small block", 1000, 0},
        {"largest block fills 8 MiB", wire_max_payload - 50, 0},
        {"one byte more is refused unsent", wire_max_payload - 49, -3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto l = open_link();
        ASSERT_TRUE(l);
        bidx_entry e = make_entry(0x0F0E0D0C0B0A0908ULL, 7);
        std::vector<uint8_t> data(r.data_length);
        // The pattern runs through all 256 byte values before it repeats, so data shifted by a few
        // bytes is noticed.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 31 + 5);
        uint32_t in_flight = 0;
        // With a window of 1 the call reads the acknowledgement before it returns, which brings
        // in_flight back to 0. A refused block was never counted, so there it stays 0.
        EXPECT_EQ(r.want, tgt_send_block(&l->conn, &e, r.data_length ? data.data() : nullptr,
                              r.data_length, &in_flight, 1));
        EXPECT_EQ(0u, in_flight);
        if (r.want != 0) {
            EXPECT_EQ(0u, l->conn.uploads_sent);
            // Nothing went out: the stream is still in step.
            EXPECT_EQ(0, tgt_end_backup(&l->conn, nullptr, nullptr));
            EXPECT_EQ(tgt_msg_end_backup, l->received().at(0).type);
            continue;
        }
        EXPECT_EQ(1u, l->conn.uploads_sent);
        std::vector<uint8_t> p = l->only_payload();
        ASSERT_EQ(50u + r.data_length, p.size());
        EXPECT_EQ(e.block_id, wire_get_le64(&p[0]));
        // Bytes 8 to 11 carry the length argument, not the entry's stored_len. That field and the
        // entry's offset are not part of the payload.
        EXPECT_EQ(r.data_length, wire_get_le32(&p[8]));
        EXPECT_EQ(e.raw_len, wire_get_le32(&p[12]));
        EXPECT_EQ(codec_lz4, p[16]);
        EXPECT_EQ(bidx_flag_zero, p[17]);
        EXPECT_TRUE(bytes_equal(p, 18, e.sha256, 32));
        EXPECT_TRUE(bytes_equal(p, 50, data.data(), data.size()));
    }
}

TEST(TgtSendBlockList, CountLimitsAndPayload) {
    struct row {
        uint32_t count;
        status_code want;
    };
    // Counts from 1 to 100000 are accepted; the rows test both ends and the first value beyond
    // each.
    const row rows[] = {{0, -3}, {100001, -3}, {1, 0}, {100000, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.count);
        auto l = open_link();
        ASSERT_TRUE(l);
        // At least one element, so that count 0 comes with a usable pointer and is refused for the
        // count alone.
        std::vector<uint64_t> values(std::max<uint32_t>(r.count, 1));
        // The top bit is set in each value, and the low five bytes change with the index: i = 2
        // gives 0x8000000202020202. Lost high bits, wrong byte order and exchanged positions all
        // show.
        for (size_t i = 0; i < values.size(); i++)
            values[i] = 0x8000000000000000ULL | (i * 0x0101010101ULL);
        uint32_t in_flight = 0;
        EXPECT_EQ(r.want, tgt_send_block_list(&l->conn, values.data(), r.count, &in_flight, 1));
        if (r.want != 0) {
            EXPECT_EQ(0u, l->conn.uploads_sent);
            EXPECT_EQ(0, tgt_end_backup(&l->conn, nullptr, nullptr));
            EXPECT_EQ(tgt_msg_end_backup, l->received().at(0).type) << "the refused list was sent";
            continue;
        }
        EXPECT_EQ(1u, l->conn.uploads_sent);
        EXPECT_EQ(1u, l->conn.highest_ack);
        std::vector<uint8_t> p = l->only_payload();
        // A 4-byte count and 8 bytes per value: 100000 values make 800004 bytes.
        ASSERT_EQ(4u + 8u * r.count, p.size());
        EXPECT_EQ(r.count, wire_get_le32(&p[0]));
        // A plain comparison that stops at the first difference, so a shifted list does not print
        // up to 100000 failures.
        for (uint32_t i = 0; i < r.count; i++)
            if (wire_get_le64(&p[4 + 8 * (size_t)i]) != values[i])
                FAIL() << "value " << i << " differs";
    }
}

// A reply of 37 bytes is the shortest one accepted, as the reply checks further down refuse 36. In
// a longer reply, what lies beyond the record is ignored.
TEST(TgtResumeQuery, PayloadAndReplyRecord) {
    struct row {
        const char *name;
        bool with_uuid;
        size_t reply_size;
    };
    const row rows[] = {
        {"with a UUID, 37-byte reply", true, 37},
        {"without a UUID the field is zero, longer reply", false, 512},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_backup_config bcfg;
        for (size_t i = 0; i < r.reply_size; i++)
            bcfg.resume_info.push_back((uint8_t)(0xC0 ^ i));
        auto l = open_link(0, bcfg);
        ASSERT_TRUE(l);
        uuid_bytes u = make_uuid(0x70);
        tgt_resume_info info;
        // The directory has 64 characters for a field of 64 bytes. It must be cut to 63 to keep
        // its terminating zero.
        ASSERT_EQ(0, tgt_resume_query(&l->conn, std::string(64, 'D').c_str(), "nightly",
                         meta_type_diff, r.with_uuid ? &u : nullptr, &info));
        EXPECT_EQ(0, memcmp(info.bytes, bcfg.resume_info.data(), sizeof info.bytes));
        std::vector<uint8_t> p = l->only_payload();
        // Directory (64), name (64), backup type (1) and UUID (16).
        ASSERT_EQ(145u, p.size());
        EXPECT_TRUE(text_field(p, 0, 64, std::string(63, 'D')));
        EXPECT_TRUE(text_field(p, 64, 64, "nightly"));
        EXPECT_EQ(meta_type_diff, p[128]);
        uuid_bytes zero = {};
        EXPECT_TRUE(bytes_equal(p, 129, r.with_uuid ? u.b : zero.b, 16));
    }
}

// Resume and the UUID command send the same 80-byte directory-and-UUID layout.
void expect_dir_uuid_payload(const std::vector<uint8_t> &p, const std::string &dir,
    const uuid_bytes &u) {
    ASSERT_EQ(80u, p.size());
    EXPECT_TRUE(text_field(p, 0, 64, dir));
    EXPECT_TRUE(bytes_equal(p, 64, u.b, 16));
}

// The directory is sent as given, with its slash, and the UUID starts right behind the 64-byte
// field.
TEST(TgtSendUuidCommand, PayloadAndAnswer) {
    auto l = open_link();
    ASSERT_TRUE(l);
    uuid_bytes u = make_uuid(0x90);
    EXPECT_EQ(0, tgt_send_uuid_command(&l->conn, "vault/host-a", &u));
    expect_dir_uuid_payload(l->only_payload(), "vault/host-a", u);
}

// Both values come from the reply, of which 48 bytes are needed and more are allowed. Either
// caller choice, with or without out pointers, must succeed, and the request itself has no
// payload.
TEST(TgtEndBackup, HandsOutBothValues) {
    struct row {
        const char *name;
        uint32_t reply_size;
        bool want_values;
    };
    const row rows[] = {
        {"48-byte reply", 48, true},
        {"512-byte reply", 512, true},
        {"48-byte reply without out values", 48, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_backup_config bcfg;
        bcfg.end_reply_size = r.reply_size;
        // The two values differ in all their bytes, so exchanging them or reading one in the wrong
        // byte order fails.
        bcfg.end_first = 0x8877665544332211ULL;
        bcfg.end_second = 0x0123456789ABCDEFULL;
        auto l = open_link(0, bcfg);
        ASSERT_TRUE(l);
        uint64_t first = 0, second = 0;
        ASSERT_EQ(0, tgt_end_backup(&l->conn, r.want_values ? &first : nullptr,
                         r.want_values ? &second : nullptr));
        if (r.want_values) {
            EXPECT_EQ(bcfg.end_first, first);
            EXPECT_EQ(bcfg.end_second, second);
        }
        EXPECT_TRUE(l->only_payload().empty());
    }
}

TEST(TgtResume, JoinsEntriesAndResetsCounters) {
    struct row {
        const char *name;
        size_t entries;
        // Number of entries in each message, adding up to the total: {2, 0, 1, 2} sends five
        // entries in four messages. Left empty, the entries go out in one message.
        std::vector<uint32_t> split;
    };
    const row rows[] = {
        {"no entries: the end follows the head", 0, {}},
        {"entries over several messages, one of them empty", 5, {2, 0, 1, 2}},
        {"all entries in one message", 3, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_backup_config bcfg;
        // Block numbers rise from 100, so the comparison of the joined array also checks the
        // order.
        for (size_t i = 0; i < r.entries; i++)
            bcfg.resume_entries.push_back(make_entry(100 + i, (uint8_t)i));
        bcfg.resume_split = r.split;
        bcfg.resume_head_value = 0xFEDCBA9876543210ULL;
        auto l = open_link(0, bcfg);
        ASSERT_TRUE(l);
        // Leave non-zero counters behind for the resume to reset.
        bidx_entry e = make_entry(1, 1);
        uint32_t in_flight = 0;
        // Window 1 makes the call read its acknowledgement, so both counters stand at 1 before the
        // resume.
        ASSERT_EQ(0, tgt_send_block(&l->conn, &e, nullptr, 0, &in_flight, 1));
        ASSERT_EQ(1u, l->conn.uploads_sent);
        ASSERT_EQ(1u, l->conn.highest_ack);

        uuid_bytes u = make_uuid(0x20);
        bidx_entry *got = nullptr;
        // Starts at 99 so that a count of 0 in the row without entries must have been written by
        // the call.
        uint64_t count = 99, head = 0;
        ASSERT_EQ(0, tgt_resume(&l->conn, "vault", &u, &got, &count, &head));
        EXPECT_EQ(r.entries, count);
        EXPECT_EQ(bcfg.resume_head_value, head);
        if (r.entries == 0) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            // One comparison over the whole array: the entries of all messages must lie side by
            // side, without a gap where a message was empty.
            EXPECT_EQ(0, memcmp(got, bcfg.resume_entries.data(), r.entries * sizeof(bidx_entry)));
        }
        // The array belongs to the caller and is released with free, which accepts the null
        // pointer of the row without entries.
        free(got);
        EXPECT_EQ(0u, l->conn.uploads_sent);
        EXPECT_EQ(0u, l->conn.highest_ack);
        auto frames = l->received();
        // The block sent first is frame 0, so the resume is frame 1 and only_payload cannot be
        // used here.
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(tgt_msg_resume, frames[1].type);
        expect_dir_uuid_payload(frames[1].payload, "vault", u);
    }
}

// Null for the head value must not disturb the entries and their count, which are still handed
// out.
TEST(TgtResume, HeadValueIsOptional) {
    test_backup_config bcfg;
    bcfg.resume_entries.push_back(make_entry(5, 5));
    auto l = open_link(0, bcfg);
    ASSERT_TRUE(l);
    uuid_bytes u = make_uuid(0x20);
    bidx_entry *got = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(0, tgt_resume(&l->conn, "vault", &u, &got, &count, nullptr));
    EXPECT_EQ(1u, count);
    free(got);
}

// ---- Reply checks ----

enum request_kind { req_begin, req_block, req_list, req_end, req_query, req_resume, req_uuid };

// Indexed by request_kind, so the order here must match the enum. A new kind needs an entry at the
// same position, or faults would be set for the wrong message.
const uint16_t request_type[] = {tgt_msg_begin_backup, tgt_msg_block, tgt_msg_block_list,
    tgt_msg_end_backup, tgt_msg_resume_query, tgt_msg_resume, tgt_msg_uuid_command};

// Runs one request of the given kind and checks that a failure left its
// outputs as the contract says.
status_code run_request(request_kind kind, tgt_conn *conn) {
    uuid_bytes u = make_uuid(1);
    uint32_t in_flight = 0;
    status_code rc = 1;
    switch (kind) {
    case req_begin: {
        auto h = make_header();
        return tgt_begin_backup(conn, "vault", h.get(), "a backup");
    }
    case req_block: {
        bidx_entry e = make_entry(3, 3);
        rc = tgt_send_block(conn, &e, "abc", 3, &in_flight, 1);
        // The block is sent before its acknowledgement is read. When that read fails, the upload
        // is not taken off the counter and 1 remains.
        EXPECT_EQ(rc == 0 ? 0u : 1u, in_flight) << "the counter keeps what is still outstanding";
        return rc;
    }
    case req_list: {
        uint64_t v = 42;
        rc = tgt_send_block_list(conn, &v, 1, &in_flight, 1);
        EXPECT_EQ(rc == 0 ? 0u : 1u, in_flight);
        return rc;
    }
    case req_end: {
        // Unequal start values that must survive a failure. tgt_resume below follows the opposite
        // rule and clears its outputs.
        uint64_t first = 7, second = 8;
        rc = tgt_end_backup(conn, &first, &second);
        if (rc != 0) {
            EXPECT_TRUE(first == 7 && second == 8) << "out values written on failure";
        }
        return rc;
    }
    case req_query: {
        tgt_resume_info info;
        // The fill lets a failing call that touches the record be noticed by its first byte.
        memset(&info, 0xAB, sizeof info);
        rc = tgt_resume_query(conn, "vault", "name", meta_type_full, &u, &info);
        if (rc != 0) {
            EXPECT_EQ(0xAB, info.bytes[0]) << "info written on failure";
        }
        return rc;
    }
    case req_resume: {
        bidx_entry sentinel;
        // Starting at a local object instead of null shows that a failing call really sets the
        // pointer to null.
        bidx_entry *got = &sentinel;
        uint64_t count = 9, head = 9;
        rc = tgt_resume(conn, "vault", &u, &got, &count, &head);
        if (rc != 0) {
            EXPECT_TRUE(got == nullptr && count == 0 && head == 0)
                << "outputs not none and 0 after a failure";
        }
        // If the call left the pointer untouched it still names the local object, which must not
        // be passed to free.
        if (got != &sentinel)
            free(got);
        return rc;
    }
    case req_uuid:
        return tgt_send_uuid_command(conn, "vault", &u);
    }
    return rc;
}

// For each row a new link is opened, one fault is set for the message type of the request, and the
// request is run with stderr captured. Status and log are then checked together, while run_request
// checks the outputs.
TEST(TgtBackupReplies, EveryCheckGivesItsStatusAndLogLine) {
    struct row {
        const char *name;
        request_kind kind;
        test_backup_fault fault;
        status_code want;
        std::string logged; // expected ERROR text; empty: no ERROR line at all
    };
    const std::string with_text = std::string(": ") + reject_text;
    const std::string no_text = " rejected the request (no message sent)";
    // Upload acknowledgements use this wording of their own instead of naming the request, and a
    // rejection of an upload without text is not logged at all.
    const std::string backup_rejected = std::string("tolvar_target rejected the backup: ") +
                                        reject_text;
    // Replies of another type or too short give -8 and replies over the size limit -3. A rejection
    // gives -1, but -4 for a resume; the UUID command treats it like any other unexpected type,
    // with -8 and no log line. An acknowledgement without a value is accepted, unlike a short
    // reply to the other requests tested here.
    const row rows[] = {
        {"begin accepted", req_begin, test_backup_normal, 0, ""},
        {"begin rejected with text", req_begin, test_backup_reject, -1,
            "tolvar_target (begin backup)" + with_text},
        {"begin rejected without text", req_begin, test_backup_reject_silent, -1,
            "tolvar_target (begin backup)" + no_text},
        {"begin other type", req_begin, test_backup_wrong_type, -8, ""},
        {"begin reply over 512 bytes", req_begin, test_backup_oversize, -3, ""},

        {"ack rejected with text", req_block, test_backup_reject, -1, backup_rejected},
        {"ack rejected without text", req_block, test_backup_reject_silent, -1, ""},
        {"ack of other type", req_block, test_backup_wrong_type, -8, ""},
        {"ack over 276 bytes", req_block, test_backup_oversize, -3, ""},
        {"ack without value", req_block, test_backup_short, 0, ""},
        {"value list rejected", req_list, test_backup_reject, -1, backup_rejected},
        {"value list answered by other type", req_list, test_backup_wrong_type, -8, ""},

        {"end accepted", req_end, test_backup_normal, 0, ""},
        {"end rejected with text", req_end, test_backup_reject, -1,
            "tolvar_target (end backup)" + with_text},
        {"end rejected without text", req_end, test_backup_reject_silent, -1,
            "tolvar_target (end backup)" + no_text},
        {"end reply of 47 bytes", req_end, test_backup_short, -8, ""},
        {"end other type", req_end, test_backup_wrong_type, -8, ""},

        {"query rejected with text", req_query, test_backup_reject, -1,
            "tolvar_target (resume query)" + with_text},
        {"query rejected without text", req_query, test_backup_reject_silent, -1,
            "tolvar_target (resume query)" + no_text},
        {"query reply of 36 bytes", req_query, test_backup_short, -8, ""},
        {"query other type", req_query, test_backup_wrong_type, -8, ""},
        {"query reply over 512 bytes", req_query, test_backup_oversize, -3, ""},

        {"resume rejected with text", req_resume, test_backup_reject, -4,
            "tolvar_target (resume)" + with_text},
        {"resume rejected without text", req_resume, test_backup_reject_silent, -4,
            "tolvar_target (resume)" + no_text},
        {"resume head of other type", req_resume, test_backup_wrong_type, -8, ""},
        {"resume head of 15 bytes", req_resume, test_backup_short, -8, ""},
        {"resume count over 0x80000000", req_resume, test_backup_count_over, -8, ""},
        {"resume entries beyond the count", req_resume, test_backup_extra_entry, -8, ""},
        {"resume entries not a multiple of 58", req_resume, test_backup_ragged_entries, -8, ""},
        {"resume entries of other type", req_resume, test_backup_entries_wrong_type, -8, ""},
        {"resume empty entries after the count", req_resume, test_backup_late_entries, -8, ""},
        {"resume without its end", req_resume, test_backup_no_end, -8, ""},

        {"uuid command answered", req_uuid, test_backup_normal, 0, ""},
        {"uuid command rejected", req_uuid, test_backup_reject, -8, ""},
        {"uuid command other type", req_uuid, test_backup_wrong_type, -8, ""},
        {"uuid command reply over 512 bytes", req_uuid, test_backup_oversize, -3, ""},
    };
    test_backup_config bcfg;
    bcfg.reject_text = reject_text;
    // Two entries give the resume faults something to miscount, cut or follow with more. The other
    // requests do not use them.
    bcfg.resume_entries = {make_entry(1, 1), make_entry(2, 2)};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto l = open_link(0, bcfg);
        ASSERT_TRUE(l);
        // Has to be set before the request runs. It applies to this message type, so the
        // connection set up by open_link is not affected.
        test_backup_set_fault(l->st.get(), request_type[r.kind], r.fault);
        status_code rc = 1;
        std::string err = capture([&] { rc = run_request(r.kind, &l->conn); });
        EXPECT_EQ(r.want, rc);
        // Where no error is expected, lines of other levels may still appear. Where one is
        // expected, the newline in the search text makes sure that nothing follows it on its line.
        if (r.logged.empty())
            EXPECT_EQ(std::string::npos, err.find("ERROR")) << err;
        else
            EXPECT_NE(std::string::npos, err.find("ERROR " + r.logged + "\n")) << err;
    }
}

// The count must be rejected before any further message is read. With no entries configured, the
// server sends the head and then the end, so the end has to be the next frame on the connection.
TEST(TgtResume, CountOverLimitIsRefusedAtTheHead) {
    test_backup_config bcfg;
    auto l = open_link(0, bcfg);
    ASSERT_TRUE(l);
    test_backup_set_fault(l->st.get(), tgt_msg_resume, test_backup_count_over);
    uuid_bytes u = make_uuid(3);
    bidx_entry *got = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(-8, tgt_resume(&l->conn, "vault", &u, &got, &count, nullptr));
    // The end the server sent behind the head is still unread.
    tgt_frame_header h;
    uint8_t buf[64];
    // If the resume had already read the end, there would be nothing left to receive and this call
    // would fail.
    ASSERT_EQ(0, wire_recv(&l->conn, &h, buf, sizeof buf));
    EXPECT_EQ(tgt_msg_resume_end, h.type);
}

// With the base at the top bit, a signed comparison would see each acknowledgement as negative and
// below the initial 0, and would never raise the value. A stale or missing value must leave the
// largest one in place.
TEST(TgtWaitAck, KeepsTheLargestValueUnsigned) {
    struct step {
        test_backup_fault fault;
        uint64_t highest; // above ack_base
    };
    // Every answered upload counts, so the fourth normal ack carries base + 5.
    const step steps[] = {
        {test_backup_normal, 1},
        {test_backup_normal, 2},
        {test_backup_ack_stale, 2},
        {test_backup_short, 2},
        {test_backup_normal, 5},
    };
    test_backup_config bcfg;
    bcfg.ack_base = 0x8000000000000000ULL;
    auto l = open_link(0, bcfg);
    ASSERT_TRUE(l);
    bidx_entry e = make_entry(1, 1);
    uint32_t in_flight = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(s.highest);
        // Set anew in each step, replacing the fault of the step before. Window 1 makes each send
        // read its own acknowledgement, so the step's effect is visible at once.
        test_backup_set_fault(l->st.get(), tgt_msg_block, s.fault);
        ASSERT_EQ(0, tgt_send_block(&l->conn, &e, nullptr, 0, &in_flight, 1));
        EXPECT_EQ(bcfg.ack_base + s.highest, l->conn.highest_ack);
    }
}

// ---- The acknowledgement window ----

// Acknowledgements read so far: the server numbers them 1, 2, ... in order.
uint64_t acks_read(const tgt_conn &c) { return c.highest_ack; }

// After an upload, acknowledgements are read until fewer than the window are outstanding. With
// window 4 the first three calls read nothing; the fourth brings the counter to 4, reads one and
// returns with 3. Counting by highest_ack works because the default base is 0 and no fault is set.
TEST(TgtUploadWindow, ReadsAcknowledgementsOnlyAtTheWindow) {
    struct row {
        const char *name;
        uint32_t window;
        std::string ops;                 // 'b' block upload, 'l' value list
        // This list and the next need one element per character of ops.
        std::vector<uint32_t> in_flight; // after each op
        std::vector<uint64_t> acks;      // read after each op
    };
    const row rows[] = {
        {"window 0 acts as 1", 0, "bbl", {0, 0, 0}, {1, 2, 3}},
        {"window 1 waits for every upload", 1, "lb", {0, 0}, {1, 2}},
        {"window 2", 2, "bbb", {1, 1, 1}, {0, 1, 2}},
        {"window 4: three return unread, then one read each", 4, "bbbbb", {1, 2, 3, 3, 3},
            {0, 0, 0, 1, 2}},
        {"window 4 with value lists among the blocks", 4, "blbl", {1, 2, 3, 3}, {0, 0, 0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto l = open_link();
        ASSERT_TRUE(l);
        uint32_t in_flight = 0;
        for (size_t i = 0; i < r.ops.size(); i++) {
            SCOPED_TRACE(i);
            bidx_entry e = make_entry(i, (uint8_t)i);
            uint64_t v = i;
            // Blocks and value lists share one counter and one window, so mixing them must give
            // the same sequence as blocks alone.
            status_code rc = r.ops[i] == 'b'
                               ? tgt_send_block(&l->conn, &e, "xy", 2, &in_flight, r.window)
                               : tgt_send_block_list(&l->conn, &v, 1, &in_flight, r.window);
            ASSERT_EQ(0, rc);
            EXPECT_EQ(r.in_flight[i], in_flight);
            EXPECT_EQ(r.acks[i], acks_read(l->conn));
        }
        EXPECT_EQ(r.ops.size(), l->conn.uploads_sent);
        // Reads what the window left open: after five blocks with window 4, two acknowledgements
        // have been read and three remain.
        EXPECT_EQ(0, tgt_drain_acks(&l->conn, &in_flight));
        EXPECT_EQ(0u, in_flight);
        EXPECT_EQ(r.ops.size(), acks_read(l->conn));
        // A drain with nothing outstanding reads nothing: the end reply is
        // the next frame.
        EXPECT_EQ(0, tgt_drain_acks(&l->conn, &in_flight));
        EXPECT_EQ(0, tgt_end_backup(&l->conn, nullptr, nullptr));
    }
}

// The acknowledgements before the failure still count: of three outstanding, two are taken off and
// the rejected one stays on the counter.
TEST(TgtUploadWindow, DrainStopsAtTheFirstFailure) {
    auto l = open_link();
    ASSERT_TRUE(l);
    // The third upload is rejected; two acknowledgements come before it.
    test_backup_set_fault(l->st.get(), tgt_msg_block, test_backup_reject, 3);
    uint32_t in_flight = 0;
    bidx_entry e = make_entry(1, 1);
    // Window 4 lets the three uploads return without reading a reply. With a smaller window the
    // rejection could already surface in one of these sends.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, tgt_send_block(&l->conn, &e, nullptr, 0, &in_flight, 4));
    ASSERT_EQ(3u, in_flight);
    status_code rc = 1;
    // Capturing keeps the expected error line out of the test output; its text is not checked
    // here.
    capture([&] { rc = tgt_drain_acks(&l->conn, &in_flight); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(1u, in_flight);
    EXPECT_EQ(2u, l->conn.highest_ack);
}

// When a block cannot be sent and uploads are outstanding, the call reads one waiting reply before
// it returns the original error. With none outstanding it must not read, since it would wait for a
// reply that never comes. A failed value list reads nothing in either case tested.
TEST(TgtUploadWindow, FailedUploadReadsOneReplyAndFailedListNone) {
    struct row {
        const char *name;
        char op; // 'b' block too large to send, 'B' block on a dead socket, 'L' list on a dead
                 // socket
        uint32_t outstanding;
        status_code want;
        uint64_t acks; // replies the failing call read
    };
    const row rows[] = {
        {"oversized block with uploads outstanding", 'b', 2, -3, 1},
        {"oversized block with none outstanding", 'b', 0, -3, 0},
        {"send failure of a block with uploads outstanding", 'B', 2, -1, 1},
        {"send failure of a value list with uploads outstanding", 'L', 2, -1, 0},
    };
    // One byte above the largest block that fits behind the 50-byte head. It is built once for all
    // rows because it takes about 8 MiB.
    const std::vector<uint8_t> big(wire_max_payload - 49);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto l = open_link();
        ASSERT_TRUE(l);
        uint32_t in_flight = 0;
        bidx_entry e = make_entry(1, 1);
        // Window 4 leaves both acknowledgements unread, so a reply is there for the failing call
        // to find.
        for (uint32_t i = 0; i < r.outstanding; i++)
            ASSERT_EQ(0, tgt_send_block(&l->conn, &e, nullptr, 0, &in_flight, 4));
        // The oversized rows keep a working socket, so their -3 comes from the size check and not
        // from a failed write.
        if (r.op != 'b')
            shutdown((int)l->conn.sock, SHUT_WR); // later writes fail, reads still work
        uint64_t v = 1;
        status_code rc = r.op == 'L' ? tgt_send_block_list(&l->conn, &v, 1, &in_flight, 4)
                       : r.op == 'B' ? tgt_send_block(&l->conn, &e, nullptr, 0, &in_flight, 4)
                                     : tgt_send_block(&l->conn, &e, big.data(),
                                           (uint32_t)big.size(), &in_flight, 4);
        EXPECT_EQ(r.want, rc);
        // Neither counter includes the failed upload, and the reply it read is not taken off: with
        // two outstanding and one reply read, in_flight still says 2. After such a failure the
        // counter no longer tells how many replies are waiting.
        EXPECT_EQ(r.outstanding, in_flight);
        EXPECT_EQ(r.outstanding, l->conn.uploads_sent);
        EXPECT_EQ(r.acks, acks_read(l->conn));
    }
}

} // namespace

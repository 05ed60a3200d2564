// The fetch thread on hand-made merged indexes against a test server whose
// range handler serves a fixed byte pattern: which ranges it requests, the
// order and contents of the queue items, its limits and its ways out.
//
// Time limits: the client socket times out after client_timeout_s and the
// server's after 30 s, so a request whose reply never comes fails instead of
// hanging.
#include "restore/fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/tgt_restore.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"

namespace {

const char api_key[] = "fetch-thread-test-key";
constexpr int client_timeout_s = 20;

// Byte pos of member m's data file as the pattern server holds it.
uint8_t pattern(int32_t m, uint64_t pos) {
    return static_cast<uint8_t>(pos * 131 + (pos >> 11) + uint64_t(m) * 17);
}

// The range requests the server received, in order.
struct range_log {
    std::mutex lock;
    std::vector<tgt_range_request> requests;
};

test_server_next serve_pattern(range_log &log, test_server_session &s, const tgt_frame_header &h,
    const uint8_t *payload) {
    if (h.length != tgt_range_request_size)
        return test_server_close;
    tgt_range_request r;
    tgt_range_request_decode(payload, &r);
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.requests.push_back(r);
    }
    std::vector<uint8_t> reply(tgt_range_request_size + uint64_t{r.length});
    memcpy(reply.data(), payload, tgt_range_request_size);
    for (uint32_t i = 0; i < r.length; i++)
        reply[16 + i] = pattern(r.member, r.offset + i);
    if (wire_send(&s.conn, tgt_msg_range_reply, reply.data(), uint32_t(reply.size())) != 0)
        return test_server_close;
    return test_server_continue;
}

// A merged index of hand-made slots, a restore context holding it, a queue
// and a TLS connection to the pattern server.
struct fetch_fixture {
    struct planned {
        int32_t member; // -1: absent
        bidx_entry entry;
    };
    std::vector<planned> plan;
    std::vector<bidx_slot> slots;
    bidx_merged merged{};
    bq_queue queue{};
    bool queue_ready = false;
    chain_entry full{}; // a FULL of 64 KiB blocks: the context's image
    chain_list chain{};
    restore_ctx ctx{};
    restore_options options{};
    test_server *srv = nullptr;
    std::shared_ptr<range_log> log = std::make_shared<range_log>();
    tgt_conn conn;

    void stored(int32_t member, uint64_t offset, uint32_t len) {
        bidx_entry e{};
        e.block_id = plan.size();
        e.offset = offset;
        e.stored_len = len;
        plan.push_back({member, e});
    }
    void zero(int32_t member = 0) {
        bidx_entry e{};
        e.block_id = plan.size();
        e.flags = bidx_flag_zero;
        plan.push_back({member, e});
    }
    void absent() { plan.push_back({-1, bidx_entry{}}); }

    // Builds the index, a queue of capacity items (0: room for every item)
    // and the connection.
    void finish(uint64_t capacity = 0) {
        for (size_t i = 0; i < plan.size(); i++)
            slots.push_back({i, plan[i].member, plan[i].member < 0 ? nullptr : &plan[i].entry});
        merged = {slots.data(), slots.size()};
        ASSERT_EQ(bq_init(&queue, capacity ? capacity : plan.size() + 1), 0);
        queue_ready = true;
        full.header.block_size = 65536;
        chain = {&full, 1};
        restore_ctx_init(&ctx, {&options, &chain, &merged, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &queue, &conn});

        test_ignore_sigpipe();
        const test_certs *c = test_certs_get();
        ASSERT_NE(c, nullptr);
        test_server_config cfg;
        cfg.cert_file = c->server_cert;
        cfg.key_file = c->server_key;
        cfg.api_key = api_key;
        std::shared_ptr<range_log> l = log;
        test_server_on(cfg, tgt_msg_range_request,
            [l](test_server_session &s, const tgt_frame_header &h, const uint8_t *p) {
                return serve_pattern(*l, s, h, p);
            });
        ASSERT_EQ(test_server_start(cfg, &srv), 0);
        options.server_host = "127.0.0.1";
        options.server_port = test_server_port(srv);
        ASSERT_EQ(
            tgt_connect("127.0.0.1", test_server_port(srv), c->ca_cert.c_str(), api_key, &conn), 0);
        test_socket_timeout(int(conn.sock), client_timeout_s);
    }

    // Everything queued, in queue order (the queue must be closed).
    std::vector<restore_fetch_item *> items;
    void take_items() {
        void *p = nullptr;
        while (bq_pop(&queue, &p))
            items.push_back(static_cast<restore_fetch_item *>(p));
    }
    std::vector<uint64_t> item_blocks() const {
        std::vector<uint64_t> v;
        for (auto *it : items)
            v.push_back(it->block);
        return v;
    }
    std::vector<tgt_range_request> requests() {
        std::lock_guard<std::mutex> g(log->lock);
        return log->requests;
    }
    // The requests the server has seen, made certain by one more round trip
    // on the connection: replies come in request order, so once the probe's
    // reply is back the server has handled everything sent before it. Call
    // only when no reply of the thread is left unread.
    std::vector<tgt_range_request> requests_after_probe() {
        uint8_t buf[17];
        EXPECT_EQ(tgt_request_range(&conn, 7, 0, 1), 0);
        EXPECT_EQ(tgt_receive_range(&conn, 7, 0, 1, buf, sizeof buf), 0);
        auto got = requests();
        EXPECT_FALSE(got.empty());
        if (!got.empty())
            got.pop_back();
        return got;
    }
    // The requests the server has seen, after a failure that stopped the
    // restore (which shuts the connection down): the connection is closed
    // and the server stopped, whose session has then read every request
    // sent before the end of the stream.
    std::vector<tgt_range_request> requests_after_stop() {
        tls_conn_close(&conn);
        test_server_stop(srv);
        srv = nullptr;
        return requests();
    }
    // Runs the thread body on the test thread and collects the items.
    void run() {
        EXPECT_EQ(restore_fetch_thread(&ctx), 0);
        take_items();
    }
    // Every item carries exactly its block's stored bytes, or none.
    void expect_item_data() const {
        for (auto *it : items) {
            const planned &p = plan[it->block];
            if (p.member < 0 || (p.entry.flags & bidx_flag_zero)) {
                EXPECT_EQ(it->data, nullptr) << "block " << it->block;
                continue;
            }
            ASSERT_NE(it->data, nullptr) << "block " << it->block;
            uint32_t bad = 0;
            for (uint32_t i = 0; i < p.entry.stored_len; i++)
                bad += it->data[i] != pattern(p.member, p.entry.offset + i);
            EXPECT_EQ(bad, 0u) << "block " << it->block;
        }
    }

    ~fetch_fixture() {
        for (auto *it : items)
            restore_fetch_item_free(it);
        if (queue_ready) {
            void *p = nullptr;
            while (bq_pop(&queue, &p))
                restore_fetch_item_free(static_cast<restore_fetch_item *>(p));
            bq_destroy(&queue);
            restore_ctx_destroy(&ctx);
        }
        tls_conn_close(&conn);
        test_server_stop(srv);
    }
};

bool same(const tgt_range_request &a, const tgt_range_request &b) {
    return a.member == b.member && a.offset == b.offset && a.length == b.length;
}

std::string show(const std::vector<tgt_range_request> &v) {
    std::string s;
    for (auto &r : v)
        s += "(" + std::to_string(r.member) + "," + std::to_string(r.offset) + "," +
             std::to_string(r.length) + ") ";
    return s;
}

// ---- which ranges are requested ----

struct range_case {
    const char *name;
    std::function<void(fetch_fixture &)> build;
    std::vector<tgt_range_request> want; // {member, length, offset}
    std::vector<uint64_t> order;         // item blocks in queue order
};

// Shown by GoogleTest in place of the record's raw bytes.
void PrintTo(const range_case &c, std::ostream *os) { *os << c.name; }

const range_case range_cases[] = {
    {"neighbours_join_across_a_zero_block",
        [](fetch_fixture &f) {
            f.stored(1, 0, 1000);
            f.stored(1, 1000, 500);
            f.zero(1);
            f.stored(1, 1500, 700);
        },
        {{1, 2200, 0}}, {2, 0, 1, 3}},
    {"another_member_or_a_gap_starts_a_new_range",
        [](fetch_fixture &f) {
            f.stored(0, 0, 100);
            f.stored(1, 100, 100);
            f.absent();
            f.stored(1, 300, 100);
            f.stored(1, 400, 100);
        },
        {{0, 100, 0}, {1, 100, 100}, {1, 200, 300}}, {2, 0, 1, 3, 4}},
    {"exactly_4_mib_joins_one_byte_more_does_not",
        [](fetch_fixture &f) {
            f.stored(0, 0, 4194302);
            f.stored(0, 4194302, 2);
            f.stored(0, 4194304, 4194303);
            f.stored(0, 8388607, 2);
        },
        {{0, 4194304, 0}, {0, 4194303, 4194304}, {0, 2, 8388607}}, {0, 1, 2, 3}},
    {"large_blocks_travel_alone_and_the_next_block_starts_anew",
        [](fetch_fixture &f) {
            f.stored(0, 0, 5000000);
            f.stored(0, 5000000, 10);
            f.stored(0, 5000010, 6000000);
            f.stored(0, 11000010, 5500000);
            f.stored(0, 16500010, 8388544);
        },
        {{0, 5000000, 0}, {0, 10, 5000000}, {0, 6000000, 5000010}, {0, 5500000, 11000010},
            {0, 8388544, 16500010}},
        {0, 1, 2, 3, 4}},
    {"only_zero_or_absent_blocks_send_nothing",
        [](fetch_fixture &f) {
            f.zero();
            f.absent();
            f.zero(2);
        },
        {}, {0, 1, 2}},
};

class FetchRanges : public ::testing::TestWithParam<range_case> {};

TEST_P(FetchRanges, RequestsTheRangesAndQueuesEveryBlockOnce) {
    const range_case &c = GetParam();
    fetch_fixture f;
    c.build(f);
    ASSERT_NO_FATAL_FAILURE(f.finish());
    f.run();
    EXPECT_EQ(f.ctx.stop.load(), 0) << "status " << f.ctx.status.load();
    auto got = f.requests();
    ASSERT_EQ(got.size(), c.want.size()) << show(got);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(same(got[i], c.want[i])) << show(got);
    EXPECT_EQ(f.item_blocks(), c.order);
    f.expect_item_data();
}

INSTANTIATE_TEST_SUITE_P(Indexes, FetchRanges, ::testing::ValuesIn(range_cases),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FetchThread, FarMoreRangesThanTheRingHoldsAllArriveInOrder) {
    // Every other block belongs to the other member, so each block is a range.
    fetch_fixture f;
    for (int i = 0; i < 40; i++) {
        if (i % 7 == 3)
            f.zero(i % 2);
        else
            f.stored(i % 2, uint64_t(i) * 300, 300);
    }
    ASSERT_NO_FATAL_FAILURE(f.finish());
    f.run();
    EXPECT_EQ(f.ctx.stop.load(), 0);
    EXPECT_EQ(f.items.size(), 40u);
    EXPECT_EQ(f.requests().size(), 40u - 6u);
    f.expect_item_data();
    // Data items keep block order among themselves.
    uint64_t last = 0;
    bool first = true;
    for (auto *it : f.items) {
        if (!it->data)
            continue;
        if (!first) {
            EXPECT_GT(it->block, last);
        }
        last = it->block;
        first = false;
    }
}

// ---- failures and ways out ----

TEST(FetchThread, BlockOverTheRequestLimitStopsWithMinus3AndItsRecord) {
    fetch_fixture f;
    f.zero();
    f.stored(0, 0, 8388545);
    f.stored(0, 8388545, 100);
    ASSERT_NO_FATAL_FAILURE(f.finish());
    testing::internal::CaptureStderr();
    f.run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.ctx.stop.load(), 1);
    EXPECT_EQ(f.ctx.status.load(), -3);
    EXPECT_NE(err.find("block 1 is too large to fetch over the network (8388545 bytes)"),
        std::string::npos)
        << err;
    EXPECT_TRUE(f.requests_after_stop().empty());
    EXPECT_EQ(f.item_blocks(), (std::vector<uint64_t>{0}));
}

TEST(FetchThread, StoredBlockOfLengthZeroStopsWithMinus7) {
    fetch_fixture f;
    f.zero();
    f.stored(0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(f.finish());
    f.run();
    EXPECT_EQ(f.ctx.stop.load(), 1);
    EXPECT_EQ(f.ctx.status.load(), -7);
    EXPECT_TRUE(f.requests_after_stop().empty());
    EXPECT_EQ(f.item_blocks(), (std::vector<uint64_t>{0}));
}

TEST(FetchThread, StopAlreadySetEndsAtOnceAndClosesTheQueue) {
    fetch_fixture f;
    f.zero();
    f.stored(0, 0, 10);
    ASSERT_NO_FATAL_FAILURE(f.finish());
    f.ctx.stop.store(1);
    f.ctx.status.store(-10);
    f.run();
    EXPECT_TRUE(f.items.empty());
    EXPECT_TRUE(f.requests_after_probe().empty());
    EXPECT_EQ(f.ctx.status.load(), -10);
    void *p = nullptr;
    EXPECT_EQ(bq_pop(&f.queue, &p), 0); // closed: does not wait
}

TEST(FetchThread, QueueClosedWhileItWaitsToPushEndsItWithoutAStatus) {
    fetch_fixture f;
    for (int i = 0; i < 6; i++)
        f.stored(0, uint64_t(i) * 10, 10);
    ASSERT_NO_FATAL_FAILURE(f.finish(2));
    std::thread t([&] { restore_fetch_thread(&f.ctx); });
    // Nobody pops: the thread fills the queue and then waits in bq_push.
    while (bq_count(&f.queue) < 2)
        std::this_thread::yield();
    bq_close(&f.queue);
    t.join();
    EXPECT_EQ(f.ctx.stop.load(), 0);
    EXPECT_EQ(f.ctx.status.load(), 0);
    f.take_items();
    EXPECT_EQ(f.item_blocks(), (std::vector<uint64_t>{0, 1}));
    f.expect_item_data();
}

} // namespace

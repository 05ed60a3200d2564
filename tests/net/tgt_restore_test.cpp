// The restore-side requests against the test storage server over TLS, with
// real chains written by the test chain writer: the request payloads as the
// server received them, find parent, the chain compared with the locally
// loaded one, pipelined ranges, the list, and a table of every reply check
// with its status and log line. A few replies that no fault mode makes come
// from a scripted handler.
//
// Time limits: the server's sockets time out after 30 s and every client
// socket here after client_timeout_s, so a request that waits for a reply
// that never comes fails instead of hanging.
#include "net/tgt_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/chain_tool.h"
#include "tests/support/meta_fixture.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"
#include "tests/support/test_server_restore.h"

namespace {

// Given to the server by base_config() and to the client by connect_link(), so the two always
// agree.
const char api_key[] = "restore-side-test-key";
constexpr int client_timeout_s = 20;
constexpr uint32_t block_size = 4096;
// Must equal the text that the test server sends with its reject fault, because the expected log
// lines are built from it.
const char reject_text[] = "request refused by the test server";

// Rewrites the creation time of a metadata file (the writer recomputes the
// index hash), so "newest" is well defined.
void set_created(const std::string &meta_path, int64_t created) {
    chain_entry e;
    ASSERT_EQ(0, meta_load_backup(meta_path.c_str(), &e));
    e.header.created = created;
    ASSERT_EQ(0,
        meta_write_index_file(meta_path.c_str(), 0644, &e.header, e.entries, e.header.entry_count));
    meta_free_entries(&e);
}

// The same size and seed give the same bytes in every run, and different seeds give different
// images.
std::vector<uint8_t> image_bytes(uint64_t size, uint8_t seed) {
    // Noise, so stored blocks keep about their raw size.
    std::vector<uint8_t> v(size);
    // The shifts and XORs below would keep a state of 0 at 0 for ever. Adding 1 to the seed avoids
    // that: seed 0 starts from the constant itself.
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (uint64_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)x;
    }
    return v;
}

// The served root: directory "srv" holds the chain "vm1" (FULL, DIFF, INC,
// created 1000, 2000, 3000, one block in each version all zero) and the lone
// FULL "vm2" (created 1500); "empty" holds nothing.
struct served_root {
    meta_tmpdir tmp{"/tmp"};
    std::string dir;
    std::vector<std::vector<uint8_t>> images;
    std::vector<chain_tool_member> vm1, vm2;

    // A constructor cannot use ASSERT, so a failed step just returns and leaves vm1 or vm2 short.
    // Callers have to ask ok() before they rely on the chains.
    served_root() {
        dir = tmp.path + "/srv";
        std::string empty = tmp.path + "/empty";
        if (mkdir(dir.c_str(), 0755) != 0 || mkdir(empty.c_str(), 0755) != 0)
            return;
        // 36964 bytes: nine full blocks and a last one of only 100 bytes, so the chains also hold
        // a partial block.
        uint64_t size = 9 * block_size + 100;
        for (uint8_t v = 0; v < 3; v++) {
            images.push_back(image_bytes(size, v));
            // Block 2, 3 or 4 is cleared for version 0, 1 or 2, at offsets 8192, 12288 and 16384.
            // The zero block thus moves from one version to the next.
            memset(images[v].data() + (2 + v) * block_size, 0, block_size);
        }
        chain_tool_options o;
        o.name = "vm1";
        o.block_size = block_size;
        std::vector<chain_tool_version> versions = {
            {meta_type_full, chain_tool_image_of(images[0])},
            {meta_type_diff, chain_tool_image_of(images[1])},
            {meta_type_inc, chain_tool_image_of(images[2])}};
        if (chain_tool_write(dir, o, versions, &vm1) != 0)
            return;
        // Written into the same directory as vm1, so a search by name has something to tell apart.
        o.name = "vm2";
        if (chain_tool_write(dir, o, {{meta_type_full, chain_tool_image_of(images[0])}}, &vm2) != 0)
            return;
        for (size_t i = 0; i < vm1.size(); i++)
            set_created(vm1[i].meta_path, 1000 * (int64_t)(i + 1));
        // Falls between the FULL (1000) and the DIFF (2000) of vm1, so a list sorted by time has
        // to mix the two chains.
        set_created(vm2[0].meta_path, 1500);
    }
    bool ok() const { return vm1.size() == 3 && vm2.size() == 1; }
    // Uses EXPECT because a function that returns a value cannot use ASSERT. On a failed read the
    // test is marked as failed and the caller still gets a header.
    meta_header header_of(const std::string &meta_path) const {
        meta_header h;
        EXPECT_EQ(0, meta_read_header(meta_path.c_str(), &h));
        return h;
    }
};

// Built on first use and then shared by the tests, so no test may change the files in it. Tests
// that need other chains make their own directory.
served_root &root() {
    static served_root r; // made once, removed at exit
    return r;
}

// A running server with the restore handlers (or the handlers a test put in
// cfg) and one open TLS connection to it; closes and stops on destruction.
struct restore_link {
    test_server *srv = nullptr;
    // Null for a scripted server, which has no restore handlers to record requests or take faults.
    std::shared_ptr<test_restore_state> st;
    tgt_conn conn;

    // Closes the client side before stopping the server. It also cleans up when connect_link()
    // gives up halfway.
    ~restore_link() {
        tls_conn_close(&conn);
        test_server_stop(srv);
    }
};

test_server_config base_config() { return test_restore_tls_config(api_key); }

// Gives null if anything fails, so callers check the pointer before use. The configuration must
// have its handlers by now, because the server starts in here.
std::unique_ptr<restore_link> connect_link(test_server_config cfg,
    std::shared_ptr<test_restore_state> st) {
    test_ignore_sigpipe();
    const test_certs *c = test_certs_get();
    if (!c) {
        ADD_FAILURE() << "no test certificates";
        return nullptr;
    }
    // Made before the start, so its destructor releases whatever was opened if the connect then
    // fails.
    auto l = std::make_unique<restore_link>();
    l->st = std::move(st);
    if (!test_server_start_and_connect(cfg, c->ca_cert.c_str(), api_key, client_timeout_s, &l->srv,
            &l->conn))
        return nullptr;
    return l;
}

// Without a root in rcfg the shared one is served. The shared chains must be good in either case,
// since the check comes first.
std::unique_ptr<restore_link> open_link(test_restore_config rcfg = {}) {
    if (!root().ok()) {
        ADD_FAILURE() << "no served chains";
        return nullptr;
    }
    if (rcfg.root.empty())
        rcfg.root = root().tmp.path;
    test_server_config cfg = base_config();
    // Adds the handlers to cfg, which is why it stands before the start in connect_link(). The
    // returned state is how a test later sets faults and reads counters.
    auto st = test_restore_install(cfg, rcfg);
    return connect_link(cfg, st);
}

// A server whose handler for request answers with the given frames, as they
// are, and keeps the session.
struct frame {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// The same frames go out for every such request. They are captured by value because the handler
// outlives this call, and a failed send ends the session.
std::unique_ptr<restore_link> scripted_link(uint16_t request, std::vector<frame> frames) {
    test_server_config cfg = base_config();
    test_server_on(cfg, request,
        [frames](test_server_session &s, const tgt_frame_header &, const uint8_t *) {
            for (const frame &f : frames)
                if (wire_send(&s.conn, f.type, f.payload.data(), (uint32_t)f.payload.size()) != 0)
                    return test_server_close;
            return test_server_continue;
        });
    return connect_link(cfg, nullptr);
}

uuid_bytes uuid_of(const std::string &meta_path) { return root().header_of(meta_path).backup_uuid; }

// Reads at most 64 bytes. A field without a terminator gives all 64 characters, so a result of 63
// also shows that the NUL is there.
std::string text_at(const std::vector<uint8_t> &p, size_t off) {
    return std::string((const char *)p.data() + off, strnlen((const char *)p.data() + off, 64));
}

TEST(TgtRestoreRequests, PayloadsCarryTheFieldsCutTo63Characters) {
    auto l = open_link();
    ASSERT_TRUE(l);
    // Both are over the limit; 64 is the shortest length that has to be cut.
    std::string long_dir(70, 'd'), long_name(64, 'n');
    meta_header h;
    int found = -1;
    ASSERT_EQ(0, tgt_find_parent(&l->conn, long_dir.c_str(), long_name.c_str(), tgt_find_any_type,
                     &h, &found));
    EXPECT_EQ(0, found);
    ASSERT_EQ(0, tgt_find_parent(&l->conn, "srv", "vm1", meta_type_diff, &h, &found));
    uuid_bytes u;
    for (int i = 0; i < 16; i++)
        u.b[i] = (uint8_t)(0xA0 + i);
    chain_list c;
    // No member has this uuid, so the answer is not found. The list needs no chain_free, because a
    // failed fetch leaves it empty.
    EXPECT_EQ(status_not_found, tgt_fetch_chain(&l->conn, "srv", &u, &c));
    tgt_list_record *recs;
    uint64_t n;
    int more;
    ASSERT_EQ(0, tgt_list_backups(&l->conn, "srv", nullptr, &recs, &n, &more));
    free(recs);
    // Each byte of the offset and of the length is different, and the member is negative, so a
    // swapped byte, a swapped field or a lost sign is visible in the payload.
    ASSERT_EQ(0, tgt_request_range(&l->conn, -2, 0x0102030405060708ULL, 0x11223344));
    uint8_t buf[tgt_reject_size];
    // The server rejects this request. The length passed here is 16 and not the requested one,
    // because the room must hold the length plus 16 bytes.
    EXPECT_EQ(status_io_error,
        tgt_receive_range(&l->conn, -2, 0x0102030405060708ULL, 16, buf, sizeof buf));

    auto got = test_restore_received(l->st.get());
    // Two finds, one chain, one list and one range, in the order sent.
    ASSERT_EQ(5u, got.size());
    ASSERT_EQ(tgt_find_parent_size, got[0].payload.size());
    EXPECT_EQ(std::string(63, 'd'), text_at(got[0].payload, 0));
    EXPECT_EQ(0, got[0].payload[63]);
    EXPECT_EQ(std::string(63, 'n'), text_at(got[0].payload, 64));
    // The type is the single byte after two 64-byte text fields. Any type travels as 255, and the
    // DIFF of the next request as 1.
    EXPECT_EQ(255, got[0].payload[128]);
    EXPECT_EQ(1, got[1].payload[128]);
    ASSERT_EQ(tgt_chain_request_size, got[2].payload.size());
    EXPECT_EQ("srv", text_at(got[2].payload, 0));
    EXPECT_EQ(0, memcmp(got[2].payload.data() + 64, u.b, 16));
    ASSERT_EQ(tgt_list_request_size, got[3].payload.size());
    EXPECT_TRUE(uuid_mem_is_zero(got[3].payload.data() + 64, 64))
        << "no name: the field stays zero";
    ASSERT_EQ(tgt_range_request_size, got[4].payload.size());
    // The length stands before the offset: member -2 in bytes 0 to 3, length 0x11223344 in bytes 4
    // to 7 and the offset in bytes 8 to 15, all little-endian.
    const uint8_t want_range[16] = {0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 0x08, 0x07,
        0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, memcmp(want_range, got[4].payload.data(), 16));
}

// With any type, vm1 must give its INC, created at 3000, while a given type narrows the search. A
// name without a backup of that type is a good answer with found 0, not an error.
TEST(TgtRestoreRequests, FindParentAnswersTheNewestOfTheNameAndType) {
    auto l = open_link();
    ASSERT_TRUE(l);
    struct {
        const char *name;
        int type;
        int want_found;
        int want_member; // index into vm1, -1: vm2's FULL
    } cases[] = {
        {"vm1", tgt_find_any_type, 1, 2},
        {"vm1", meta_type_full, 1, 0},
        {"vm1", meta_type_diff, 1, 1},
        {"vm2", tgt_find_any_type, 1, -1},
        {"vm2", meta_type_inc, 0, 0},
        {"nobody", tgt_find_any_type, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        auto h = std::make_unique<meta_header>();
        // A pattern that shows whether anything was written. Only the first and last byte are
        // looked at when nothing is found.
        memset((void *)h.get(), 0xC3, sizeof *h);
        int found = -1;
        ASSERT_EQ(0, tgt_find_parent(&l->conn, "srv", c.name, c.type, h.get(), &found));
        EXPECT_EQ(c.want_found, found);
        if (!c.want_found) {
            EXPECT_EQ(0xC3, ((uint8_t *)h.get())[0]) << "the buffer is left as it was";
            EXPECT_EQ(0xC3, ((uint8_t *)h.get())[sizeof *h - 1]);
            continue;
        }
        const std::string &path = c.want_member < 0 ? root().vm2[0].meta_path
                                                    : root().vm1[c.want_member].meta_path;
        meta_header want = root().header_of(path);
        // The whole header has to match the file byte for byte, not just its uuid.
        EXPECT_EQ(0, memcmp(&want, h.get(), sizeof want));
    }
}

TEST(TgtRestoreRequests, FindReplyEdgesFromAScriptedServer) {
    std::vector<uint8_t> found2(tgt_find_reply_min_size, 0x77);
    // The first byte is the found flag. Any value but 0 counts as found, and the caller gets a
    // plain 1, as this 2 shows.
    found2[0] = 2;
    std::vector<uint8_t> not_found(tgt_find_reply_min_size, 0x55);
    // Flag 0 with 0x55 behind it: those header bytes must be ignored, so the 0x11 put into the
    // buffer below has to survive.
    not_found[0] = 0;
    auto l = scripted_link(tgt_msg_find_parent, {{tgt_msg_find_reply, found2}});
    ASSERT_TRUE(l);
    auto h = std::make_unique<meta_header>();
    int found = -1;
    ASSERT_EQ(0, tgt_find_parent(&l->conn, "d", "n", 0, h.get(), &found));
    EXPECT_EQ(1, found);
    // The header begins directly after the flag byte, so its first byte comes from the 0x77
    // filling.
    EXPECT_EQ(0x77, ((uint8_t *)h.get())[0]);

    auto l2 = scripted_link(tgt_msg_find_parent, {{tgt_msg_find_reply, not_found}});
    ASSERT_TRUE(l2);
    memset((void *)h.get(), 0x11, sizeof *h);
    ASSERT_EQ(0, tgt_find_parent(&l2->conn, "d", "n", 0, h.get(), &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0x11, ((uint8_t *)h.get())[0]);
}

// Compares a fetched chain with the same chain loaded from its files.
void expect_same_chain(const chain_list &got, const std::string &meta_path) {
    chain_list want;
    ASSERT_EQ(0, chain_load_local(meta_path.c_str(), root().dir.c_str(), &want));
    // Has to be an ASSERT, since the loop uses the local count to index the fetched members.
    ASSERT_EQ(want.count, got.count);
    for (uint64_t i = 0; i < want.count; i++) {
        SCOPED_TRACE("member " + std::to_string(i));
        const chain_entry &w = want.members[i], &g = got.members[i];
        EXPECT_EQ(0, memcmp(&w.header, &g.header, sizeof w.header));
        // A fetched member has no local files, so both of its paths are empty.
        EXPECT_EQ(0, g.meta_path[0]);
        EXPECT_EQ(0, g.data_path[0]);
        // A member without entries has a null pointer, and one with entries never does. The
        // comparison below may therefore only run when the count is not 0.
        ASSERT_EQ(w.header.entry_count == 0, g.entries == nullptr);
        if (w.header.entry_count) {
            EXPECT_EQ(0, memcmp(w.entries, g.entries, w.header.entry_count * sizeof(bidx_entry)));
        }
    }
    // Frees the local copy alone; the fetched chain stays with the caller.
    chain_free(&want);
}

TEST(TgtRestoreRequests, ChainArrivesOldestFirstWithEntriesSplitAnyWay) {
    // One entry per message, whole members, and a split with empty messages.
    std::vector<std::vector<uint32_t>> splits = {{1}, {1000}, {0, 3, 0, 1, 7}};
    for (const auto &split : splits) {
        SCOPED_TRACE("split of " + std::to_string(split.size()) + " parts, first " +
                     std::to_string(split[0]));
        test_restore_config rcfg;
        rcfg.entry_split = split;
        auto l = open_link(rcfg);
        ASSERT_TRUE(l);
        chain_list c;
        // Asks for the INC, the newest member. The answer has to hold its ancestors back to the
        // FULL too.
        uuid_bytes u = uuid_of(root().vm1[2].meta_path);
        ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "srv", &u, &c));
        expect_same_chain(c, root().vm1[2].meta_path);
        chain_free(&c);
    }
}

TEST(TgtRestoreRequests, ChainOfManyMembersAndOfAnEmptyFull) {
    meta_tmpdir tmp("/tmp");
    std::string dir = tmp.path + "/long";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    // 17 members pass the array's growth at 4, 8 and 16; each version
    // changes one block, so every INC has entries.
    std::vector<std::vector<uint8_t>> imgs(17, image_bytes(4 * block_size, 9));
    std::vector<chain_tool_version> versions;
    for (size_t i = 0; i < imgs.size(); i++) {
        imgs[i][(i % 4) * block_size] = (uint8_t)i;
        versions.push_back({i ? meta_type_inc : meta_type_full, chain_tool_image_of(imgs[i])});
    }
    chain_tool_options o;
    o.name = "long";
    o.block_size = block_size;
    std::vector<chain_tool_member> members;
    ASSERT_EQ(0, chain_tool_write(dir, o, versions, &members));
    // An image of no bytes makes a FULL without a single entry, which is the smallest chain that
    // can be fetched.
    std::vector<uint8_t> none;
    o.name = "nothing";
    std::vector<chain_tool_member> empty_full;
    ASSERT_EQ(0,
        chain_tool_write(dir, o, {{meta_type_full, chain_tool_image_of(none)}}, &empty_full));

    test_restore_config rcfg;
    // Replaces the shared root, because these chains live in the temporary directory of this test.
    rcfg.root = tmp.path;
    auto l = open_link(rcfg);
    ASSERT_TRUE(l);
    chain_list c;
    uuid_bytes u = uuid_of(members.back().meta_path);
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "long", &u, &c));
    ASSERT_EQ(17u, c.count);
    for (uint64_t i = 0; i < c.count; i++) {
        uuid_bytes want = uuid_of(members[i].meta_path);
        // Members were written oldest first, so equal indexes prove the order of the fetched
        // chain.
        EXPECT_TRUE(uuid_equal(&c.members[i].header.backup_uuid, &want)) << "member " << i;
    }
    chain_free(&c);

    u = uuid_of(empty_full[0].meta_path);
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "long", &u, &c));
    ASSERT_EQ(1u, c.count);
    EXPECT_EQ(0u, c.members[0].header.entry_count);
    EXPECT_EQ(nullptr, c.members[0].entries);
    chain_free(&c);
}

TEST(TgtRestoreRequests, EndBeforeAnyHeaderIsAnEmptyChain) {
    // The end message carries three bytes that mean nothing here and must not make it fail.
    auto l = scripted_link(tgt_msg_chain_request, {{tgt_msg_chain_end, {1, 2, 3}}});
    ASSERT_TRUE(l);
    uuid_bytes u = {};
    // Starts with a pointer that was never allocated and a count of 99. The fetch must overwrite
    // both without reading or freeing them, so callers may pass a list that was never set up.
    chain_list c = {(chain_entry *)&u, 99};
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "d", &u, &c));
    EXPECT_EQ(0u, c.count);
    EXPECT_EQ(nullptr, c.members);
}

// Fetches the chain of vm1 and returns the whole data file of member m.
std::vector<uint8_t> data_file(uint32_t m) {
    // Reads the file straight from the served root, without the connection, as the reference for
    // the bytes a range returns.
    return meta_fixture_get_file(root().vm1[m].data_path);
}

TEST(TgtRestoreRequests, RangesPipelinedAnsweredInOrderWithTheirBytes) {
    test_restore_config rcfg;
    rcfg.range_gate = 8; // nothing is answered until eight wait: proves they are outstanding
    auto l = open_link(rcfg);
    ASSERT_TRUE(l);
    chain_list c;
    uuid_bytes u = uuid_of(root().vm1[2].meta_path);
    // Ranges name a member by its index in a chain, so the chain is requested on this connection
    // first. The client's own copy can go at once, since the ranges below need only the index.
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "srv", &u, &c));
    chain_free(&c);
    struct want {
        int32_t member;
        uint64_t offset;
        uint32_t length;
    } reqs[8];
    for (int i = 0; i < 8; i++) {
        int32_t m = i % 3;
        uint64_t size = data_file(m).size();
        // Keeps size - 40 from wrapping below zero in the unsigned arithmetic that follows.
        ASSERT_GT(size, 64u);
        // The lengths are 1, 6, 11, 0, 21, 26, 31 and 36. Offsets stay below size - 40, so even
        // the longest range ends inside the file. Request 3 covers a range of no bytes.
        reqs[i] = {m, (uint64_t)(i * 7) % (size - 40), (uint32_t)(i == 3 ? 0 : 1 + i * 5)};
        // All eight must be sent before the first receive. With the gate at 8, a receive after
        // fewer requests would wait until the timeout.
        ASSERT_EQ(0, tgt_request_range(&l->conn, reqs[i].member, reqs[i].offset, reqs[i].length));
    }
    std::vector<uint8_t> buf(4096);
    for (const want &r : reqs) {
        // Each receive names the range it expects, so answers in another order would fail the
        // check of the echoed fields.
        ASSERT_EQ(0, tgt_receive_range(&l->conn, r.member, r.offset, r.length, buf.data(),
                         (uint32_t)buf.size()));
        std::vector<uint8_t> file = data_file(r.member);
        // The first 16 bytes of a reply repeat the request, and the data starts behind them.
        EXPECT_EQ(0, memcmp(file.data() + r.offset, buf.data() + 16, r.length));
    }
    EXPECT_EQ(8u, test_restore_max_outstanding(l->st.get()));
    EXPECT_EQ(8u, test_restore_ranges_served(l->st.get()));
}

TEST(TgtRestoreRequests, AFaultAimedAtTheThirdOutstandingRangeHitsOnlyIt) {
    test_restore_config rcfg;
    rcfg.range_gate = 5;
    auto l = open_link(rcfg);
    ASSERT_TRUE(l);
    chain_list c;
    uuid_bytes u = uuid_of(root().vm1[2].meta_path);
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "srv", &u, &c));
    chain_free(&c);
    // Set once the chain is in. The 3 picks the third range request, so the replies for offsets 0
    // and 100 must still be good.
    test_restore_set_fault(l->st.get(), tgt_msg_range_request, test_restore_echo_offset, 3);
    for (uint64_t i = 0; i < 5; i++)
        ASSERT_EQ(0, tgt_request_range(&l->conn, 0, i * 100, 50));
    // 66 is the 50 bytes of data plus the 16 in front of them.
    std::vector<uint8_t> buf(66);
    EXPECT_EQ(0, tgt_receive_range(&l->conn, 0, 0, 50, buf.data(), 66));
    EXPECT_EQ(0, tgt_receive_range(&l->conn, 0, 100, 50, buf.data(), 66));
    // The reply names another offset than 200 and is refused. The two ranges after it are not
    // read; closing the link drops them.
    EXPECT_STATUS(status_protocol, tgt_receive_range(&l->conn, 0, 200, 50, buf.data(), 66));
}

TEST(TgtRestoreRequests, RangeRoomBelowLengthPlus16RefusedWithoutReading) {
    auto l = open_link();
    ASSERT_TRUE(l);
    chain_list c;
    uuid_bytes u = uuid_of(root().vm1[0].meta_path);
    ASSERT_EQ(0, tgt_fetch_chain(&l->conn, "srv", &u, &c));
    chain_free(&c);
    ASSERT_EQ(0, tgt_request_range(&l->conn, 0, 10, 100));
    std::vector<uint8_t> buf(116);
    // 100 bytes need room for 116, so 115 is one too few.
    EXPECT_EQ(status_invalid, tgt_receive_range(&l->conn, 0, 10, 100, buf.data(), 115));
    // In 32 bits, 0xFFFFFFFF + 16 wraps to 15 and would seem to fit. The call must be refused,
    // because the buffer really has only 116 bytes.
    EXPECT_EQ(status_invalid,
        tgt_receive_range(&l->conn, 0, 10, 0xFFFFFFFF, buf.data(), 0xFFFFFFFF));
    // Succeeds only if neither refused call took anything from the connection.
    ASSERT_EQ(0, tgt_receive_range(&l->conn, 0, 10, 100, buf.data(), 116))
        << "the reply was still unread";
    EXPECT_EQ(0, memcmp(data_file(0).data() + 10, buf.data() + 16, 100));
}

TEST(TgtRestoreRequests, ListNewestFirstWithFilterAndLimit) {
    test_restore_config rcfg;
    auto l = open_link(rcfg);
    ASSERT_TRUE(l);
    tgt_list_record *recs = nullptr;
    uint64_t n = 0;
    int more = -1;
    // An empty name means no filter, the same as a null one, so both chains are listed.
    ASSERT_EQ(0, tgt_list_backups(&l->conn, "srv", "", &recs, &n, &more));
    ASSERT_EQ(4u, n);
    EXPECT_EQ(0, more);
    // Created at 3000, 2000, 1500 and 1000: the lone FULL of vm2 stands between members of vm1.
    const std::string order[] = {root().vm1[2].meta_path, root().vm1[1].meta_path,
        root().vm2[0].meta_path, root().vm1[0].meta_path};
    for (uint64_t i = 0; i < n; i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        meta_header h = root().header_of(order[i]);
        EXPECT_TRUE(uuid_equal(&h.backup_uuid, &recs[i].uuid));
        EXPECT_TRUE(uuid_equal(&h.parent_uuid, &recs[i].parent_uuid));
        EXPECT_EQ(h.backup_type, recs[i].type);
        EXPECT_EQ(h.created, recs[i].created);
        EXPECT_EQ(h.source_size, recs[i].source_size);
        EXPECT_STREQ(h.backup_name, recs[i].name);
        // More than the metadata header alone, so a size that left out everything else would fail
        // here.
        EXPECT_GT(recs[i].stored_size, (uint64_t)meta_header_image_size);
    }
    // The array belongs to the caller, who releases it with free(). Each later call overwrites
    // recs, so this must come first.
    free(recs);

    ASSERT_EQ(0, tgt_list_backups(&l->conn, "srv", "vm2", &recs, &n, &more));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("vm2", recs[0].name);
    free(recs);

    ASSERT_EQ(0, tgt_list_backups(&l->conn, "empty", nullptr, &recs, &n, &more));
    EXPECT_EQ(0u, n);
    // No records means a null array and status 0, so there is nothing to free.
    EXPECT_EQ(nullptr, recs);

    // vm1 has three backups. With a limit of 2 the newest two arrive and the more flag is set. A
    // new link is needed because the limit is fixed when the server starts.
    rcfg.list_limit = 2;
    auto limited = open_link(rcfg);
    ASSERT_TRUE(limited);
    ASSERT_EQ(0, tgt_list_backups(&limited->conn, "srv", "vm1", &recs, &n, &more));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(1, more);
    EXPECT_EQ(3000, recs[0].created);
    free(recs);
}

// Builds 8 bytes of head, with the count first and the more flag in byte 4, and then records of
// 129 bytes whose last 64 are the name. Two records make 266 bytes. count and records_sent are
// separate so that a reply can claim more than it holds.
std::vector<uint8_t> list_reply(uint32_t count, uint8_t more, uint32_t records_sent) {
    std::vector<uint8_t> p(8 + records_sent * 129, 0);
    wire_put_le32(p.data(), count);
    p[4] = more;
    for (uint32_t i = 0; i < records_sent; i++)
        memset(p.data() + 8 + i * 129 + 65, 'x', 64); // a name without terminator
    return p;
}

TEST(TgtRestoreRequests, ListReplyEdgesFromAScriptedServer) {
    // The head and the declared count must agree with the payload size. For 0xFFFFFFFF records the
    // product with 129 no longer fits in 32 bits, so this row also covers a size check that wraps.
    struct {
        const char *what;
        std::vector<uint8_t> reply;
        status_code want;
        uint64_t want_count;
        int want_more;
    } cases[] = {
        {"count 0 with the more flag", list_reply(0, 9, 0), status_ok, 0, 1},
        {"name without NUL", list_reply(1, 0, 1), status_ok, 1, 0},
        {"three declared, two sent", list_reply(3, 0, 2), status_protocol, 0, 0},
        {"seven bytes", std::vector<uint8_t>(7, 0), status_protocol, 0, 0},
        {"huge count, nothing behind it", list_reply(0xFFFFFFFF, 0, 0), status_protocol, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto l = scripted_link(tgt_msg_list_request, {{tgt_msg_list_reply, c.reply}});
        ASSERT_TRUE(l);
        tgt_list_record *recs = nullptr;
        // Starts at 7, like more below, so the zeros expected in the failing rows must have been
        // written by the call.
        uint64_t n = 7;
        int more = 7;
        EXPECT_EQ(c.want, tgt_list_backups(&l->conn, "d", "n", &recs, &n, &more));
        EXPECT_EQ(c.want_count, n);
        // Any value but 0 in the reply comes back as 1, as the row with a 9 shows.
        EXPECT_EQ(c.want_more, more);
        EXPECT_EQ(c.want_count == 0, recs == nullptr);
        if (n) {
            // Of the 64 characters sent, 63 are kept so that the terminator fits.
            EXPECT_EQ(std::string(63, 'x'), recs[0].name);
        }
        free(recs);
    }
}

// ---- every reply check through the server's fault modes ----

enum request_kind { find_req, chain_req, range_req, list_req };

// Sends one request of kind on a fresh link (ranges after a good chain) and
// answers its status; a fetched chain must be empty on failure.
status_code run_request(restore_link &l, request_kind kind) {
    // The newest member of vm1, so the fetch brings all three members and the range request can
    // name member 1.
    uuid_bytes u = uuid_of(root().vm1[2].meta_path);
    chain_list c;
    switch (kind) {
    case find_req: {
        auto h = std::make_unique<meta_header>();
        int found;
        return tgt_find_parent(&l.conn, "srv", "vm1", tgt_find_any_type, h.get(), &found);
    }
    case chain_req: {
        status_code rc = tgt_fetch_chain(&l.conn, "srv", &u, &c);
        if (rc != 0) {
            EXPECT_TRUE(c.count == 0 && c.members == nullptr);
        }
        // Runs after a failed fetch too, where the list is empty and there is nothing to release.
        chain_free(&c);
        return rc;
    }
    case range_req: {
        if (tgt_fetch_chain(&l.conn, "srv", &u, &c) != 0)
            return 99;
        chain_free(&c);
        // Exactly the 1000 bytes asked for below plus the 16 in front of them, so there is no
        // spare room.
        std::vector<uint8_t> buf(1016);
        status_code rc = tgt_request_range(&l.conn, 1, 8, 1000);
        return rc ? rc : tgt_receive_range(&l.conn, 1, 8, 1000, buf.data(), (uint32_t)buf.size());
    }
    case list_req: {
        tgt_list_record *recs;
        uint64_t n;
        int more;
        status_code rc = tgt_list_backups(&l.conn, "srv", nullptr, &recs, &n, &more);
        // The array is the caller's only on success; after a failure recs is not touched.
        if (rc == 0)
            free(recs);
        return rc;
    }
    }
    // Each case above returns, so this is reached only with a value outside the enum.
    return 99;
}

TEST(TgtRestoreRequests, EveryReplyCheckWithItsStatusAndLogLine) {
    const char *none = "";
    // Range and list rejections are logged without the name of the request, while find parent puts
    // it in brackets.
    const std::string text_line = std::string("tolvar_target: ") + reject_text;
    const std::string find_line = std::string("tolvar_target (find parent): ") + reject_text;
    // The same fault can mean different statuses. A rejection is invalid for find and list, not
    // found for a chain and an I/O error for a range. An oversized reply is invalid for find but a
    // protocol error for the others.
    struct {
        request_kind kind;
        uint16_t type;
        test_restore_fault fault;
        status_code want;
        std::string log; // expected in the log; empty: no tolvar_target line at all
    } cases[] = {
        {find_req, tgt_msg_find_parent, test_restore_reject, status_invalid, find_line},
        {find_req, tgt_msg_find_parent, test_restore_reject_silent, status_invalid,
            "tolvar_target (find parent) rejected the request (no message sent)"},
        {find_req, tgt_msg_find_parent, test_restore_wrong_type, status_protocol, none},
        {find_req, tgt_msg_find_parent, test_restore_wrong_size, status_protocol, none},
        {find_req, tgt_msg_find_parent, test_restore_oversize, status_invalid, none},
        {find_req, tgt_msg_find_parent, test_restore_truncated, status_io_error, none},
        {find_req, tgt_msg_find_parent, test_restore_flip_byte, status_corrupt, none},
        {chain_req, tgt_msg_chain_request, test_restore_reject, status_not_found, none},
        {chain_req, tgt_msg_chain_request, test_restore_reject_late, status_not_found, none},
        {chain_req, tgt_msg_chain_request, test_restore_wrong_type, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_wrong_size, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_entries_first, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_entries_ragged, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_extra_entry, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_short_member, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_block_size_zero, status_corrupt, none},
        {chain_req, tgt_msg_chain_request, test_restore_count_overflow, status_protocol, none},
        // Claimed, never sent: no 58 TiB allocation, the member ends short.
        {chain_req, tgt_msg_chain_request, test_restore_count_huge, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_oversize, status_protocol, none},
        {chain_req, tgt_msg_chain_request, test_restore_truncated, status_io_error, none},
        {chain_req, tgt_msg_chain_request, test_restore_flip_byte, status_corrupt, none},
        {range_req, tgt_msg_range_request, test_restore_reject, status_io_error, text_line},
        {range_req, tgt_msg_range_request, test_restore_reject_silent, status_io_error, none},
        {range_req, tgt_msg_range_request, test_restore_wrong_type, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_wrong_size, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_echo_member, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_echo_length, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_echo_offset, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_oversize, status_protocol, none},
        {range_req, tgt_msg_range_request, test_restore_truncated, status_io_error, none},
        {range_req, tgt_msg_range_request, test_restore_flip_byte, status_corrupt, none},
        {list_req, tgt_msg_list_request, test_restore_reject, status_invalid, text_line},
        {list_req, tgt_msg_list_request, test_restore_reject_silent, status_invalid, none},
        {list_req, tgt_msg_list_request, test_restore_wrong_type, status_protocol, none},
        {list_req, tgt_msg_list_request, test_restore_wrong_size, status_protocol, none},
        {list_req, tgt_msg_list_request, test_restore_oversize, status_protocol, none},
        {list_req, tgt_msg_list_request, test_restore_truncated, status_io_error, none},
        {list_req, tgt_msg_list_request, test_restore_flip_byte, status_corrupt, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.type) + ", fault " + std::to_string(c.fault));
        // Each row needs a new link, because a fault can leave the session cut off or out of step.
        auto l = open_link();
        ASSERT_TRUE(l);
        // Set after the connect, so the hello is not disturbed. It aims at one message type, so in
        // the range rows the chain fetched beforehand still arrives whole.
        test_restore_set_fault(l->st.get(), c.type, c.fault);
        ::testing::internal::CaptureStderr();
        status_code rc = run_request(*l, c.kind);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_STATUS(c.want, rc);
        // Rows without a log text only rule out lines that name tolvar_target; other output is
        // allowed.
        if (c.log.empty())
            EXPECT_EQ(std::string::npos, err.find("tolvar_target")) << err;
        else
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
    }
}

TEST(TgtRestoreRequests, ServerThatClosesAfterNRepliesGivesTheTransportFailure) {
    // The hello is not counted; the chain's first two frames go out, then the
    // connection closes in the middle of the chain.
    test_restore_config rcfg;
    rcfg.close_after_replies = 2;
    auto l = open_link(rcfg);
    ASSERT_TRUE(l);
    EXPECT_STATUS(status_io_error, run_request(*l, chain_req));
    // The text has to speak of a close, which tells this failure from a timeout with the same kind
    // of status.
    EXPECT_NE(std::string::npos, std::string(wire_last_error()).find("closed"))
        << wire_last_error();
}

} // namespace

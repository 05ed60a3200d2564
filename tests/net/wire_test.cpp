// The frame transport over a plain socket (a socketpair): round trips, the
// header checks, the CRC, the capacity and closed peers.
#include "net/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backup/crc32c.h"
#include "net/tgt.h"
#include "tests/support/test_server.h"

namespace {

// The time a test waits on its own sockets before failing.
constexpr int test_timeout_s = 20;

// Each test gets its own pair of connected stream sockets, fds[0] behind a and fds[1] behind b.
// Frames mostly go in at b and come out at a; the raw descriptors serve to write malformed bytes
// and to see what was left unread.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ignore_sigpipe();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // Both ends get the limit, so a read waiting for bytes that do not come ends in a failed
        // test and not in a hang.
        test_socket_timeout(fds[0], test_timeout_s);
        test_socket_timeout(fds[1], test_timeout_s);
        a.sock = fds[0];
        b.sock = fds[1];
    }
    void TearDown() override {
        // A test may have closed one end already, so tls_conn_close has to bear a second call on
        // the same connection.
        close_a();
        close_b();
    }
    void close_a() { tls_conn_close(&a); }
    void close_b() { tls_conn_close(&b); }
    // Raw bytes onto b's side, as a misbehaving peer would write them.
    void put_raw(const void *p, size_t n) {
        // A failed assertion leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_EQ((ssize_t)n, ::send(fds[1], p, n, MSG_NOSIGNAL));
    }
    void put_header(uint32_t magic, uint16_t version, uint16_t type, uint32_t length,
        uint32_t crc) {
        // The fields go out as given, so a test can pair a header with a wrong CRC or announce a
        // payload it does not send.
        tgt_frame_header h = {magic, version, type, length, crc};
        uint8_t raw[wire_header_size];
        wire_header_encode(&h, raw);
        put_raw(raw, sizeof raw);
    }
    int fds[2] = {-1, -1};
    tgt_conn a, b;
};

TEST_F(WireTest, RoundTripsEmptyOneByteAndLargestPayloadWithTypeUnchanged) {
    std::vector<uint8_t> big(wire_max_payload);
    // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 and so on. A
    // lost or repeated byte shifts everything after it and shows in the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 131 + 7);
    const uint8_t one = 0x5a;
    // The largest frame does not fit the socket buffer, so the sender runs
    // on its own thread; its partial writes are continued by the loop.
    std::thread sender([&] {
        EXPECT_EQ(0, wire_send(&b, 10, nullptr, 0));
        EXPECT_EQ(0, wire_send(&b, 11, &one, 1));
        EXPECT_EQ(0, wire_send(&b, tgt_msg_range_reply, big.data(), (uint32_t)big.size()));
    });
    std::vector<uint8_t> buf(wire_max_payload);
    tgt_frame_header h;
    ASSERT_EQ(0, wire_recv(&a, &h, buf.data(), (uint32_t)buf.size()));
    EXPECT_EQ(10, h.type);
    EXPECT_EQ(0u, h.length);
    EXPECT_EQ(0u, h.crc);
    // The capacity equals the payload here: one byte of room for one byte is enough.
    ASSERT_EQ(0, wire_recv(&a, &h, buf.data(), 1));
    EXPECT_EQ(11, h.type);
    ASSERT_EQ(1u, h.length);
    EXPECT_EQ(one, buf[0]);
    EXPECT_EQ(crc32c_update(0, &one, 1), h.crc);
    ASSERT_EQ(0, wire_recv(&a, &h, buf.data(), (uint32_t)buf.size()));
    // The join has to follow the last read. The sender blocks until a drains the socket, so
    // joining earlier would wait on a thread that is waiting for this one.
    sender.join();
    EXPECT_EQ(tgt_msg_range_reply, h.type);
    EXPECT_EQ(wire_magic, h.magic);
    EXPECT_EQ(wire_version, h.version);
    ASSERT_EQ(big.size(), h.length);
    EXPECT_TRUE(buf == big);
    EXPECT_STREQ("", wire_last_error());
}

TEST_F(WireTest, EmptyFrameIsSixteenBytesAndAnyCrcIsAccepted) {
    ASSERT_EQ(0, wire_send(&b, tgt_msg_chain_end, nullptr, 0));
    uint8_t raw[wire_header_size + 1];
    // The buffer has room for one byte more than a header, so a frame that was too long would
    // return 17 and fail.
    ASSERT_EQ((ssize_t)wire_header_size, ::recv(fds[0], raw, sizeof raw, MSG_DONTWAIT));
    // The magic, then version 3 and type 17 in two bytes each, low byte first, then four bytes of
    // length and four of CRC.
    const uint8_t want[wire_header_size] = {'T', 'O', 'L', 'T', 3, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0,
        0};
    EXPECT_EQ(0, memcmp(want, raw, sizeof want));

    put_header(wire_magic, wire_version, tgt_msg_chain_end, 0, 0xdeadbeef);
    tgt_frame_header h;
    uint8_t buf[1];
    ASSERT_EQ(0, wire_recv(&a, &h, buf, 0));
    EXPECT_EQ(0xdeadbeefu, h.crc);
}

TEST_F(WireTest, FlippedPayloadByteIsCorruptAndTheNextFrameStillReads) {
    uint8_t payload[100];
    memset(payload, 0x33, sizeof payload);
    // The CRC is taken before the flip, so the header describes the undamaged payload.
    uint32_t crc = crc32c_update(0, payload, sizeof payload);
    payload[57] ^= 0x01;
    put_header(wire_magic, wire_version, tgt_msg_range_reply, sizeof payload, crc);
    put_raw(payload, sizeof payload);
    // This good frame waits behind the damaged one. It can be read only if wire_recv takes all 100
    // payload bytes off the socket before it reports the mismatch.
    ASSERT_EQ(0, wire_send(&b, tgt_msg_ack, "ok", 2));

    tgt_frame_header h = {};
    h.type = 999;
    uint8_t buf[256];
    EXPECT_EQ(status_corrupt, wire_recv(&a, &h, buf, sizeof buf));
    EXPECT_EQ(999, h.type) << "header written on failure";
    EXPECT_STREQ("", wire_last_error());
    ASSERT_EQ(0, wire_recv(&a, &h, buf, sizeof buf));
    EXPECT_EQ(tgt_msg_ack, h.type);
    EXPECT_EQ(0, memcmp(buf, "ok", 2));
}

TEST_F(WireTest, BadMagicVersionOrLengthIsAProtocolError) {
    // Each row spoils one field and keeps the others valid: the versions on either side of 3, a
    // magic with its lowest byte one too high or its bytes swapped, and lengths from one past the
    // limit up to the largest 32-bit value.
    struct row {
        uint32_t magic;
        uint16_t version;
        uint32_t length;
    } rows[] = {
        {wire_magic, 2, 0},
        {wire_magic, 4, 0},
        {0x544C4F55, wire_version, 0},
        {0x544F4C54, wire_version, 0}, // "TLOT": the byte order matters
        {wire_magic, wire_version, wire_max_payload + 1},
        {wire_magic, wire_version, 0xffffffffu},
    };
    // The rows share one connection, so each refused header must be consumed whole, or the next
    // row would be read from the wrong byte.
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << r.magic << " v" << r.version << " len " << r.length);
        put_header(r.magic, r.version, tgt_msg_ack, r.length, 0);
        tgt_frame_header h = {};
        uint8_t buf[16];
        // The oversized lengths also exceed this 16-byte buffer. Getting status_protocol and not
        // status_invalid shows that the frame limit is tested before the capacity.
        EXPECT_EQ(status_protocol, wire_recv(&a, &h, buf, sizeof buf));
        EXPECT_EQ(0u, h.magic);
        EXPECT_STREQ("", wire_last_error());
    }
}

TEST_F(WireTest, PayloadOverCapacityIsRefusedUnread) {
    uint8_t payload[64] = {1, 2, 3};
    ASSERT_EQ(0, wire_send(&b, tgt_msg_ack, payload, sizeof payload));
    tgt_frame_header h = {};
    // One byte less than the payload needs.
    uint8_t buf[63];
    EXPECT_EQ(status_invalid, wire_recv(&a, &h, buf, sizeof buf));
    EXPECT_EQ(0u, h.magic);
    EXPECT_STREQ("", wire_last_error());
    // The payload is still on the connection.
    uint8_t rest[sizeof payload + 1];
    // Exactly 64 bytes are left, so the header was consumed and the payload was not touched.
    EXPECT_EQ((ssize_t)sizeof payload, ::recv(fds[0], rest, sizeof rest, MSG_DONTWAIT));
}

TEST_F(WireTest, SendOverTheLimitIsRefusedAndSendsNothing) {
    std::vector<uint8_t> big(wire_max_payload + 1);
    EXPECT_EQ(status_invalid, wire_send(&b, tgt_msg_block, big.data(), (uint32_t)big.size()));
    EXPECT_STREQ("", wire_last_error());
    uint8_t c;
    // Nothing is queued, so the non-blocking read fails at once; not even a header went out before
    // the refusal.
    EXPECT_EQ(-1, ::recv(fds[0], &c, 1, MSG_DONTWAIT));
}

TEST_F(WireTest, PeerClosingInsideHeaderIsAnIoError) {
    // Half a header, then the peer goes.
    put_raw("TOLT\x03", 5);
    close_b();
    tgt_frame_header h;
    uint8_t buf[64];
    EXPECT_EQ(status_io_error, wire_recv(&a, &h, buf, sizeof buf));
    EXPECT_STREQ("the peer closed the connection", wire_last_error());
}

TEST_F(WireTest, PeerClosingInsidePayloadIsAnIoError) {
    // 40 bytes are announced and 20 follow. The CRC of 0 plays no part, because the stream ends
    // before there is a whole payload to check.
    put_header(wire_magic, wire_version, tgt_msg_range_reply, 40, 0);
    put_raw("twenty bytes of data", 20);
    close_b();
    tgt_frame_header h;
    uint8_t buf[64];
    EXPECT_EQ(status_io_error, wire_recv(&a, &h, buf, sizeof buf));
    EXPECT_STREQ("the peer closed the connection", wire_last_error());
    // A later success clears the text.
    EXPECT_EQ(status_invalid, wire_send(&a, tgt_msg_block, buf, wire_max_payload + 1));
    EXPECT_STREQ("", wire_last_error());
}

TEST_F(WireTest, SendingToAClosedPeerFailsWithoutSignal) {
    close_a();
    // With the default disposition a SIGPIPE would end this test process:
    // the socket path must not raise one at all.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    // The status is kept and checked only after the old SIGPIPE disposition is back.
    status_code rc = wire_send(&b, tgt_msg_ack, "x", 1);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(status_io_error, rc);
    EXPECT_EQ(0, strncmp("send failed: ", wire_last_error(), 13)) << wire_last_error();
    // The prefix is 13 characters long; a reason must follow it.
    EXPECT_GT(strlen(wire_last_error()), 13u);
}

TEST(WireError, IsCutAt255CharactersAndBelongsToItsThread) {
    std::string longer(400, 'e');
    wire_set_error("%s", longer.c_str());
    EXPECT_EQ(255u, strlen(wire_last_error()));
    // A new thread starts with an empty text of its own, and reading it there leaves this thread's
    // text alone.
    std::thread other([] { EXPECT_STREQ("", wire_last_error()); });
    other.join();
    EXPECT_EQ(255u, strlen(wire_last_error()));
}

TEST(WireHeader, EncodesLittleEndianAtFixedOffsets) {
    // The bytes within each number differ, so a swap shows: type 0x0102 must come out as 2, 1 and
    // length 0x00030405 as 5, 4, 3, 0.
    tgt_frame_header h = {wire_magic, wire_version, 0x0102, 0x00030405, 0x0a0b0c0d};
    uint8_t raw[wire_header_size];
    wire_header_encode(&h, raw);
    const uint8_t want[wire_header_size] = {'T', 'O', 'L', 'T', 3, 0, 2, 1, 5, 4, 3, 0, 0x0d, 0x0c,
        0x0b, 0x0a};
    EXPECT_EQ(0, memcmp(want, raw, sizeof raw));
    tgt_frame_header back;
    wire_header_decode(raw, &back);
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

// A request's text field goes out zero-filled past the text and terminated
// even when the text fills it, whatever the buffer held before.
TEST(WirePutText, ZeroFillsTheFieldAndKeepsItsLastByteNul) {
    // Seven characters fit beside the final NUL, so "abcdefg" stays whole and the eleven letters
    // of "abcdefghijk" are cut to the same seven. A null text gives the same zeros as an empty
    // one.
    struct row {
        const char *text;
        std::string want; // all 8 bytes of the field
    };
    const row rows[] = {
        {nullptr, std::string(8, '\0')},
        {"", std::string(8, '\0')},
        {"abc", std::string("abc") + std::string(5, '\0')},
        {"abcdefg", std::string("abcdefg") + '\0'},
        {"abcdefghijk", std::string("abcdefg") + '\0'},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        uint8_t field[10];
        memset(field, 'x', sizeof field);
        wire_put_text(field, 8, r.text);
        // The explicit length of 8 brings the NUL bytes into the comparison; any 'x' left from the
        // fill would show.
        EXPECT_EQ(r.want, std::string((const char *)field, 8));
        EXPECT_EQ('x', field[8]) << "wrote past the field";
    }
}

} // namespace

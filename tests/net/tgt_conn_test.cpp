// Connecting to the test storage server: the hello and its reply, and every
// failure of the connect with its ERROR line. The API key must never show up
// in what the connect writes.
#include "net/tgt.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "common/version.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"

namespace {

// Long and distinctive, so a search of the captured stderr cannot hit it by chance. Its 39 bytes
// also leave part of the 64-byte hello field to be filled with zeros.
const char api_key[] = "s3cr3t-api-key-that-must-never-be-shown";

// A test changes cfg first and calls start() after that, because the server is started from cfg as
// it stands then. Tests that need no server skip start() and leave srv null.
class TgtConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ignore_sigpipe();
        c = test_certs_get();
        ASSERT_NE(nullptr, c);
        // The newline at the end of the file is not part of the key. The server expects api_key
        // without it, so an accepted hello also shows that the line end was cut.
        key_ref = "file:" + write_key("api.key", std::string(api_key) + "\n");
        cfg.cert_file = c->server_cert;
        cfg.key_file = c->server_key;
        cfg.api_key = api_key;
    }
    // Runs even after a failed ASSERT in the test body, so a started server is stopped on every
    // path.
    void TearDown() override { test_server_stop(srv); }
    // Returns the path only after the temporary stream has been destroyed, which flushes and
    // closes the file. Binary mode and the string's own length keep CR, LF and NUL bytes exactly
    // as given.
    std::string write_key(const char *name, const std::string &content) {
        std::string path = c->dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void start() { ASSERT_EQ(0, test_server_start(cfg, &srv)); }
    uint16_t port() const { return test_server_port(srv); }
    // Connects with stderr captured into err; the record starts dirty so
    // that the closed state on failure is the connect's doing.
    status_code connect(const std::string &host, uint16_t p, const std::string &ca,
        const std::string &ref, const char *secret = api_key) {
        conn.sock = 12345;
        conn.capabilities = 99;
        ::testing::internal::CaptureStderr();
        // Only this call runs while stderr is captured, so an empty err means that the connect
        // itself wrote nothing.
        status_code rc = tgt_connect(host.c_str(), p, ca.c_str(), ref.c_str(), &conn);
        err = ::testing::internal::GetCapturedStderr();
        // The search takes secret as a C string and so stops at its first NUL. A test with another
        // key than api_key must pass that key, or a telling part of it.
        EXPECT_EQ(std::string::npos, err.find(secret)) << "the API key was written out";
        return rc;
    }
    void expect_closed() {
        EXPECT_EQ(-1, conn.sock);
        EXPECT_EQ(nullptr, conn.tls);
        EXPECT_EQ(0u, conn.capabilities);
    }

    const test_certs *c = nullptr;
    std::string key_ref;
    test_server_config cfg;
    // Null while no server runs. A test that stops its server itself must set this back to null,
    // or TearDown would stop the same server again.
    test_server *srv = nullptr;
    tgt_conn conn;
    std::string err;
};

TEST_F(TgtConnectTest, AcceptedHelloOpensTheConnection) {
    // Has to arrive in conn.capabilities in place of the 99 that connect() put there.
    cfg.capabilities = tgt_cap_retention;
    start();
    ASSERT_EQ(0, connect("localhost", port(), c->ca_cert, key_ref)) << err;
    EXPECT_EQ("", err);
    EXPECT_GE(conn.sock, 0);
    EXPECT_NE(nullptr, conn.tls);
    EXPECT_EQ(tgt_cap_retention, conn.capabilities);
    EXPECT_EQ(0u, conn.uploads_sent);
    EXPECT_EQ(0u, conn.highest_ack);

    auto hellos = test_server_hellos(srv);
    ASSERT_EQ(1u, hellos.size());
    const std::vector<uint8_t> &h = hellos[0];
    ASSERT_EQ(tgt_hello_size, h.size());
    // The protocol number is 3, sent as 16 bits in little-endian order.
    EXPECT_EQ(3, wire_get_le16(&h[tgt_hello_off_protocol]));
    EXPECT_STREQ(tolvar_version_text, (const char *)&h[tgt_hello_off_client_version]);
    // The last byte of the version field stays zero, so the text in it is terminated whatever its
    // length.
    EXPECT_EQ(0, h[tgt_hello_off_client_version + tgt_hello_client_version_size - 1]);
    char name[64] = {};
    // The size passed is one less than the array, so the last zero byte survives even if the host
    // name is cut without a terminator.
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(0, strncmp(name, (const char *)&h[tgt_hello_off_computer_name], 63));
    // Key bytes followed by zeros up to the field size. Comparing the whole field shows that no
    // stray bytes follow the key in the hello.
    uint8_t want_key[tgt_hello_api_key_size] = {};
    memcpy(want_key, api_key, strlen(api_key));
    EXPECT_EQ(0, memcmp(want_key, &h[tgt_hello_off_api_key], sizeof want_key));
    EXPECT_EQ(1u, wire_get_le32(&h[tgt_hello_off_client_flags]));

    // The connection carries requests: the server rejects one it has no
    // handler for, in order, on the same session.
    ASSERT_EQ(0, wire_send(&conn, tgt_msg_find_parent, "x", 1));
    // Roomy enough for a full rejection of tgt_reject_size bytes, which is the reply expected
    // here.
    uint8_t buf[512];
    tgt_frame_header fh;
    ASSERT_EQ(0, wire_recv(&conn, &fh, buf, sizeof buf));
    EXPECT_EQ(tgt_msg_reject, fh.type);
    // The 12 is tgt_msg_find_parent in decimal, so the text also proves that the type sent above
    // reached the server intact.
    EXPECT_STREQ("unexpected message type 12", (const char *)buf + tgt_reject_off_text);

    tls_conn_close(&conn);
    // A second close of the same record must do no harm, which lets cleanup code close without
    // asking whether it was done before.
    tls_conn_close(&conn);
    EXPECT_EQ(-1, conn.sock);
}

TEST_F(TgtConnectTest, SixtyFourByteKeyFillsTheFieldWithoutTerminator) {
    std::string key64(64, 'K');
    // Different first and last bytes make a shifted key or a lost 64th byte visible in the
    // comparison.
    key64[0] = 'a';
    key64[63] = 'z';
    cfg.api_key = key64;
    start();
    // Trailing CR LF in the file is cut by the resolver.
    std::string ref = "file:" + write_key("key64", key64 + "\r\n");
    ASSERT_EQ(0, connect("127.0.0.1", port(), c->ca_cert, ref, key64.c_str())) << err;
    auto hellos = test_server_hellos(srv);
    ASSERT_EQ(1u, hellos.size());
    EXPECT_EQ(0, memcmp(key64.data(), &hellos[0][tgt_hello_off_api_key], 64));
    // A 65th byte written for the key, such as a terminating NUL, would show up as a changed flag
    // value.
    EXPECT_EQ(1, hellos[0][tgt_hello_off_client_flags]) << "the key overran its field";
    // Must come before the next connect(), which overwrites conn.sock and would lose the open
    // descriptor.
    tls_conn_close(&conn);

    // A literal is allowed here (main refuses it before we get this far).
    ASSERT_EQ(0, connect("localhost", port(), c->ca_cert, key64, key64.c_str())) << err;
    tls_conn_close(&conn);
}

TEST_F(TgtConnectTest, KeyWithANulInsideGoesWholeIntoTheHello) {
    // The server compares all 64 bytes of the field: a key cut at its NUL
    // is refused.
    const std::string key("abc\0defghij", 11);
    // The key has 11 bytes: "abc", a NUL and "defghij". The explicit length in its constructor
    // keeps the part behind the NUL, which a plain C string would drop.
    cfg.api_key = key;
    start();
    std::string ref = "file:" + write_key("key-nul", key + "\n");
    // The part behind the NUL is given as the secret, because a search for the whole key as a C
    // string would look for "abc" only.
    ASSERT_EQ(0, connect("127.0.0.1", port(), c->ca_cert, ref, "defghij")) << err;
    auto hellos = test_server_hellos(srv);
    ASSERT_EQ(1u, hellos.size());
    uint8_t want[tgt_hello_api_key_size] = {};
    memcpy(want, key.data(), key.size());
    EXPECT_EQ(0, memcmp(want, &hellos[0][tgt_hello_off_api_key], sizeof want));
    tls_conn_close(&conn);
}

// A reply of 165 bytes is accepted but yields capabilities 0, while from 166 bytes on the server's
// value is taken. 512 bytes still fit the client's buffer and 513 are refused.
TEST_F(TgtConnectTest, HelloReplyLengthDecidesCapabilities) {
    struct row {
        uint32_t size;
        status_code want;
        uint32_t caps;
    } rows[] = {
        {165, 0, 0}, {166, 0, 0x80000002u}, {512, 0, 0x80000002u},
        {513, status_invalid, 0}, // over the client's 512-byte reply buffer
    };
    // Has the top bit and a low bit set, so a value cut to 16 bits would not compare equal.
    cfg.capabilities = 0x80000002u;
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        cfg.hello_reply_size = r.size;
        // The reply size belongs to the server's configuration, so each row gets a server of its
        // own.
        start();
        EXPECT_EQ(r.want, connect("localhost", port(), c->ca_cert, key_ref));
        // Holds for the refused row as well: an oversized reply gives a status but no log line.
        EXPECT_EQ("", err);
        EXPECT_EQ(r.caps, conn.capabilities);
        if (r.want != 0)
            expect_closed();
        tls_conn_close(&conn);
        test_server_stop(srv);
        srv = nullptr;
    }
}

// A port on which nothing listens: bound once, then released.
uint16_t unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to choose a free one at bind; getsockname then tells
    // which one it was.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Descriptors this process holds, to see that a failed connect gives back
// its socket.
int open_fd_count() {
    // The count is higher than the real number, since it includes the entries "." and ".." and the
    // descriptor of this opendir. With 3 descriptors open it gives 6. Only the difference between
    // two calls means anything, and there the surplus cancels out.
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

test_server_handler reply_with(uint16_t type, uint32_t size) {
    // type and size are captured by value because the handler runs long after reply_with has
    // returned.
    return [type, size](test_server_session &s, const tgt_frame_header &, const uint8_t *) {
        std::vector<uint8_t> payload(size, 0);
        wire_send(&s.conn, type, payload.data(), size);
        return test_server_continue;
    };
}

// Each row breaks one step of the connect, from resolving the key to the reply to the hello. The
// shared checks then ask for the status, the closed record, at most one log line and an unchanged
// descriptor count.
TEST_F(TgtConnectTest, EveryFailureLogsItsLineAndLeavesTheRecordClosed) {
    const std::string handshake_tail =
        " failed (protocol error, status=-8) -- check that --tls-ca matches the "
        "certificate tolvar_target is using and that the system clock is correct";
    const std::string long_text(300, 'r');
    // One byte more than the hello field holds, so it must be refused rather than cut.
    const std::string key65(65, 'L');
    struct row {
        const char *what;
        std::function<void(test_server_config &)> server; // null: no server needed
        std::string host, ca, ref;
        status_code want;
        std::string line; // the ERROR text, "%u" for the port; empty: nothing logged
    } rows[] = {
        {"empty key reference", nullptr, "localhost", c->ca_cert, "", -3,
            "invalid API key value: empty secret value"},
        {"missing key file", nullptr, "localhost", c->ca_cert, "file:" + c->dir + "/none.key", -4,
            "cannot resolve the API key (not found, status=-4)"},
        {"kms reference", nullptr, "localhost", c->ca_cert, "kms:https://kms.invalid/k", -6,
            "cannot resolve the API key (not supported, status=-6)"},
        {"65-byte key", nullptr, "localhost", c->ca_cert, key65, -3,
            "cannot resolve the API key (invalid argument or request, status=-3)"},
        {"unknown host", nullptr, "no-such-host.invalid", c->ca_cert, key_ref, -1,
            "cannot resolve target host 'no-such-host.invalid': "},
        {"nothing listening", nullptr, "127.0.0.1", c->ca_cert, key_ref, -1,
            "cannot connect to target 127.0.0.1:%u: WSA error 111"},
        {"CA file missing", [](test_server_config &) {}, "localhost", c->dir + "/no-ca.pem",
            key_ref, -3,
            "cannot set up TLS with CA file '" + c->dir +
                "/no-ca.pem' (invalid argument or request, status=-3)"},
        {"unrelated CA", [](test_server_config &) {}, "localhost", c->unrelated_ca, key_ref, -8,
            "TLS handshake with localhost:%u" + handshake_tail},
        {"certificate for another host",
            [this](test_server_config &s) {
                // Only the server's certificate and key change; the client still uses the CA file
                // that works in the other tests.
                s.cert_file = c->other_cert;
                s.key_file = c->other_key;
            },
            "localhost", c->ca_cert, key_ref, -8,
            "TLS handshake with localhost:%u" + handshake_tail},
        {"wrong API key", [](test_server_config &s) { s.api_key = "another key"; }, "localhost",
            c->ca_cert, key_ref, -3, "tolvar_target (hello): invalid API key"},
        {"rejection of 259 bytes",
            [](test_server_config &s) {
                test_server_on(s, tgt_msg_hello,
                    [](test_server_session &ss, const tgt_frame_header &, const uint8_t *) {
                        // One byte short of a full rejection. The text is in the payload, yet it
                        // must not be shown, and the line says that no message was sent.
                        test_server_reject(ss, "hidden", tgt_reject_size - 1);
                        return test_server_continue;
                    });
            },
            "localhost", c->ca_cert, key_ref, -3,
            "tolvar_target (hello) rejected the request (no message sent)"},
        {"rejection text over 255 characters",
            [&long_text](test_server_config &s) {
                // The text is refused to a client with the wrong key, hence the other api_key
                // below. The newline at the end of the expected line proves that the log stops
                // after 255 of the 300 characters.
                s.reject_text = long_text;
                s.api_key = "x";
            },
            "localhost", c->ca_cert, key_ref, -3,
            "tolvar_target (hello): " + long_text.substr(0, 255) + "\n"},
        {"answer of another type",
            [](test_server_config &s) {
                // 166 bytes is a good size for a hello reply, so the type alone is what makes this
                // answer wrong.
                test_server_on(s, tgt_msg_hello, reply_with(tgt_msg_find_reply, 166));
            },
            "localhost", c->ca_cert, key_ref, -8, ""},
        {"server hangs up after the hello",
            [](test_server_config &s) {
                test_server_on(s, tgt_msg_hello,
                    [](test_server_session &, const tgt_frame_header &, const uint8_t *) {
                        // Closes without any reply, which the client must report as an I/O error
                        // and not as a protocol error.
                        return test_server_close;
                    });
            },
            "localhost", c->ca_cert, key_ref, -1, ""},
    };
    // Taken before any row has started a server, so it is the level that every row has to return
    // to.
    const int fds_before = open_fd_count();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        uint16_t p = unused_port();
        // The row's function edits cfg in place. Without this copy, a wrong key or certificate
        // would carry over into the rows that follow.
        test_server_config saved = cfg;
        if (r.server) {
            r.server(cfg);
            start();
            p = port();
        }
        status_code rc = connect(r.host, p, r.ca, r.ref);
        // connect() has searched the output for api_key only, while the secret of this row is the
        // literal key in the reference.
        if (r.ref == key65) {
            EXPECT_EQ(std::string::npos, err.find(key65));
        }
        EXPECT_EQ(r.want, rc);
        expect_closed();
        if (r.line.empty()) {
            EXPECT_EQ("", err);
        } else {
            char want[1024];
            // The line serves as the format string, so it may hold no percent sign besides the one
            // "%u". In lines without it the extra port argument is ignored.
            snprintf(want, sizeof want, r.line.c_str(), (unsigned)p);
            // A search and not a full comparison, because other text may stand before the level,
            // and the unknown host line goes on with the resolver's own message.
            EXPECT_NE(std::string::npos, err.find(std::string(" ERROR ") + want)) << err;
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        }
        tls_conn_close(&conn);
        test_server_stop(srv);
        srv = nullptr;
        cfg = saved;
        // Counted only after the connection is closed and the server stopped, since both hold
        // descriptors in this same process.
        EXPECT_EQ(fds_before, open_fd_count()) << "a descriptor was left open";
    }
}

// Every rejection line takes its text from here: none below the payload's
// full size, otherwise the text up to its NUL or its 255th character.
TEST(TgtRejectionText, GivesTheTextOnlyOfAFullPayload) {
    uint8_t payload[tgt_reject_size];
    memset(payload, 'q', sizeof payload);
    // Known content, to show that a refused payload leaves the caller's buffer alone.
    char text[tgt_reject_text_size] = "untouched";
    EXPECT_FALSE(tgt_rejection_text(payload, 0, text));
    EXPECT_FALSE(tgt_rejection_text(payload, tgt_reject_size - 1, text));
    EXPECT_STREQ("untouched", text);
    ASSERT_TRUE(tgt_rejection_text(payload, tgt_reject_size, text));
    // No NUL is in the payload, so the result is 255 characters and the terminator is added by the
    // function.
    EXPECT_EQ(std::string(255, 'q'), text);
    // 15 bytes are the 14 characters and their NUL. The 'q' bytes still behind them must not
    // appear in the text.
    memcpy(payload + tgt_reject_off_text, "no such backup", 15);
    ASSERT_TRUE(tgt_rejection_text(payload, tgt_reject_size, text));
    EXPECT_STREQ("no such backup", text);
}

TEST(TgtLogRejection, CutsTheTextAtItsLastByte) {
    // Longer than a full rejection and without any NUL, so only the size of the text field can end
    // the text. The second call uses the exact size and must give the same 255 characters.
    uint8_t payload[300];
    memset(payload, 'q', sizeof payload);
    ::testing::internal::CaptureStderr();
    tgt_log_rejection(payload, sizeof payload, "find parent");
    tgt_log_rejection(payload, tgt_reject_size, "end backup");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string text(255, 'q');
    // The newline directly after the text proves that no 256th character was logged.
    EXPECT_NE(std::string::npos, err.find("tolvar_target (find parent): " + text + "\n")) << err;
    EXPECT_NE(std::string::npos, err.find("tolvar_target (end backup): " + text + "\n")) << err;
}

} // namespace

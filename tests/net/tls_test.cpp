// TLS contexts, handshakes with chain and host checks, whole-buffer reads and
// writes and their failure texts, closing. Both ends run in this process
// over a socketpair, the server side on a thread.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tgt.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_server.h"

namespace {

constexpr int test_timeout_s = 20;

const test_certs &certs() {
    const test_certs *c = test_certs_get();
    if (!c) {
        ADD_FAILURE() << "no test certificates";
        static test_certs none;
        return none;
    }
    return *c;
}

// One client and one server end after a handshake attempt. The records start
// with a marker so that a failed handshake can be seen to leave them alone.
struct session_pair {
    status_code client_rc = 1, server_rc = 1;
    tgt_conn client, server;
    int fds[2] = {-1, -1};

    session_pair() {
        client.capabilities = 77;
        server.capabilities = 77;
    }
    ~session_pair() {
        tls_conn_close(&client);
        tls_conn_close(&server);
        // A failed handshake leaves the sockets to their owner.
        if (client_rc != 0 && fds[0] >= 0)
            close(fds[0]);
        if (server_rc != 0 && fds[1] >= 0)
            close(fds[1]);
    }
};

void handshake(session_pair &p, const std::string &cert, const std::string &key,
    const std::string &ca, const char *host) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.fds));
    test_socket_timeout(p.fds[0], test_timeout_s);
    test_socket_timeout(p.fds[1], test_timeout_s);
    tls_ctx *sctx = nullptr, *cctx = nullptr;
    ASSERT_EQ(0, tls_server_ctx_new(cert.c_str(), key.c_str(), &sctx));
    ASSERT_EQ(0, tls_client_ctx_new(ca.c_str(), &cctx));
    std::thread server([&] { p.server_rc = tls_accept(sctx, p.fds[1], &p.server); });
    p.client_rc = tls_connect(cctx, p.fds[0], host, &p.client);
    if (p.client_rc != 0)
        shutdown(p.fds[0], SHUT_RDWR); // lets a server still in its handshake give up
    server.join();
    // Sessions hold their contexts alive on their own.
    tls_ctx_free(sctx);
    tls_ctx_free(cctx);
    EXPECT_EQ(0u, ERR_peek_error()) << "handshake left errors queued";
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ignore_sigpipe();
        ASSERT_NE(nullptr, test_certs_get());
    }
};

TEST_F(TlsTest, ContextConstructorsRefuseUnusableFiles) {
    const test_certs &c = certs();
    tls_ctx *ctx = (tls_ctx *)&c; // anything but null, to see it cleared
    EXPECT_EQ(status_invalid, tls_client_ctx_new((c.dir + "/missing.pem").c_str(), &ctx));
    EXPECT_EQ(nullptr, ctx);
    ctx = (tls_ctx *)&c;
    EXPECT_EQ(status_invalid, tls_client_ctx_new(c.not_pem.c_str(), &ctx));
    EXPECT_EQ(nullptr, ctx);

    struct row {
        std::string cert, key;
    } rows[] = {
        {c.server_cert, c.other_key}, // not a pair
        {c.dir + "/missing.pem", c.server_key},
        {c.server_cert, c.dir + "/missing.key"},
        {c.not_pem, c.server_key},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cert + " / " + r.key);
        ctx = (tls_ctx *)&c;
        EXPECT_EQ(status_invalid, tls_server_ctx_new(r.cert.c_str(), r.key.c_str(), &ctx));
        EXPECT_EQ(nullptr, ctx);
    }
    EXPECT_EQ(0u, ERR_peek_error());
    tls_ctx_free(nullptr);
}

TEST_F(TlsTest, HandshakeChecksTheChainAndTheHost) {
    const test_certs &c = certs();
    struct row {
        const char *what;
        std::string cert, key, ca;
        const char *host;
        status_code want;
    } rows[] = {
        {"DNS name", c.server_cert, c.server_key, c.ca_cert, "localhost", 0},
        {"IP literal", c.server_cert, c.server_key, c.ca_cert, "127.0.0.1", 0},
        {"other IP literal", c.server_cert, c.server_key, c.ca_cert, "::1", status_protocol},
        {"other DNS name", c.server_cert, c.server_key, c.ca_cert, "other.invalid",
            status_protocol},
        {"certificate for another host", c.other_cert, c.other_key, c.ca_cert, "localhost",
            status_protocol},
        {"that host itself", c.other_cert, c.other_key, c.ca_cert, "other.invalid", 0},
        {"unrelated CA", c.server_cert, c.server_key, c.unrelated_ca, "localhost", status_protocol},
        {"empty host", c.server_cert, c.server_key, c.ca_cert, "", status_protocol},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        session_pair p;
        handshake(p, r.cert, r.key, r.ca, r.host);
        ASSERT_EQ(r.want, p.client_rc);
        if (r.want == 0) {
            EXPECT_EQ(0, p.server_rc);
            EXPECT_EQ(p.fds[0], p.client.sock);
            EXPECT_NE(nullptr, p.client.tls);
            EXPECT_EQ(0u, p.client.capabilities);
            EXPECT_EQ(0u, p.client.uploads_sent);
            EXPECT_EQ(0u, p.client.highest_ack);
            EXPECT_EQ(p.fds[1], p.server.sock);
        } else {
            EXPECT_EQ(-1, p.client.sock);
            EXPECT_EQ(nullptr, p.client.tls);
            EXPECT_EQ(77u, p.client.capabilities);
        }
    }
}

class TlsSessionTest : public TlsTest {
protected:
    void SetUp() override {
        TlsTest::SetUp();
        handshake(p, certs().server_cert, certs().server_key, certs().ca_cert, "localhost");
        ASSERT_EQ(0, p.client_rc);
        ASSERT_EQ(0, p.server_rc);
    }
    session_pair p;
};

TEST_F(TlsSessionTest, FramesTravelThroughTheSession) {
    std::vector<uint8_t> data(3 * 1024 * 1024 + 5);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i ^ (i >> 9));
    std::thread sender([&] {
        EXPECT_EQ(0, wire_send(&p.server, tgt_msg_range_reply, data.data(), (uint32_t)data.size()));
        EXPECT_EQ(0, wire_send(&p.server, tgt_msg_chain_end, nullptr, 0));
    });
    std::vector<uint8_t> buf(data.size());
    tgt_frame_header h;
    ASSERT_EQ(0, wire_recv(&p.client, &h, buf.data(), (uint32_t)buf.size()));
    EXPECT_EQ(tgt_msg_range_reply, h.type);
    EXPECT_TRUE(buf == data);
    ASSERT_EQ(0, wire_recv(&p.client, &h, buf.data(), (uint32_t)buf.size()));
    EXPECT_EQ(tgt_msg_chain_end, h.type);
    sender.join();
    EXPECT_EQ(0, tls_write_all(p.client.tls, nullptr, 0));
    EXPECT_EQ(0, tls_read_all(p.client.tls, nullptr, 0));
}

TEST_F(TlsSessionTest, ClosingAlertWhileReadingIsThePeerClosing) {
    std::thread closer([&] { tls_conn_close(&p.server); });
    uint8_t buf[16];
    EXPECT_EQ(status_io_error, tls_read_all(p.client.tls, buf, sizeof buf));
    closer.join();
    EXPECT_STREQ("the peer closed the TLS connection", wire_last_error());
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(TlsSessionTest, AbruptEndWhileReadingFails) {
    // The peer's socket goes away without a closing alert.
    shutdown(p.server.sock, SHUT_RDWR);
    uint8_t buf[16];
    tgt_frame_header h;
    EXPECT_EQ(status_io_error, wire_recv(&p.client, &h, buf, sizeof buf));
    std::string text = wire_last_error();
    EXPECT_TRUE(text.rfind("TLS receive failed: ", 0) == 0 ||
                text == "the connection was closed unexpectedly by the peer or the network")
        << text;
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(TlsSessionTest, WritingToAGonePeerFailsWithoutSignal) {
    shutdown(p.server.sock, SHUT_RDWR);
    // SIGPIPE is ignored (as main does), so this is a failure, not an exit.
    uint8_t buf[16] = {};
    status_code rc = 0;
    for (int i = 0; i < 64 && rc == 0; i++)
        rc = tls_write_all(p.client.tls, buf, sizeof buf);
    EXPECT_EQ(status_io_error, rc);
    EXPECT_STREQ("TLS send failed: Broken pipe", wire_last_error());
    EXPECT_EQ(0u, ERR_peek_error());
}

// The state letter of this process's thread tid as /proc shows it, '?' when
// it cannot be read.
char thread_state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

std::atomic<int> signals_handled{0};

// A signal with a handler installed without SA_RESTART cuts a blocked read
// or write short with EINTR, as stopping and continuing the process does to
// a socket with a timeout; either loop must carry on. The blocked side
// waits for its peer: a read for bytes not yet sent, a write of more than
// the socket buffers hold for a reader not yet reading. A write that has
// moved some bytes returns their count instead, and the library writes the
// rest with a call that waits from the start: so the signal comes a few
// times, each once the thread waits again.
TEST_F(TlsTest, ReadsAndWritesCutShortBySignalsCarryOn) {
    struct sigaction on_signal = {}, before = {};
    on_signal.sa_handler = [](int) { signals_handled++; };
    ASSERT_EQ(0, sigaction(SIGUSR1, &on_signal, &before));
    std::vector<uint8_t> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + (i >> 12));
    for (bool blocked_reads : {true, false}) {
        SCOPED_TRACE(blocked_reads ? "read" : "write");
        session_pair p;
        handshake(p, certs().server_cert, certs().server_key, certs().ca_cert, "localhost");
        ASSERT_EQ(0, p.client_rc);
        ASSERT_EQ(0, p.server_rc);
        std::vector<uint8_t> got(data.size());
        std::atomic<pid_t> tid{0};
        std::atomic<bool> ended{false};
        status_code rc = 1;
        std::string why;
        std::thread blocked([&] {
            tid = (pid_t)syscall(SYS_gettid);
            rc = blocked_reads ? tls_read_all(p.client.tls, got.data(), got.size())
                               : tls_write_all(p.client.tls, data.data(), data.size());
            why = wire_last_error();
            ended = true;
        });
        while (tid == 0)
            std::this_thread::yield();
        for (int round = 0; round < 3 && !ended; round++) {
            // 'S': asleep in a wait, which here is always the socket call.
            for (int i = 0; i < 20000 && !ended && thread_state(tid) != 'S'; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int handled = signals_handled;
            pthread_kill(blocked.native_handle(), SIGUSR1);
            while (signals_handled == handled && !ended)
                std::this_thread::yield();
        }
        status_code peer = 1;
        if (!ended)
            peer = blocked_reads ? tls_write_all(p.server.tls, data.data(), data.size())
                                 : tls_read_all(p.server.tls, got.data(), got.size());
        blocked.join();
        EXPECT_EQ(0, rc) << why;
        EXPECT_EQ(0, peer);
        EXPECT_TRUE(got == data);
    }
    sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(TlsSessionTest, CloseIsSafeTwiceAndOnAClosedRecord) {
    tls_conn_close(&p.client);
    EXPECT_EQ(nullptr, p.client.tls);
    EXPECT_EQ(-1, p.client.sock);
    tls_conn_close(&p.client);
    tgt_conn closed;
    tls_conn_close(&closed);
    EXPECT_EQ(-1, closed.sock);
}

} // namespace

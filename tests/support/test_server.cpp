// The test storage server. This file calls the socket API (socket, bind,
// listen, accept4, shutdown, setsockopt) directly.
#include "tests/support/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace {

// Receive and send timeout of every server socket, so nothing can hang.
constexpr int server_socket_timeout_s = 30;

} // namespace

// State shared by the accept thread, one thread per connection and the test's own thread. cfg,
// ctx, listen_fd and port are set before the accept thread starts and then just read, so they need
// no lock.
struct test_server {
    test_server_config cfg;
    tls_ctx *ctx = nullptr;
    int listen_fd = -1;
    uint16_t port = 0;
    std::thread accept_thread;
    // Atomic because accept_loop also reads it without holding mu.
    std::atomic<bool> stopping{false};

    std::mutex mu; // guards everything below
    std::vector<std::thread> sessions;
    std::set<int> open_fds; // sockets of live sessions, to wake them at stop
    std::vector<std::vector<uint8_t>> hellos;
    uint32_t accepted = 0;
};

namespace {

bool key_matches(const test_server &srv, const uint8_t *payload, uint32_t length) {
    // The length is checked before the key field is read from the payload.
    if (length != tgt_hello_size)
        return false;
    // The expected key is padded with zeros to the full field and compared over all of it, so
    // extra bytes after a matching start are refused. A configured key longer than the field is
    // cut to fit.
    uint8_t want[tgt_hello_api_key_size] = {};
    memcpy(want, srv.cfg.api_key.data(), std::min<size_t>(srv.cfg.api_key.size(), sizeof want));
    return memcmp(payload + tgt_hello_off_api_key, want, sizeof want) == 0;
}

test_server_next builtin_hello(test_server_session &s, const uint8_t *payload, uint32_t length) {
    if (!key_matches(*s.server, payload, length)) {
        test_server_reject(s, s.server->cfg.reject_text.c_str());
        // The session stays open after a rejection, so the client can read the message and may
        // send another frame.
        return test_server_continue;
    }
    std::vector<uint8_t> reply(s.server->cfg.hello_reply_size, 0);
    // The reply size is set by the test. Below the minimum the reply goes out as zeros, without a
    // write past its end.
    if (reply.size() >= tgt_hello_reply_min_size)
        wire_put_le32(reply.data() + tgt_hello_reply_off_capabilities, s.server->cfg.capabilities);
    if (wire_send(&s.conn, tgt_msg_hello_reply, reply.data(), (uint32_t)reply.size()) != 0)
        return test_server_close;
    return test_server_continue;
}

test_server_next dispatch(test_server_session &s, const tgt_frame_header &h,
    const uint8_t *payload) {
    test_server &srv = *s.server;
    // Hellos are recorded before a handler is chosen, so test_server_hellos also shows those that
    // are rejected or handled by the test. The lock ends with this block; a handler therefore runs
    // without mu and can call test_server_hellos or test_server_accepted without a deadlock.
    if (h.type == tgt_msg_hello) {
        std::lock_guard<std::mutex> lock(srv.mu);
        srv.hellos.emplace_back(payload, payload + h.length);
    }
    // A handler set by the test comes first, so it can replace the built-in hello as well.
    auto it = srv.cfg.handlers.find(h.type);
    if (it != srv.cfg.handlers.end())
        return it->second(s, h, payload);
    if (h.type == tgt_msg_hello)
        return builtin_hello(s, payload, h.length);
    char text[64];
    snprintf(text, sizeof text, "unexpected message type %u", (unsigned)h.type);
    test_server_reject(s, text);
    return test_server_continue;
}

void serve_frames(test_server_session &s) {
    uint32_t cap = s.server->cfg.recv_capacity;
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // requested.
    uint8_t *buf = (uint8_t *)malloc(cap ? cap : 1);
    if (!buf)
        return;
    for (;;) {
        tgt_frame_header h;
        // The same buffer takes every frame, so a handler that needs the payload later must copy
        // it.
        if (wire_recv(&s.conn, &h, buf, cap) != 0)
            break;
        if (dispatch(s, h, buf) == test_server_close)
            break;
    }
    free(buf);
}

void serve_session(test_server *srv, int fd, uint32_t index) {
    test_server_session s{srv, tgt_conn{}, index, nullptr};
    // Set before the TLS handshake, so a client that connects and sends nothing cannot block this
    // thread for good.
    test_socket_timeout(fd, server_socket_timeout_s);
    status_code rc = status_ok;
    if (srv->ctx)
        rc = tls_accept(srv->ctx, fd, &s.conn);
    else
        s.conn.sock = fd;
    if (rc == 0)
        serve_frames(s);
    {
        // Leave the wake-up set before the socket closes, so stop never
        // shuts down a descriptor number that has been reused.
        std::lock_guard<std::mutex> lock(srv->mu);
        srv->open_fds.erase(fd);
    }
    // Once set up, TLS and plain connections both end through tls_conn_close. When tls_accept
    // fails, the descriptor is closed here.
    if (rc == 0)
        tls_conn_close(&s.conn);
    else
        close(fd);
}

void accept_loop(test_server *srv) {
    for (;;) {
        int fd = accept4(srv->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal does not end the loop unless the server is stopping; other accept errors
            // do.
            if (errno == EINTR && !srv->stopping)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(srv->mu);
        // A connection that arrives while the server is stopping is closed without a session.
        if (srv->stopping) {
            close(fd);
            return;
        }
        // Insertion and thread start share one hold of mu. The session needs mu to erase its
        // descriptor, so it cannot do that before the insertion. Indexes count from 0 in the order
        // of acceptance.
        srv->open_fds.insert(fd);
        srv->sessions.emplace_back(serve_session, srv, fd, srv->accepted++);
    }
}

status_code listen_loopback(test_server *srv) {
    srv->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (srv->listen_fd < 0)
        return status_io_error;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests running
    // in parallel do not collide.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(srv->listen_fd, (sockaddr *)&a, sizeof a) != 0 || listen(srv->listen_fd, 16) != 0 ||
        getsockname(srv->listen_fd, (sockaddr *)&a, &len) != 0)
        return status_io_error;
    srv->port = ntohs(a.sin_port);
    return status_ok;
}

// Also clears up a server that was only partly started. The accept thread must be joined or not
// yet started, since destroying a joinable std::thread ends the process.
void free_server(test_server *srv) {
    if (srv->listen_fd >= 0)
        close(srv->listen_fd);
    tls_ctx_free(srv->ctx);
    delete srv;
}

} // namespace

status_code test_server_start(const test_server_config &config, test_server **out) {
    // Both ends of a test usually live in this process; a peer that hangs up
    // must not end it.
    test_ignore_sigpipe();
    test_server *srv = new (std::nothrow) test_server;
    if (!srv)
        return status_no_memory;
    srv->cfg = config;
    status_code rc = status_ok;
    // Either file name is enough to choose TLS; with both empty the server speaks plain TCP.
    if (!config.cert_file.empty() || !config.key_file.empty())
        rc = tls_server_ctx_new(config.cert_file.c_str(), config.key_file.c_str(), &srv->ctx);
    if (rc == 0)
        rc = listen_loopback(srv);
    if (rc != 0) {
        free_server(srv);
        return rc;
    }
    // Started last, when the port and the TLS context are ready and no later step can fail, so the
    // error path above has no thread to stop.
    srv->accept_thread = std::thread(accept_loop, srv);
    *out = srv;
    return status_ok;
}

void test_server_on(test_server_config &config, uint16_t type, test_server_handler handler) {
    config.handlers[type] = std::move(handler);
}

uint16_t test_server_port(const test_server *server) { return server->port; }

void test_server_stop(test_server *server) {
    if (!server)
        return;
    // Set before the shutdown, so the accept thread finds it true when it wakes.
    server->stopping = true;
    // shutdown wakes a thread blocked in accept (or in a read of a session).
    shutdown(server->listen_fd, SHUT_RDWR);
    // Once this thread has ended no session can be added, so the list taken below is complete.
    server->accept_thread.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(server->mu);
        for (int fd : server->open_fds)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without mu, because each session locks mu on its
        // way out and a join under the lock would deadlock.
        sessions.swap(server->sessions);
    }
    for (auto &t : sessions)
        t.join();
    free_server(server);
}

std::vector<std::vector<uint8_t>> test_server_hellos(test_server *server) {
    std::lock_guard<std::mutex> lock(server->mu);
    // Returns a copy, so the test can look at it while sessions go on adding hellos.
    return server->hellos;
}

uint32_t test_server_accepted(test_server *server) {
    std::lock_guard<std::mutex> lock(server->mu);
    return server->accepted;
}

status_code test_server_reject(test_server_session &s, const char *text, uint32_t size) {
    // snprintf cuts a long text to the field and terminates it; the rest of the payload stays
    // zero. A smaller size sends a shortened message, and a larger one is capped at
    // tgt_reject_size.
    uint8_t payload[tgt_reject_size] = {};
    snprintf((char *)payload + tgt_reject_off_text, tgt_reject_text_size, "%s", text);
    return wire_send(&s.conn, tgt_msg_reject, payload,
        size < tgt_reject_size ? size : tgt_reject_size);
}

// Applies to the whole process: a write to a closed connection then fails with EPIPE instead of
// ending the test program.
void test_ignore_sigpipe(void) { signal(SIGPIPE, SIG_IGN); }

void test_socket_timeout(int fd, int seconds) {
    timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool test_server_start_and_connect(const test_server_config &config, const char *ca_file,
    const char *api_key, int timeout_s, test_server **server, tgt_conn *conn) {
    if (test_server_start(config, server) != 0) {
        ADD_FAILURE() << "test server did not start";
        return false;
    }
    if (tgt_connect("127.0.0.1", test_server_port(*server), ca_file, api_key, conn) != 0) {
        // The server is still running and *server is set, so the caller has to stop it after this
        // failure too.
        ADD_FAILURE() << "connect failed";
        return false;
    }
    // Applied after tgt_connect has returned, so timeout_s covers later traffic and not the
    // connection itself.
    test_socket_timeout(static_cast<int>(conn->sock), timeout_s);
    return true;
}

// A stand-in for tolvar_target, built on the project's own server side
// (tls_server_ctx_new, tls_accept, wire_send/wire_recv). It listens on
// 127.0.0.1 on a free port, serves every accepted connection on a thread of
// its own, answers the hello by checking the API key, and hands every later
// frame to the handler registered for its message type.
//
// Extending it: register a handler per message type (test_server_on) before
// test_server_start. A handler answers through the session (wire_send on
// s.conn, or the helpers below) and says whether to keep serving the
// connection. A frame whose type has no handler is answered with a
// rejection "unexpected message type %u". A handler for tgt_msg_hello
// replaces the built-in hello check.
//
// Threads: start and stop on the test's thread; handlers run on the
// session threads (one connection at a time per thread), so state they share
// with the test or with each other needs its own lock. Every socket of the
// server has a 30-second receive and send timeout, so a client that stops
// talking cannot hang the server, and test_server_stop always returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "net/tgt.h"

struct test_server;

// One served connection, as a handler sees it.
struct test_server_session {
    test_server *server;
    tgt_conn conn;  // the accepted connection (TLS unless the config says plain)
    uint32_t index; // 0 for the first connection the server accepted, then 1, 2, ...
    void *user;     // free for handlers: null when the session starts
};

// What a handler answers: keep serving the connection, or close it.
enum test_server_next : int {
    test_server_continue = 0,
    test_server_close = 1,
};

// Called with one received frame; payload holds header.length bytes.
using test_server_handler = std::function<test_server_next(test_server_session &s,
    const tgt_frame_header &header, const uint8_t *payload)>;

struct test_server_config {
    // PEM files of the server certificate and key. Both empty: a plain-socket
    // server without TLS.
    std::string cert_file;
    std::string key_file;
    // The API key the hello must carry (1 to 64 bytes). A hello with another
    // key is rejected with reject_text.
    std::string api_key;
    std::string reject_text = "invalid API key";
    // Written at offset 162 of the hello reply.
    uint32_t capabilities = 0;
    // Length of the hello reply payload (the client reads capabilities only
    // from 166 bytes on).
    uint32_t hello_reply_size = tgt_hello_size;
    // Capacity of each session's receive buffer.
    uint32_t recv_capacity = wire_max_payload;
    // Handlers by message type (see test_server_on).
    std::map<uint16_t, test_server_handler> handlers;
};

// Starts the server: ignores SIGPIPE for the process (test_ignore_sigpipe),
// binds 127.0.0.1 port 0, listens, starts the accept thread. The config is
// copied. 0 with the running server in *out; status_invalid when the
// certificate or key is refused; status_io_error when a socket call fails;
// status_no_memory no memory.
status_code test_server_start(const test_server_config &config, test_server **out);

// Registers (or replaces) the handler of one message type in config, before
// test_server_start.
void test_server_on(test_server_config &config, uint16_t type, test_server_handler handler);

// The port the server listens on.
uint16_t test_server_port(const test_server *server);

// Stops accepting, wakes and closes every open session, joins every thread
// and frees the server. Null does nothing.
void test_server_stop(test_server *server);

// The hello payloads the server has received so far, in order (any thread).
std::vector<std::vector<uint8_t>> test_server_hellos(test_server *server);

// Connections accepted so far.
uint32_t test_server_accepted(test_server *server);

// Answers with a rejection (message 9): 4 zero bytes, then text in a 256-byte
// field. With size below 260 the payload is cut to size bytes (a rejection
// without text). Returns wire_send's status.
status_code test_server_reject(test_server_session &s, const char *text,
    uint32_t size = tgt_reject_size);

// Makes the process ignore SIGPIPE, as main does, so a peer that closes the
// connection gives status_io_error rather than ending the test. Call from every
// network test (e.g. in SetUp or a global environment). Idempotent.
void test_ignore_sigpipe(void);

// Sets a receive and send timeout of seconds on a test's own socket, so a
// test that waits on a silent peer fails instead of hanging.
void test_socket_timeout(int fd, int seconds);

// Starts a server with config and connects a client to it through tgt_connect
// with the CA file and API key reference, giving the client's socket a
// timeout of timeout_s. Records a test failure and returns false when either
// step fails; *server then holds the server if it started (stop it as usual).
bool test_server_start_and_connect(const test_server_config &config, const char *ca_file,
    const char *api_key, int timeout_s, test_server **server, tgt_conn *conn);

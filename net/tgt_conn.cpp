// Connecting to tolvar_target, logging its rejections and a lost
// connection. This file calls the socket API (getaddrinfo, socket, connect,
// setsockopt, close) directly.
#include "net/tgt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/secret.h"
#include "common/version.h"
#include "platform/plat_file.h"
#include "platform/plat_sys.h"

namespace {

// Keepalive of every server socket: first probe after 30 s idle, then every
// 10 s.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;

// Room for the parser's reason and for the resolved key (64 bytes and NUL).
constexpr uint64_t secret_err_size = 128;
constexpr uint64_t key_buf_size = secret_max_len + 1;
static_assert(secret_max_len == tgt_hello_api_key_size,
    "the hello's key field holds the largest secret");

void set_socket_options(int fd) {
    // Failures are ignored: the connection works without them, only slower
    // or with later detection of a dead peer.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = keepalive_idle_s, interval = keepalive_interval_s;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Resolves host and connects to the first address that accepts. 0 with the
// socket in *fd_out, or -1 after logging why.
status_code tcp_connect(const char *host, uint16_t port, int *fd_out) {
    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &list);
    if (rc != 0) {
        log_write(log_error, "cannot resolve target host '%s': %s", host, gai_strerror(rc));
        return status_io_error;
    }
    if (!list) {
        log_write(log_error, "cannot resolve target host '%s': %s", host, "no address returned");
        return status_io_error;
    }
    int fd = -1, last_error = 0;
    for (addrinfo *a = list; a; a = a->ai_next) {
        // Off the standard streams: with standard error closed the socket
        // would become descriptor 2, and log lines would go into the
        // connection.
        int s = plat_fd_above_std(
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s < 0)
            continue;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        last_error = errno;
        close(s);
    }
    freeaddrinfo(list);
    if (fd < 0) {
        log_write(log_error, "cannot connect to target %s:%u: WSA error %d", host,
            static_cast<unsigned>(port), last_error);
        return status_io_error;
    }
    set_socket_options(fd);
    *fd_out = fd;
    return status_ok;
}

// key: the resolver's key_buf_size bytes.
void build_hello(const char *key, uint8_t hello[tgt_hello_size]) {
    memset(hello, 0, tgt_hello_size);
    wire_put_le16(hello + tgt_hello_off_protocol, tgt_hello_protocol);
    snprintf(reinterpret_cast<char *>(hello) + tgt_hello_off_client_version,
        tgt_hello_client_version_size, "%s", tolvar_version_text);
    char name[tgt_hello_computer_name_size] = {};
    if (plat_hostname(name, sizeof name) == 0)
        memcpy(hello + tgt_hello_off_computer_name, name, sizeof name);
    // The resolver hands the key zero-filled through byte 64, so the whole
    // field is the key's bytes and its padding. A NUL inside the key is one
    // of its bytes, not its end; a 64-byte key fills the field with no
    // terminator.
    memcpy(hello + tgt_hello_off_api_key, key, tgt_hello_api_key_size);
    wire_put_le32(hello + tgt_hello_off_client_flags, tgt_hello_client_flags);
}

// The hello exchange on an established session. On 0 *conn holds the
// server's capabilities; on failure the caller closes conn.
status_code say_hello(tgt_conn *conn, const char *key) {
    uint8_t hello[tgt_hello_size];
    build_hello(key, hello);
    status_code rc = wire_send(conn, tgt_msg_hello, hello, sizeof hello);
    OPENSSL_cleanse(hello, sizeof hello);
    if (rc != 0)
        return rc;
    uint8_t reply[tgt_hello_reply_capacity];
    tgt_frame_header h;
    rc = wire_recv(conn, &h, reply, sizeof reply);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        tgt_log_rejection(reply, h.length, "hello");
        return status_invalid;
    }
    if (h.type != tgt_msg_hello_reply)
        return status_protocol;
    if (h.length >= tgt_hello_reply_min_size)
        conn->capabilities = wire_get_le32(reply + tgt_hello_reply_off_capabilities);
    return status_ok;
}

// Everything after the key is in hand; the caller wipes the key.
status_code connect_with_key(const char *host, uint16_t port, const char *ca_file, const char *key,
    tgt_conn *out) {
    int fd = -1;
    status_code rc = tcp_connect(host, port, &fd);
    if (rc != 0)
        return rc;

    tls_ctx *ctx = nullptr;
    rc = tls_client_ctx_new(ca_file, &ctx);
    if (rc != 0) {
        log_write(log_error, "cannot set up TLS with CA file '%s' (%s, status=%d)",
            ca_file ? ca_file : "", status_name(rc), rc);
        close(fd);
        return rc;
    }
    tgt_conn conn;
    rc = tls_connect(ctx, fd, host, &conn);
    // The session keeps the library context alive on its own.
    tls_ctx_free(ctx);
    if (rc != 0) {
        log_write(log_error,
            "TLS handshake with %s:%u failed (%s, status=%d) -- check that --tls-ca matches the certificate "
            "tolvar_target is using and that the system clock is correct",
            host, static_cast<unsigned>(port), status_name(rc), rc);
        close(fd);
        return rc;
    }

    rc = say_hello(&conn, key);
    if (rc != 0) {
        tls_conn_close(&conn);
        return rc;
    }
    *out = conn;
    return status_ok;
}

} // namespace

status_code tgt_connect(const char *host, uint16_t port, const char *ca_file,
    const char *api_key_ref, tgt_conn *out) {
    *out = tgt_conn{};

    secret_ref ref;
    char err[secret_err_size];
    if (secret_ref_parse(api_key_ref, 0, &ref, err, sizeof err) != 0) {
        log_write(log_error, "invalid API key value: %s", err);
        return status_invalid;
    }
    char key[key_buf_size];
    status_code rc = secret_ref_resolve(&ref, key, sizeof key);
    if (rc != 0) {
        log_write(log_error, "cannot resolve the API key (%s, status=%d)", status_name(rc), rc);
        return rc;
    }
    rc = connect_with_key(host, port, ca_file, key, out);
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

void tgt_log_rejection(const uint8_t *payload, uint32_t length, const char *label) {
    char text[tgt_reject_text_size];
    if (!tgt_rejection_text(payload, length, text)) {
        log_write(log_error, "tolvar_target (%s) rejected the request (no message sent)", label);
        return;
    }
    log_write(log_error, "tolvar_target (%s): %s", label, text);
}

bool tgt_rejection_text(const uint8_t *payload, uint32_t length,
    char (&text)[tgt_reject_text_size]) {
    if (length < tgt_reject_size)
        return false;
    memcpy(text, payload + tgt_reject_off_text, sizeof text);
    text[sizeof text - 1] = '\0';
    return true;
}

bool tgt_log_lost_connection(status_code rc, const char *host, uint16_t port) {
    const char *why = wire_last_error();
    if (rc != status_io_error || !*why)
        return false;
    log_write(log_error, "the connection to %s:%u was lost: %s", host, static_cast<unsigned>(port),
        why);
    return true;
}

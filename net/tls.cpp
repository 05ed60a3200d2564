// TLS transport on OpenSSL 3. This file calls the socket API (close,
// shutdown) directly to end a connection.
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>

#include "net/tgt.h"
#include "net/wire.h"

namespace {

// Size of the buffers the library's and the system's error texts go into.
constexpr size_t err_text_size = 200;

// The largest count handed to one SSL_read or SSL_write, whose length is int.
constexpr uint64_t max_chunk = INT_MAX;

void tls_library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The results are not examined: OpenSSL 3 also initialises itself
        // on first use, so a failure here shows up at SSL_CTX_new.
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

status_code tls_box(SSL_CTX *ctx, tls_ctx **out) {
    tls_ctx *box = new (std::nothrow) tls_ctx;
    if (!box) {
        SSL_CTX_free(ctx);
        return status_no_memory;
    }
    box->ctx = ctx;
    *out = box;
    return status_ok;
}

// Asks the library to check the peer certificate against host: its IP
// addresses for an IPv4 or IPv6 literal, its DNS names otherwise.
bool tls_set_host(SSL *ssl, const char *host) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    return SSL_set1_host(ssl, host) == 1;
}

void tls_fill_conn(tgt_conn *out, int64_t sock, SSL *ssl) {
    out->sock = sock;
    out->tls = ssl;
    out->capabilities = 0;
    out->uploads_sent = 0;
    out->highest_ack = 0;
}

// Steps shared by both handshakes; host is null on the server side, which
// neither sets a host nor looks at a verification result.
status_code tls_handshake(tls_ctx *ctx, int64_t sock, const char *host, tgt_conn *out) {
    SSL *ssl = SSL_new(ctx->ctx);
    if (!ssl)
        return status_io_error;
    SSL_set_fd(ssl, static_cast<int>(sock));
    bool ok;
    if (host) {
        ok = tls_set_host(ssl, host) && SSL_connect(ssl) == 1 &&
             SSL_get_verify_result(ssl) == X509_V_OK;
    } else {
        ok = SSL_accept(ssl) == 1;
    }
    // A failed handshake leaves its reasons in this thread's error queue;
    // they belong to no later read or write.
    ERR_clear_error();
    if (!ok) {
        SSL_free(ssl);
        return status_protocol;
    }
    tls_fill_conn(out, sock, ssl);
    return status_ok;
}

// true when the failed SSL_read/SSL_write result r of tls was a system call
// cut short by a signal, which the loops repeat, as the plain-socket loops
// do. On Linux that happens even without a handler: a socket with a receive
// or send timeout answers EINTR once its process has been stopped and
// continued. The library's socket BIO reports it as want-read or
// want-write; a system-call failure with EINTR counts as well. A timeout
// (EAGAIN, also a want-read or want-write) is final: it is how long the
// socket's owner chose to wait. The callers clear errno before the call, so
// an EINTR left over from earlier does not count.
bool tls_interrupted(SSL *tls, int r) {
    if (errno != EINTR)
        return false;
    int cls = SSL_get_error(tls, r);
    if (cls != SSL_ERROR_WANT_READ && cls != SSL_ERROR_WANT_WRITE && cls != SSL_ERROR_SYSCALL)
        return false;
    // Nothing of an interrupted call belongs to the next failure's text.
    ERR_clear_error();
    return true;
}

} // namespace

status_code tls_client_ctx_new(const char *ca_file, tls_ctx **out) {
    tls_library_init();
    *out = nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return status_io_error;
    if (!ca_file || SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return status_invalid;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return tls_box(ctx, out);
}

status_code tls_server_ctx_new(const char *cert_file, const char *key_file, tls_ctx **out) {
    tls_library_init();
    *out = nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return status_io_error;
    if (!cert_file || !key_file ||
        SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return status_invalid;
    }
    return tls_box(ctx, out);
}

void tls_ctx_free(tls_ctx *ctx) {
    if (!ctx)
        return;
    SSL_CTX_free(ctx->ctx);
    delete ctx;
}

status_code tls_connect(tls_ctx *ctx, int64_t sock, const char *host, tgt_conn *out) {
    // An empty host would switch the library's name check off altogether.
    if (!host || !*host)
        return status_protocol;
    return tls_handshake(ctx, sock, host, out);
}

status_code tls_accept(tls_ctx *ctx, int64_t sock, tgt_conn *out) {
    return tls_handshake(ctx, sock, nullptr, out);
}

status_code tls_write_all(ssl_st *tls, const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    while (done < length) {
        uint64_t n = length - done < max_chunk ? length - done : max_chunk;
        errno = 0;
        int r = SSL_write(tls, p + done, static_cast<int>(n));
        if (r <= 0) {
            // A retry repeats the call with the same bytes, as the library
            // requires after an interrupted write.
            if (tls_interrupted(tls, r))
                continue;
            tls_report_failure(tls, r, "send");
            return status_io_error;
        }
        done += static_cast<uint64_t>(r);
    }
    return status_ok;
}

status_code tls_read_all(ssl_st *tls, void *buf, uint64_t length) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < length) {
        uint64_t n = length - done < max_chunk ? length - done : max_chunk;
        errno = 0;
        int r = SSL_read(tls, p + done, static_cast<int>(n));
        if (r <= 0) {
            if (tls_interrupted(tls, r))
                continue;
            tls_report_failure(tls, r, "receive");
            return status_io_error;
        }
        done += static_cast<uint64_t>(r);
    }
    return status_ok;
}

void tls_report_failure(ssl_st *tls, int result, const char *operation) {
    // errno first: the calls below may overwrite it.
    char os[err_text_size];
    status_os_error_text(os, sizeof os);
    int cls = SSL_get_error(tls, result);
    unsigned long queued = ERR_peek_last_error();
    char lib[err_text_size];
    if (queued)
        ERR_error_string_n(queued, lib, sizeof lib);

    if (cls == SSL_ERROR_ZERO_RETURN)
        wire_set_error("the peer closed the TLS connection");
    else if (queued)
        wire_set_error("TLS %s failed: %s", operation, lib);
    else if (cls == SSL_ERROR_SYSCALL && result != 0)
        wire_set_error("TLS %s failed: %s", operation, os);
    else if (cls == SSL_ERROR_SYSCALL)
        wire_set_error("the connection was closed unexpectedly by the peer or the network");
    else
        wire_set_error("TLS %s failed (SSL error %d)", operation, cls);
    ERR_clear_error();
}

void tls_conn_close(tgt_conn *conn) {
    if (conn->tls) {
        SSL_shutdown(conn->tls);
        SSL_free(conn->tls);
        conn->tls = nullptr;
        // A shutdown on a broken connection queues errors that no caller
        // will ever read; they must not colour this thread's next failure.
        ERR_clear_error();
    }
    if (conn->sock != -1) {
        close(static_cast<int>(conn->sock));
        conn->sock = -1;
    }
}

void tls_conn_interrupt(const tgt_conn *conn) {
    if (conn->sock != -1)
        shutdown(static_cast<int>(conn->sock), SHUT_RDWR);
}

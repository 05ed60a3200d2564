// TLS transport on OpenSSL 3: the client context that trusts one CA file and
// verifies the server's chain and host, the server context from a certificate
// and a key, the client and server handshakes that fill a tgt_conn, whole-
// buffer reads and writes for the frame transport, their failure texts,
// closing a connection, and releasing another thread from a wait on one.
//
// The library is initialised once per process, safely against concurrent
// first use, by whichever context constructor runs first. A session is used
// by one thread at a time (tls_conn_interrupt excepted); nothing here takes a
// lock. OpenSSL writes with write(2), so the process must ignore SIGPIPE for
// a closed peer to come back as status_io_error rather than end the process.
#pragma once

#include <cstdint>

#include "common/status.h"

struct ssl_st;     // OpenSSL's SSL
struct ssl_ctx_st; // OpenSSL's SSL_CTX
struct tgt_conn;   // net/tgt.h

// A heap box around one library context. Sessions made from it keep the
// library context alive by themselves, so the box may be freed as soon as
// the handshakes that need it are done.
struct tls_ctx {
    ssl_ctx_st *ctx;
};

// Client context trusting exactly the certificates in the PEM file ca_file,
// with peer verification on; no version bounds, cipher lists or SNI are set.
// *out is set to null first and receives the box only on 0. Returns 0;
// status_io_error no library context; status_invalid the CA file is missing,
// unreadable or holds no usable certificate; status_no_memory no memory for the
// box. Any thread.
status_code tls_client_ctx_new(const char *ca_file, tls_ctx **out);

// Server context from a PEM certificate file and a PEM private-key file;
// clients are not asked for a certificate. *out as above. Returns 0;
// status_io_error no library context; status_invalid certificate or key refused
// or not a pair; status_no_memory no memory.
status_code tls_server_ctx_new(const char *cert_file, const char *key_file, tls_ctx **out);

// Frees the library context and the box. Null does nothing.
void tls_ctx_free(tls_ctx *ctx);

// Client handshake on the connected socket sock. The server's certificate must
// chain to the context's CA and name host: an IPv4 or IPv6 literal is matched
// against its IP addresses, anything else against its DNS names. Returns 0 and
// fills every field of *out (sock, tls, and zero capabilities, uploads_sent,
// highest_ack); status_io_error no session object; status_protocol the
// handshake or the verification failed, or the library refused the host for the
// check. On failure *out is untouched and the socket is left open for the
// caller.
status_code tls_connect(tls_ctx *ctx, int64_t sock, const char *host, tgt_conn *out);

// Server handshake on the accepted socket sock; no client certificate is asked
// for. Returns 0 and fills *out as tls_connect does; status_io_error no
// session; status_protocol the handshake failed. On failure *out is untouched
// and sock stays open.
status_code tls_accept(tls_ctx *ctx, int64_t sock, tgt_conn *out);

// Writes all length bytes. 0 on success (length 0 returns at once, with no
// library call); status_io_error on failure with the thread's wire_error_text
// set by tls_report_failure (operation "send") and its library error queue
// empty. A write cut short by a signal (EINTR) is repeated; a send timeout
// of the socket is a failure.
status_code tls_write_all(ssl_st *tls, const void *data, uint64_t length);

// Reads exactly length bytes into buf. 0 when buf is filled (length 0 returns
// at once); status_io_error on failure as for tls_write_all (operation
// "receive"), with EINTR repeated and a receive timeout a failure likewise.
status_code tls_read_all(ssl_st *tls, void *buf, uint64_t length);

// Turns the failed SSL_read/SSL_write result of tls into the calling thread's
// wire_error_text, then empties the thread's library error queue. Texts:
// "the peer closed the TLS connection" (closing alert received),
// "TLS %s failed: %s" (library or operating-system error text),
// "the connection was closed unexpectedly by the peer or the network"
// (end of stream with no alert), "TLS %s failed (SSL error %d)". Call on the
// thread whose call failed, straight after the failure.
void tls_report_failure(ssl_st *tls, int result, const char *operation);

// Sends the closing alert (not waiting for the peer's), frees the session and
// closes the socket; afterwards tls is null and sock -1. A closed or zeroed-
// closed record (tls null, sock -1) is left alone, so a second call does
// nothing.
void tls_conn_close(tgt_conn *conn);

// Shuts the socket of conn down both ways (shutdown, SHUT_RDWR), so that a
// read or write another thread is blocked in on the connection returns at
// once with a failure, and so does every later one. The TLS session is not
// touched, so this is safe while another thread is inside a call on it. The
// owner still closes the connection with tls_conn_close. A closed record
// (sock -1) is left alone. Any thread, while the owner keeps the socket
// open.
void tls_conn_interrupt(const tgt_conn *conn);

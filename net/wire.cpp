// Framed message transport. This file calls the socket API (send, recv)
// directly for connections without a TLS session.
#include "net/wire.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backup/crc32c.h"
#include "net/tgt.h"
#include "net/tls.h"

namespace {

// Each thread has its own failure text. wire_send and wire_recv empty it on entry and the
// transport helpers fill it when a read or write fails, so a status from a frame check leaves it
// empty.
thread_local char wire_error_text[wire_error_size];

// Size of the buffer the operating-system error text is formatted into.
constexpr uint64_t os_text_size = 200;

void wire_clear_error() { wire_error_text[0] = '\0'; }

// Must run straight after the failing call, before anything else can change errno.
void wire_set_os_error(const char *call) {
    char os[os_text_size];
    status_os_error_text(os, sizeof os);
    wire_set_error("%s failed: %s", call, os);
}

// send may accept only part of the data: if it takes 60 of 100 bytes, the next pass sends the
// remaining 40 from data + 60.
status_code sock_write_all(int64_t sock, const uint8_t *data, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, not a
        // SIGPIPE that ends the process.
        ssize_t n = send(static_cast<int>(sock), data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        wire_set_os_error("send");
        return status_io_error;
    }
    return status_ok;
}

status_code sock_read_all(int64_t sock, uint8_t *data, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = recv(static_cast<int>(sock), data + done, length - done, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        // End of stream does not set errno, so it must be handled before the EINTR test, where a
        // stale EINTR would repeat the loop.
        if (n == 0) {
            wire_set_error("the peer closed the connection");
            return status_io_error;
        }
        if (errno == EINTR)
            continue;
        wire_set_os_error("recv");
        return status_io_error;
    }
    return status_ok;
}

status_code conn_write(tgt_conn *conn, const void *data, uint64_t length) {
    if (conn->tls)
        return tls_write_all(conn->tls, data, length);
    return sock_write_all(conn->sock, static_cast<const uint8_t *>(data), length);
}

status_code conn_read(tgt_conn *conn, void *data, uint64_t length) {
    if (conn->tls)
        return tls_read_all(conn->tls, data, length);
    return sock_read_all(conn->sock, static_cast<uint8_t *>(data), length);
}

} // namespace

// Fields go to fixed offsets instead of the struct being copied, which keeps padding and host byte
// order off the wire.
void wire_header_encode(const tgt_frame_header *h, uint8_t out[wire_header_size]) {
    wire_put_le32(out, h->magic);
    wire_put_le16(out + 4, h->version);
    wire_put_le16(out + 6, h->type);
    wire_put_le32(out + 8, h->length);
    wire_put_le32(out + 12, h->crc);
}

void wire_header_decode(const uint8_t in[wire_header_size], tgt_frame_header *h) {
    h->magic = wire_get_le32(in);
    h->version = wire_get_le16(in + 4);
    h->type = wire_get_le16(in + 6);
    h->length = wire_get_le32(in + 8);
    h->crc = wire_get_le32(in + 12);
}

status_code wire_send(tgt_conn *conn, uint16_t type, const void *payload, uint32_t length) {
    wire_clear_error();
    if (length > wire_max_payload)
        return status_invalid;
    tgt_frame_header h = {wire_magic, wire_version, type, length,
        length > 0 ? crc32c_update(0, payload, length) : 0};
    uint8_t raw[wire_header_size];
    wire_header_encode(&h, raw);
    // Header and payload are separate writes, so a failure between them leaves the peer inside a
    // frame and the stream unusable.
    if (conn_write(conn, raw, sizeof raw) != 0)
        return status_io_error;
    if (length == 0)
        return status_ok;
    if (conn_write(conn, payload, length) != 0)
        return status_io_error;
    return status_ok;
}

status_code wire_recv(tgt_conn *conn, tgt_frame_header *header, void *buf, uint32_t capacity) {
    wire_clear_error();
    uint8_t raw[wire_header_size];
    if (conn_read(conn, raw, sizeof raw) != 0)
        return status_io_error;
    tgt_frame_header h;
    wire_header_decode(raw, &h);
    if (h.magic != wire_magic || h.version != wire_version || h.length > wire_max_payload)
        return status_protocol;
    // The payload stays unread here: with a capacity of 131,137, a length of 131,138 returns
    // status_invalid, and another wire_recv would take payload bytes for a header.
    if (h.length > capacity)
        return status_invalid;
    if (h.length > 0) {
        if (conn_read(conn, buf, h.length) != 0)
            return status_io_error;
        // On a mismatch the whole frame has been consumed and buf holds the bad bytes, but *header
        // is not written. The crc field of an empty frame is not checked.
        if (crc32c_update(0, buf, h.length) != h.crc)
            return status_corrupt;
    }
    *header = h;
    return status_ok;
}

// No argument may point into wire_error_text, because vsnprintf does not allow overlapping source
// and destination.
void wire_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts at size - 1 characters and always terminates.
    vsnprintf(wire_error_text, sizeof wire_error_text, fmt, ap);
    va_end(ap);
}

// The pointer refers to the calling thread's live buffer, so copy the text before that thread's
// next wire_send or wire_recv clears it.
const char *wire_last_error(void) { return wire_error_text; }

void wire_put_text(uint8_t *field, uint32_t size, const char *text) {
    // Zeroing first keeps stale bytes after the NUL from being sent. With size 64, a 70-character
    // text is cut to 63 plus the NUL.
    memset(field, 0, size);
    snprintf(reinterpret_cast<char *>(field), size, "%s", text ? text : "");
}

// Framed message transport: every message to and from tolvar_target is one
// frame, a 16-byte header followed at once by the payload. The transport
// checks the frame's outer integrity (magic, version, length bound, CRC-32C of
// the payload) and passes the message type through without interpreting it.
//
// A frame travels through the connection's TLS session when it has one
// (tls_write_all / tls_read_all of net/tls.h) and straight through its socket
// otherwise. A connection is used by one thread at a time; nothing here takes a
// lock. A failure never closes the connection: after status_io_error,
// status_invalid, status_corrupt or status_protocol the stream may stand inside
// a frame, and the owner closes it with tls_conn_close.
//
// Each thread keeps its own 256-byte text of its last transport failure
// (wire_error_text). Successful calls, and calls that fail for a reason other
// than I/O (status_invalid, status_corrupt, status_protocol), leave it empty.
#pragma once

#include <cstdint>

#include "common/status.h"

struct tgt_conn; // net/tgt.h

enum : uint32_t {
    wire_magic = 0x544C4F54,     // the bytes "TOLT" in this order
    wire_header_size = 16,       // bytes of a tgt_frame_header on the wire
    wire_max_payload = 0x800000, // 8 MiB, the largest payload either way
    wire_error_size = 256,       // bytes of wire_error_text, NUL included
};

enum : uint16_t {
    wire_version = 3,
};

// The frame header, decoded. On the wire it is 16 bytes, little-endian,
// packed: magic u32 at 0, version u16 at 4, type u16 at 6, payload length
// u32 at 8, CRC-32C of the payload u32 at 12 (0 for an empty payload).
struct tgt_frame_header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;
    uint32_t length;
    uint32_t crc;
};

// Writes h as its 16 wire bytes. No checks.
void wire_header_encode(const tgt_frame_header *h, uint8_t out[wire_header_size]);

// Reads 16 wire bytes into *h. No checks: wire_recv judges the fields.
void wire_header_decode(const uint8_t in[wire_header_size], tgt_frame_header *h);

// Sends one frame of the given message type. Only the connection's sock and tls
// fields are used. payload may be null when length is 0. Header and payload go
// out by separate writes; the payload is never copied. Returns 0 when the whole
// frame was handed over; status_invalid when length is above wire_max_payload
// (nothing is sent); status_io_error when a write failed (the thread's
// wire_error_text says why: "send failed: <os text>" on a plain socket, the TLS
// texts of tls_report_failure otherwise). Plain-socket writes pass
// MSG_NOSIGNAL; a TLS session writes with write(2), so a process that uses TLS
// must ignore SIGPIPE (main does at start-up).
status_code wire_send(tgt_conn *conn, uint16_t type, const void *payload, uint32_t length);

// Receives exactly one frame. buf has room for capacity bytes. Returns 0 with
// the header in *header and the payload in the first header->length bytes of
// buf; status_io_error when a read failed or the peer closed the connection
// (text set: "the peer closed the connection", "recv failed: ..." or a TLS
// text); status_protocol for a wrong magic or version or a length above
// wire_max_payload; status_invalid when the payload is longer than capacity (it
// is left unread, so the stream is no longer at a frame boundary);
// status_corrupt when the payload's CRC-32C differs from the header's (the
// payload was consumed, so the next frame can still be read). *header is
// written only on 0; buf may hold partial data after a failure. The type is not
// examined.
status_code wire_recv(tgt_conn *conn, tgt_frame_header *header, void *buf, uint32_t capacity);

// Formats into the calling thread's wire_error_text, printf-style, cut at 255
// characters and always NUL-terminated.
void wire_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's wire_error_text; valid until that thread's next send,
// receive or wire_set_error. Never null.
const char *wire_last_error(void);

// Little-endian field helpers for payload builders and parsers. The caller
// has checked that the bytes lie inside its buffer.
inline uint16_t wire_get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t wire_get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t wire_get_le64(const uint8_t *p) {
    return static_cast<uint64_t>(wire_get_le32(p)) |
           (static_cast<uint64_t>(wire_get_le32(p + 4)) << 32);
}
inline void wire_put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void wire_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void wire_put_le64(uint8_t *p, uint64_t v) {
    wire_put_le32(p, static_cast<uint32_t>(v));
    wire_put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Writes text into a text field of size bytes: zero-filled, then the text cut
// at size - 1 characters, so the field is always NUL-terminated. A null text
// leaves the field all zeros. size is at least 1.
void wire_put_text(uint8_t *field, uint32_t size, const char *text);

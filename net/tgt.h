// The tolvar_target connection: the connection record, the catalogue of
// message types, the hello, hello-reply and rejection payloads, connecting
// (TCP, TLS, hello with the API key), logging a rejection and logging a lost
// connection.
//
// The requests built on a connection live beside this header: the restore
// requests in net/tgt_restore.h, the backup-side requests in
// net/tgt_backup.h. Splitting "host:port" is tgt_parse_host_port in
// net/tgt_addr.h. Frames travel through net/wire.h; net/tls.h closes a
// connection (tls_conn_close).
#pragma once

#include <cstdint>

#include "common/status.h"
#include "net/tls.h"
#include "net/wire.h"

// One connection to tolvar_target, owned by its caller. A default-constructed
// record is closed (sock -1, tls null, the rest 0); so is one after a failed
// tgt_connect or after tls_conn_close. Only the thread that currently owns
// the connection uses it.
struct tgt_conn {
    int64_t sock = -1;         // the connected socket, -1 when none
    ssl_st *tls = nullptr;     // the TLS session, null when none
    uint32_t capabilities = 0; // tgt_cap_* flags from the hello reply
    uint64_t uploads_sent = 0; // uploads (5 and 28) sent since connect or the last resume
    uint64_t highest_ack = 0;  // largest value any acknowledgement (6) carried
};

// Capability flags of tgt_conn.capabilities.
enum : uint32_t {
    tgt_cap_retention = 2, // the server keeps a retention per backup
};

// The message type of the frame header. The client sends one request and
// reads its answer before the next, except for pipelined range requests and
// windowed uploads; the server answers in request order, and a rejection (9)
// may stand in for any answer. 10 and 11 are not assigned.
enum tgt_msg_type : uint16_t {
    tgt_msg_hello = 1,               // client: hello with the API key; answered by 2 or 9
    tgt_msg_hello_reply = 2,         // server: hello accepted, capability flags
    tgt_msg_begin_backup = 3,        // client: begin a backup; 4 or 9
    tgt_msg_begin_ok = 4,            // server: backup accepted
    tgt_msg_block = 5,               // client: one block upload; 6 or 9 within the window
    tgt_msg_ack = 6,                 // server: upload acknowledgement
    tgt_msg_end_backup = 7,          // client: end the backup; 8 or 9
    tgt_msg_end_reply = 8,           // server: end reply
    tgt_msg_reject = 9,              // server: rejection of the pending request
    tgt_msg_find_parent = 12,        // client: newest backup of a name; 13 or 9
    tgt_msg_find_reply = 13,         // server: found flag and header
    tgt_msg_chain_request = 14,      // client: chain of a backup; 15, 16 ... 17, or 9
    tgt_msg_chain_header = 15,       // server: one chain member's header
    tgt_msg_chain_entries = 16,      // server: block-index entries of the current member
    tgt_msg_chain_end = 17,          // server: end of the chain
    tgt_msg_range_request = 18,      // client: bytes of one member's data file; 19 or 9
    tgt_msg_range_reply = 19,        // server: request echo and the bytes
    tgt_msg_list_request = 20,       // client: backups of a server directory; 21 or 9
    tgt_msg_list_reply = 21,         // server: list of backups
    tgt_msg_resume_query = 22,       // client: resume query; 23 or 9
    tgt_msg_resume_query_reply = 23, // server: resume query reply
    tgt_msg_resume = 24,             // client: resume a backup; 25, 26 ... 27, or 9
    tgt_msg_resume_head = 25,        // server: resume reply head
    tgt_msg_resume_entries = 26,     // server: block-index entries already stored
    tgt_msg_resume_end = 27,         // server: end of the resume entries
    tgt_msg_block_list = 28,         // client: list of u64 values; 6 or 9 within the window
    tgt_msg_uuid_command = 29,       // client: directory and backup UUID; 30 only
    tgt_msg_uuid_command_reply = 30, // server: answer to 29
};

// Hello payload (message 1), tgt_hello: exactly 166 bytes, little-endian,
// zero-filled before the fields are written.
enum : uint32_t {
    tgt_hello_size = 166,
    tgt_hello_off_protocol = 0,       // u16, always 3
    tgt_hello_off_client_version = 2, // 32 bytes, NUL-terminated text
    tgt_hello_client_version_size = 32,
    tgt_hello_off_computer_name = 34, // 64 bytes, zeros when unknown
    tgt_hello_computer_name_size = 64,
    tgt_hello_off_api_key = 98, // 64 bytes; a 64-byte key has no terminator
    tgt_hello_api_key_size = 64,
    tgt_hello_off_client_flags = 162, // u32, always 1
    tgt_hello_protocol = 3,
    tgt_hello_client_flags = 1,
};

// Hello reply (message 2): only the u32 capabilities at offset 162 is read,
// and only when the payload holds at least 166 bytes. The client receives it
// into a buffer of tgt_hello_reply_capacity bytes.
enum : uint32_t {
    tgt_hello_reply_off_capabilities = 162,
    tgt_hello_reply_min_size = 166,
    tgt_hello_reply_capacity = 512,
};

// Rejection (message 9), tgt_reject: 4 bytes not read, then a 256-byte
// NUL-terminated text. A payload shorter than 260 bytes carries no text; the
// text's last byte is treated as NUL, so at most 255 characters show.
enum : uint32_t {
    tgt_reject_off_text = 4,
    tgt_reject_text_size = 256,
    tgt_reject_size = 260,
};

// Connects to host:port, runs the TLS handshake trusting only ca_file and
// checking the certificate against host, and sends the hello with the API key
// that api_key_ref names ("file:<path>", "kms:<url>" or a literal). *out is put
// into the closed state first and receives the open connection only on 0.
// Returns 0; status_invalid the reference does not parse or the server rejected
// the hello; the resolver's status (status_invalid, status_not_found,
// status_unsupported) when the key cannot be read; status_io_error the host
// does not resolve or no address connects; the TLS context's status
// (status_io_error, status_no_memory, status_invalid) for an unusable CA file;
// the handshake's status (status_io_error, status_protocol); the transport's
// status when the hello or its answer does not get through; status_protocol an
// answer of an unexpected type. Each failure except the transport's and the
// unexpected type logs one ERROR line; nothing ever logs the key, and the key
// buffer is wiped before returning. On failure everything taken is given back.
// The caller closes an open connection with tls_conn_close. Any thread; the
// socket and connection are blocking, with no time limits beyond the system's.
status_code tgt_connect(const char *host, uint16_t port, const char *ca_file,
    const char *api_key_ref, tgt_conn *out);

// Logs a rejection (message 9) of the request named by label ("hello",
// "find parent", ...): a payload shorter than tgt_reject_size logs
// "tolvar_target (<label>) rejected the request (no message sent)", a longer
// one "tolvar_target (<label>): <text>". Any thread.
void tgt_log_rejection(const uint8_t *payload, uint32_t length, const char *label);

// The text of a rejection payload of length bytes: true with the text in
// text, NUL-terminated and cut at 255 characters; false, text untouched,
// when the payload is shorter than tgt_reject_size and carries none. Every
// rejection log line takes its text from here. Any thread.
bool tgt_rejection_text(const uint8_t *payload, uint32_t length,
    char (&text)[tgt_reject_text_size]);

// Logs ERROR "the connection to %s:%u was lost: %s" with host, port and the
// calling thread's wire_last_error when rc is a failure of the transport
// itself (status_io_error with that text set: a frame could not be sent or
// received). A rejection and a malformed or corrupt reply leave the text
// empty and log nothing, having records of their own. Returns whether it
// logged. Call on the thread whose request failed, straight after the
// failure, before it sends or receives again.
bool tgt_log_lost_connection(status_code rc, const char *host, uint16_t port);

// The restore-side requests of the tolvar_target client: find the newest
// backup of a name, fetch the chain of a backup with every member's header
// and block index, read byte ranges of a member's data file (pipelined), and
// list the backups of a server directory.
//
// Every request runs on an open connection (net/tgt.h) on the caller's thread;
// the connection must not be used by two threads at once. A transport status
// (net/wire.h: status_io_error, status_invalid, status_corrupt,
// status_protocol) is returned unchanged and at once. No request closes the
// connection; after any failure the stream may stand inside a frame or hold
// unread replies, and the owner closes it with tls_conn_close.
//
// Payloads are little-endian and packed. Text fields are 64 bytes,
// zero-filled, and the text is written with its NUL, so at most 63
// characters are sent; longer texts are cut. A null text counts as empty.
#pragma once

#include <cstdint>

#include "backup/chain.h"
#include "backup/meta.h"
#include "common/status.h"
#include "common/uuid.h"
#include "net/tgt.h"

// Payload sizes and field offsets of the restore-side messages.
enum : uint32_t {
    tgt_request_text_size = 64, // directory and name fields

    tgt_find_parent_size = 129, // message 12
    tgt_find_off_directory = 0,
    tgt_find_off_name = 64,
    tgt_find_off_type_filter = 128,   // meta_backup_type, 255 for any
    tgt_find_off_found = 0,           // message 13: found flag...
    tgt_find_off_header = 1,          // ...then the 131,072-byte header image
    tgt_find_reply_min_size = 131073, // message 13 must be longer than the header alone
    tgt_find_reply_capacity = 131137, // receive room for message 13 (or a rejection)

    tgt_chain_request_size = 80, // message 14
    tgt_chain_off_directory = 0,
    tgt_chain_off_uuid = 64,
    tgt_chain_recv_capacity = 0x800000, // receive room for messages 15, 16, 17
    tgt_chain_initial_members = 4,      // the member array starts here and doubles

    tgt_range_request_size = 16, // message 18, echoed at the start of 19
    tgt_range_off_member = 0,    // i32
    tgt_range_off_length = 4,    // u32
    tgt_range_off_offset = 8,    // u64

    tgt_list_request_size = 128, // message 20
    tgt_list_off_directory = 0,
    tgt_list_off_name = 64,       // all zeros for no filter
    tgt_list_reply_head_size = 8, // message 21: u32 count, more flag, 3 bytes not read
    tgt_list_off_count = 0,
    tgt_list_off_more = 4,
    tgt_list_recv_capacity = 0x800000,
    tgt_list_record_size = 129, // one record on the wire
    tgt_list_rec_off_uuid = 0,
    tgt_list_rec_off_parent_uuid = 16,
    tgt_list_rec_off_type = 32,
    tgt_list_rec_off_created = 33,     // i64
    tgt_list_rec_off_source_size = 41, // u64
    tgt_list_rec_off_stored_size = 49, // u64; 8 bytes not read follow
    tgt_list_rec_off_name = 65,        // 64 bytes
};

// The type filter of tgt_find_parent that matches every backup type.
constexpr int tgt_find_any_type = -1;

// The range request (message 18), decoded. On the wire: member i32 at 0,
// length u32 at 4, offset u64 at 8.
struct tgt_range_request {
    int32_t member;  // index into the client's chain_list, 0 = the FULL
    uint32_t length; // bytes wanted
    uint64_t offset; // in that member's data file
};

// Writes / reads the 16 wire bytes of a range request. No checks.
void tgt_range_request_encode(const tgt_range_request *r, uint8_t out[tgt_range_request_size]);
void tgt_range_request_decode(const uint8_t in[tgt_range_request_size], tgt_range_request *r);

// One backup of a list reply (message 21), decoded from its 129 wire bytes.
struct tgt_list_record {
    uuid_bytes uuid;
    uuid_bytes parent_uuid;           // all zeros for none
    meta_backup_type type;            // taken as sent, may be above 2
    int64_t created;                  // Unix seconds, UTC
    uint64_t source_size;             // bytes of the backed-up source
    uint64_t stored_size;             // bytes the server stores for this backup
    char name[tgt_request_text_size]; // always NUL-terminated (63 characters at most)
};

// Asks for the newest backup named name in directory (message 12). Only the low
// byte of type_filter is sent: tgt_find_any_type (-1) sends 255, any type; 0,
// 1, 2 ask for FULL, DIFF or INC. Returns 0 with *found 1 or 0 (a non-zero
// found byte reads 1); when found, the header image of the reply is copied to
// *header, otherwise *header is left as it was. status_invalid when the server
// rejected the request (logged at ERROR by tgt_log_rejection with the label
// "find parent"); status_protocol for any other reply type or a find reply (13)
// of 131,072 bytes or less; transport statuses unchanged (status_invalid for a
// reply over 131,137 bytes). Outputs only on 0.
status_code tgt_find_parent(tgt_conn *conn, const char *directory, const char *name,
    int type_filter, meta_header *header, int *found);

// Fetches the chain of backup_uuid in directory (message 14): one header (15)
// per member, oldest first, each followed by its entries in messages 16 of any
// size, the whole ended by 17. *out is set empty first. Returns 0 with *out
// holding the members in arrival order (each with its header image and its
// entries, null when the header's entry_count is 0; both paths empty); a 17
// before any 15 gives an empty chain (count 0, members null). The caller
// releases it with chain_free. status_not_found when the server rejected the
// request (no log line); status_corrupt for a header whose block size is 0;
// status_protocol for a header that is not 131,072 bytes, entries before any
// header, entries that are not a multiple of 58 bytes or go beyond the member's
// entry_count, a member that ends short of its entry_count (at the next 15 or
// at 17), an entry_count whose byte size does not fit 64 bits, or any other
// message type; status_no_memory without memory; transport statuses unchanged.
// On failure *out stays empty and nothing is left allocated. The block indexes
// are not checked against their headers' SHA-256 and the other header fields
// are taken as they come. Memory for a member's entries grows with what
// arrives, never with what its header claims alone.
status_code tgt_fetch_chain(tgt_conn *conn, const char *directory, const uuid_bytes *backup_uuid,
    chain_list *out);

// Sends one range request (message 18) without waiting for its reply, so
// several can be outstanding; their replies come in the order sent and are
// read with tgt_receive_range. Returns wire_send's status.
status_code tgt_request_range(tgt_conn *conn, int32_t member, uint64_t offset, uint32_t length);

// Receives the reply to the oldest outstanding range request, which must be
// (member, offset, length), into buf (capacity bytes). Returns 0 with the
// 16-byte echo at buf and the length bytes of data at buf + 16; status_invalid
// when capacity is below length + 16 (nothing is received); status_io_error
// when the server rejected the request (logged at ERROR as "tolvar_target:
// <text>" when the rejection carries a text); status_protocol for any other
// reply type, a payload other than length + 16 bytes, or an echo whose member,
// length or offset differs; transport statuses unchanged. buf may hold partial
// data after a failure.
status_code tgt_receive_range(tgt_conn *conn, int32_t member, uint64_t offset, uint32_t length,
    uint8_t *buf, uint32_t capacity);

// Lists the backups of directory (message 20), only those named name when name
// is neither null nor empty. *records, *count and *more are set to null, 0 and
// 0 first. On 0 they receive the records in the order received (a malloc'd
// array the caller frees with free; null when the count is 0), their count and
// the more flag (1 when the server holds more matching backups than it sent; it
// may be set with a count of 0). Returns 0; status_invalid when the server
// rejected the request (logged at ERROR as "tolvar_target: <text>" when the
// rejection carries a text); status_protocol for a list reply (21) of 7 bytes
// or less or whose length is not 8 + count x 129, or any other reply type;
// status_no_memory without memory; transport statuses unchanged.
status_code tgt_list_backups(tgt_conn *conn, const char *directory, const char *name,
    tgt_list_record **records, uint64_t *count, int *more);

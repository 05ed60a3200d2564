// The backup-side requests of the tolvar_target client: begin a backup,
// upload its blocks and value lists within an acknowledgement window, wait
// for outstanding acknowledgements, end the backup, ask about a backup to
// resume and fetch the block index the server already holds for it, and the
// UUID command. The restore tool calls none of them.
//
// Every request is a strict exchange on an open connection (net/tgt.h): it
// sends one message and reads the replies it expects before it returns, except
// that uploads may leave up to window - 1 acknowledgements unread. A transport
// status (net/wire.h: status_io_error, status_invalid, status_corrupt,
// status_protocol) is returned unchanged and at once. No request closes the
// connection; after any failure the stream may stand inside a frame or hold
// unread replies, and the owner closes it with tls_conn_close. A connection and
// its in-flight counter are used by one thread at a time; nothing here takes a
// lock.
//
// Payloads are little-endian and packed. Text fields are zero-filled and the
// text written with its NUL, cut to the field's size less one (63 characters
// in a 64-byte field, 255 in a 256-byte field). A null text counts as empty.
#pragma once

#include <cstdint>

#include "backup/meta.h"
#include "common/status.h"
#include "common/uuid.h"
#include "net/tgt.h"

// Payload sizes and limits of the backup-side messages.
enum : uint32_t {
    tgt_begin_size = 382,            // message 3 without the retention field
    tgt_begin_retention_size = 446,  // message 3 when the server has tgt_cap_retention
    tgt_block_upload_head_size = 50, // message 5 before the data bytes
    tgt_ack_capacity = 276,          // receive room for an acknowledgement (6)
    tgt_ack_value_size = 8,          // an ack shorter than this carries no value
    tgt_reply_capacity = 512,        // receive room for messages 4, 8, 23, 30 and rejections
    tgt_end_reply_min_size = 48,     // message 8
    tgt_resume_query_size = 145,     // message 22
    tgt_resume_info_size = 37,       // the part of message 23 handed out
    tgt_resume_size = 80,            // message 24
    tgt_resume_head_min_size = 16,   // message 25
    tgt_uuid_command_size = 80,      // message 29
    tgt_block_list_max = 100000,     // values in one message 28
};

// Largest entry_count a resume head (25) may announce.
constexpr uint64_t tgt_resume_max_entries = 0x80000000ULL;

// Field offsets of the begin-backup request (message 3).
enum : uint32_t {
    tgt_begin_off_backup_uuid = 0,
    tgt_begin_off_parent_uuid = 16,
    tgt_begin_off_full_uuid = 32,
    tgt_begin_off_backup_type = 48,
    tgt_begin_off_block_size = 49,  // u32
    tgt_begin_off_image_size = 53,  // u64
    tgt_begin_off_description = 61, // 256-byte text
    tgt_begin_description_size = 256,
    tgt_begin_off_directory = 317, // 64-byte text
    tgt_begin_off_encryption = 381,
    tgt_begin_off_retention = 382, // 64 bytes, only in the 446-byte form
};

// Field offsets of the block upload (message 5).
enum : uint32_t {
    tgt_upload_off_block = 0,       // u64
    tgt_upload_off_data_length = 8, // u32
    tgt_upload_off_raw_length = 12, // u32
    tgt_upload_off_codec = 16,
    tgt_upload_off_flags = 17,
    tgt_upload_off_sha256 = 18, // 32 bytes
    tgt_upload_off_data = 50,
};

// Field offsets shared by the resume query (22), the resume (24) and the UUID
// command (29). The query carries directory, name, type and UUID; the other
// two carry directory and UUID at tgt_dir_uuid_off_uuid.
enum : uint32_t {
    tgt_text_field_size = 64,
    tgt_query_off_directory = 0,
    tgt_query_off_name = 64,
    tgt_query_off_backup_type = 128,
    tgt_query_off_uuid = 129,
    tgt_dir_uuid_off_uuid = 64,
};

// The first 37 bytes of a resume query reply (message 23), as the server
// sent them. This client does not interpret them.
struct tgt_resume_info {
    uint8_t bytes[tgt_resume_info_size];
};

// Announces a new backup (message 3). The payload takes the UUIDs, type, block
// size, image size (source_size) and encryption type from *header, description
// into the 256-byte field at offset 61 and directory (the server directory)
// into the 64-byte field at offset 317. When conn->capabilities hold
// tgt_cap_retention the header's 64-byte retention field is appended (446
// bytes); otherwise 382 bytes go out and a non-empty retention draws the WARN
// line "the target does not support a retention: this backup is kept there for
// good (retention '<first 32 characters>' ignored)". Returns 0 when the server
// accepted (message 4, payload not examined); status_io_error when it rejected
// (logged with the label "begin backup"); status_protocol for any other reply;
// transport statuses unchanged.
status_code tgt_begin_backup(tgt_conn *conn, const char *directory, const meta_header *header,
    const char *description);

// Uploads one block (message 5): the entry's block number, raw length, codec,
// flags and SHA-256, data_length, then data_length bytes from data (which may
// be null when data_length is 0); the entry's offset and stored length are not
// sent. *in_flight counts the uploads whose acknowledgement is still unread;
// the caller owns it and passes the same counter to tgt_send_block_list and
// tgt_drain_acks. window is how many may be outstanding (0 counts as 1). After
// a whole send, *in_flight and conn->uploads_sent grow by 1, then
// acknowledgements are read (tgt_wait_ack) until *in_flight is below the
// window; so on 0 at most window - 1 remain outstanding. Returns 0;
// status_no_memory without memory (nothing sent, counters unchanged);
// status_invalid when 50 + data_length exceeds the largest payload (nothing
// sent); a send failure unchanged, after reading (and ignoring) exactly one
// more reply when *in_flight was above 0, with the counters unchanged; the
// first failure of tgt_wait_ack, with *in_flight holding the number still
// outstanding.
status_code tgt_send_block(tgt_conn *conn, const bidx_entry *entry, const void *data,
    uint32_t data_length, uint32_t *in_flight, uint32_t window);

// Reads one reply to an upload. An acknowledgement (6) of at least 8 bytes
// raises conn->highest_ack to its value when that is larger (unsigned). Returns
// 0 for any acknowledgement; status_io_error for a rejection, logged at ERROR
// as "tolvar_target rejected the backup: <text>" only when it carries a text
// (260 bytes or more); status_protocol for any other type; transport statuses
// unchanged (status_invalid for a reply over 276 bytes).
status_code tgt_wait_ack(tgt_conn *conn);

// Reads acknowledgements until *in_flight is 0, decrementing it for each.
// Returns 0 (at once, without reading, when it is already 0), or the first
// failure of tgt_wait_ack with *in_flight holding the number still
// outstanding.
status_code tgt_drain_acks(tgt_conn *conn, uint32_t *in_flight);

// Sends a list of count u64 values (message 28: u32 count, then the values) and
// waits for acknowledgements within the window as tgt_send_block does; a value
// list is acknowledged like a block. Returns 0; status_invalid when count is
// outside 1..100,000 (nothing sent); status_no_memory without memory; a send
// failure unchanged and at once, without reading any reply and with the
// counters unchanged; the first failure of tgt_wait_ack as for tgt_send_block.
status_code tgt_send_block_list(tgt_conn *conn, const uint64_t *values, uint32_t count,
    uint32_t *in_flight, uint32_t window);

// Ends the backup (message 7, empty). On 0 the reply's u64 values at offsets 0
// and 8 go to *first and *second, each only when not null. Returns 0 for an end
// reply (8) of at least 48 bytes; status_io_error when rejected (logged with
// the label "end backup"); status_protocol for anything else, a shorter end
// reply included; transport statuses unchanged.
status_code tgt_end_backup(tgt_conn *conn, uint64_t *first, uint64_t *second);

// Asks about a backup to resume (message 22): directory and name as 64-byte
// texts, backup_type as given, and the UUID (zeros when uuid is null). Returns
// 0 with the first 37 bytes of the reply (23, at least 37 bytes) in *out;
// status_io_error when rejected (logged with the label "resume query");
// status_protocol for anything else; transport statuses unchanged. *out is
// written only on 0.
status_code tgt_resume_query(tgt_conn *conn, const char *directory, const char *name,
    uint8_t backup_type, const uuid_bytes *uuid, tgt_resume_info *out);

// Resumes a backup (message 24: directory, UUID) and receives the block index
// the server holds for it: a head (25: u64 entry_count, at most 0x80000000, and
// u64 head_value), entries in messages 26 (whole 58-byte records, possibly none
// per message) and the end (27). *entries, *count and (when not null)
// *head_value are set to null, 0 and 0 first. On 0 they receive the entries in
// arrival order (a malloc'd array the caller frees with free; null when the
// count is 0), their count and the head value, and conn->uploads_sent and
// conn->highest_ack become 0. Returns 0; status_not_found when rejected (logged
// at ERROR with the label "resume"); status_no_memory without memory;
// status_protocol for a head that is not 25 or shorter than 16 bytes, a count
// above 0x80000000, entry frames that are not 26, not a multiple of 58 bytes,
// or beyond the count, and anything but 27 after the last entry; transport
// statuses unchanged. On failure the outputs stay null and 0.
status_code tgt_resume(tgt_conn *conn, const char *directory, const uuid_bytes *uuid,
    bidx_entry **entries, uint64_t *count, uint64_t *head_value);

// Sends the UUID command (message 29: directory, UUID) and reads its answer.
// Returns 0 for message 30 whatever its payload; status_protocol for any other
// reply, a rejection included, without a log line; transport statuses
// unchanged.
status_code tgt_send_uuid_command(tgt_conn *conn, const char *directory, const uuid_bytes *uuid);

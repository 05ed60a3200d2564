// Backup-side requests of the tolvar_target client.
#include "net/tgt_backup.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace {

// Characters of the retention shown by the warning of a server that keeps no
// retention.
constexpr int retention_shown_chars = 32;

void put_uuid(uint8_t *field, const uuid_bytes *u) { memcpy(field, u->b, sizeof u->b); }

// Sends one request and receives the single frame that answers it.
status_code exchange(tgt_conn *conn, uint16_t type, const void *payload, uint32_t length,
    tgt_frame_header *reply, uint8_t *buf, uint32_t capacity) {
    // The next frame received is taken as the answer, so no upload may still be waiting for its
    // acknowledgement when this is called. The reply's type is left for the caller to check.
    status_code rc = wire_send(conn, type, payload, length);
    if (rc != 0)
        return rc;
    return wire_recv(conn, reply, buf, capacity);
}

// A window of 0 counts as 1. With a plain 0 the unsigned test in wait_for_window would always
// hold, and the count would wrap below zero.
uint32_t effective_window(uint32_t window) { return window ? window : 1; }

// Reads acknowledgements until fewer than the window are outstanding.
status_code wait_for_window(tgt_conn *conn, uint32_t *in_flight, uint32_t window) {
    // With a window of 4, the upload that raises the count to 4 waits for one acknowledgement and
    // leaves 3, so the next can go out at once. A window of 1 makes each upload wait until nothing
    // is outstanding.
    while (*in_flight >= effective_window(window)) {
        status_code rc = tgt_wait_ack(conn);
        if (rc != 0)
            return rc;
        --*in_flight;
    }
    return status_ok;
}

void fill_dir_uuid(uint8_t payload[tgt_resume_size], const char *directory,
    const uuid_bytes *uuid) {
    // The array parameter is really a pointer, so the size must come from the constant. This many
    // bytes are cleared whichever caller passes the buffer, so tgt_send_uuid_command's payload
    // must be at least as large.
    memset(payload, 0, tgt_resume_size);
    wire_put_text(payload, tgt_text_field_size, directory);
    put_uuid(payload + tgt_dir_uuid_off_uuid, uuid);
}

// payload needs room for the upload head plus data_length bytes. It arrives uncleared from malloc,
// so a field added to the head must also be set here.
void fill_upload(uint8_t *payload, const bidx_entry *entry, const void *data,
    uint32_t data_length) {
    wire_put_le64(payload + tgt_upload_off_block, entry->block_id);
    wire_put_le32(payload + tgt_upload_off_data_length, data_length);
    wire_put_le32(payload + tgt_upload_off_raw_length, entry->raw_len);
    payload[tgt_upload_off_codec] = entry->codec;
    payload[tgt_upload_off_flags] = entry->flags;
    memcpy(payload + tgt_upload_off_sha256, entry->sha256, sizeof entry->sha256);
    // data may be null when data_length is 0; memcpy must not be given a null pointer even for
    // zero bytes.
    if (data_length)
        memcpy(payload + tgt_upload_off_data, data, data_length);
}

// Receives the entry frames (26) and the end (27) of a resume into entries,
// which has room for count records.
status_code recv_resume_entries(tgt_conn *conn, uint8_t *buf, bidx_entry *entries, uint64_t count) {
    tgt_frame_header h;
    uint64_t have = 0;
    // With count 0 the loop is skipped and only the end frame is read. An empty entry frame is
    // accepted and adds nothing.
    while (have < count) {
        status_code rc = wire_recv(conn, &h, buf, wire_max_payload);
        if (rc != 0)
            return rc;
        // Must come before the copy, as it keeps the server's frames inside the array: with count
        // 10 and have 8, a frame of 3 entries is refused. have never exceeds count, so the
        // subtraction cannot wrap.
        if (h.type != tgt_msg_resume_entries || h.length % bidx_entry_size != 0 ||
            h.length / bidx_entry_size > count - have)
            return status_protocol;
        // Records are copied as raw bytes, so the memory layout of bidx_entry must match the
        // stored record exactly.
        memcpy(reinterpret_cast<uint8_t *>(entries) + have * bidx_entry_size, buf, h.length);
        have += h.length / bidx_entry_size;
    }
    // Exactly count entries must be followed by the end frame; a further entry frame here is a
    // protocol error.
    status_code rc = wire_recv(conn, &h, buf, wire_max_payload);
    if (rc != 0)
        return rc;
    return h.type == tgt_msg_resume_end ? status_ok : status_protocol;
}

// The part of tgt_resume after the request went out; on 0 *entries, *count
// and *head_value hold the result, on failure *entries may hold an array the
// caller frees.
status_code recv_resume(tgt_conn *conn, uint8_t *buf, bidx_entry **entries, uint64_t *count,
    uint64_t *head_value) {
    tgt_frame_header h;
    status_code rc = wire_recv(conn, &h, buf, wire_max_payload);
    if (rc != 0)
        return rc;
    // A rejected resume gives status_not_found, where the other requests that log a rejection
    // return status_io_error, so callers can tell it apart.
    if (h.type == tgt_msg_reject) {
        tgt_log_rejection(buf, h.length, "resume");
        return status_not_found;
    }
    if (h.type != tgt_msg_resume_head || h.length < tgt_resume_head_min_size)
        return status_protocol;
    uint64_t n = wire_get_le64(buf);
    *head_value = wire_get_le64(buf + 8);
    // n comes from the server; the limit bounds the allocation below.
    if (n > tgt_resume_max_entries)
        return status_protocol;
    // With no entries *entries stays as the caller set it, which is null from tgt_resume.
    if (n > 0) {
        *entries = static_cast<bidx_entry *>(malloc(n * bidx_entry_size));
        if (!*entries)
            return status_no_memory;
    }
    *count = n;
    return recv_resume_entries(conn, buf, *entries, n);
}

} // namespace

status_code tgt_begin_backup(tgt_conn *conn, const char *directory, const meta_header *header,
    const char *description) {
    // Sized for the longer form with the retention and zeroed; length below decides how much of it
    // is sent.
    uint8_t payload[tgt_begin_retention_size] = {};
    put_uuid(payload + tgt_begin_off_backup_uuid, &header->backup_uuid);
    put_uuid(payload + tgt_begin_off_parent_uuid, &header->parent_uuid);
    put_uuid(payload + tgt_begin_off_full_uuid, &header->full_uuid);
    payload[tgt_begin_off_backup_type] = header->backup_type;
    wire_put_le32(payload + tgt_begin_off_block_size, header->block_size);
    wire_put_le64(payload + tgt_begin_off_image_size, header->source_size);
    wire_put_text(payload + tgt_begin_off_description, tgt_begin_description_size, description);
    wire_put_text(payload + tgt_begin_off_directory, tgt_text_field_size, directory);
    payload[tgt_begin_off_encryption] = header->encryption_type;

    uint32_t length = tgt_begin_size;
    if (conn->capabilities & tgt_cap_retention) {
        memcpy(payload + tgt_begin_off_retention, header->retention, sizeof header->retention);
        length = tgt_begin_retention_size;
    } else if (header->retention[0] != 0) {
        // The precision stops the read after 32 characters even if the retention field has no
        // terminator.
        log_write(log_warn,
            "the target does not support a retention: this backup is kept there for good "
            "(retention '%.*s' ignored)",
            retention_shown_chars, header->retention);
    }

    uint8_t reply[tgt_reply_capacity];
    tgt_frame_header h;
    status_code rc = exchange(conn, tgt_msg_begin_backup, payload, length, &h, reply, sizeof reply);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        tgt_log_rejection(reply, h.length, "begin backup");
        return status_io_error;
    }
    return h.type == tgt_msg_begin_ok ? status_ok : status_protocol;
}

status_code tgt_send_block(tgt_conn *conn, const bidx_entry *entry, const void *data,
    uint32_t data_length, uint32_t *in_flight, uint32_t window) {
    // Computed in 64 bits: a u32 sum would wrap for the largest lengths and
    // send a short, wrong frame. Such a frame is refused as the transport
    // refuses any payload over its limit, without building it first.
    uint64_t length = static_cast<uint64_t>(tgt_block_upload_head_size) + data_length;
    // Stays in force when the frame is too long, so that case takes the same failure path as a
    // failed send.
    status_code rc = status_invalid;
    if (length <= wire_max_payload) {
        uint8_t *payload = static_cast<uint8_t *>(malloc(length));
        if (!payload)
            return status_no_memory;
        fill_upload(payload, entry, data, data_length);
        rc = wire_send(conn, tgt_msg_block, payload, static_cast<uint32_t>(length));
        free(payload);
    }
    // With nothing in flight no earlier upload has an answer due, and a read on the blocking
    // connection could wait without end.
    if (rc != 0) {
        // Read the reply that may already wait, so that a rejection that
        // explains the failure gets logged; the outcome does not change ours.
        if (*in_flight > 0)
            (void)tgt_wait_ack(conn);
        return rc;
    }
    // Counted once the frame has gone out, so an error from the wait below still leaves this
    // upload in both counts.
    ++*in_flight;
    ++conn->uploads_sent;
    return wait_for_window(conn, in_flight, window);
}

status_code tgt_wait_ack(tgt_conn *conn) {
    uint8_t reply[tgt_ack_capacity];
    tgt_frame_header h;
    status_code rc = wire_recv(conn, &h, reply, sizeof reply);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        char text[tgt_reject_text_size];
        if (tgt_rejection_text(reply, h.length, text))
            log_write(log_error, "tolvar_target rejected the backup: %s", text);
        return status_io_error;
    }
    if (h.type != tgt_msg_ack)
        return status_protocol;
    // A shorter acknowledgement still counts as one but carries no value.
    if (h.length >= tgt_ack_value_size) {
        uint64_t value = wire_get_le64(reply);
        // Keeps the maximum: values 5, 9 and 7 leave 9.
        if (value > conn->highest_ack)
            conn->highest_ack = value;
    }
    return status_ok;
}

// Run this before a request that reads its own reply, such as tgt_end_backup; otherwise that
// request would receive a leftover acknowledgement and return status_protocol.
status_code tgt_drain_acks(tgt_conn *conn, uint32_t *in_flight) {
    while (*in_flight > 0) {
        status_code rc = tgt_wait_ack(conn);
        if (rc != 0)
            return rc;
        --*in_flight;
    }
    return status_ok;
}

status_code tgt_send_block_list(tgt_conn *conn, const uint64_t *values, uint32_t count,
    uint32_t *in_flight, uint32_t window) {
    // Checked before the 32-bit length is computed from count. Three values make 4 + 8 * 3 = 28
    // bytes: the count, then the values.
    if (count < 1 || count > tgt_block_list_max)
        return status_invalid;
    uint32_t length = 4 + 8 * count;
    uint8_t *payload = static_cast<uint8_t *>(malloc(length));
    if (!payload)
        return status_no_memory;
    wire_put_le32(payload, count);
    for (uint32_t i = 0; i < count; i++)
        wire_put_le64(payload + 4 + 8 * static_cast<uint64_t>(i), values[i]);
    status_code rc = wire_send(conn, tgt_msg_block_list, payload, length);
    free(payload);
    if (rc != 0)
        return rc;
    // Lists share the acknowledgement window with block uploads, so both must be given the same
    // in_flight counter.
    ++*in_flight;
    ++conn->uploads_sent;
    return wait_for_window(conn, in_flight, window);
}

status_code tgt_end_backup(tgt_conn *conn, uint64_t *first, uint64_t *second) {
    uint8_t reply[tgt_reply_capacity];
    tgt_frame_header h;
    status_code rc = exchange(conn, tgt_msg_end_backup, nullptr, 0, &h, reply, sizeof reply);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        tgt_log_rejection(reply, h.length, "end backup");
        return status_io_error;
    }
    if (h.type != tgt_msg_end_reply || h.length < tgt_end_reply_min_size)
        return status_protocol;
    if (first)
        *first = wire_get_le64(reply);
    if (second)
        *second = wire_get_le64(reply + 8);
    return status_ok;
}

status_code tgt_resume_query(tgt_conn *conn, const char *directory, const char *name,
    uint8_t backup_type, const uuid_bytes *uuid, tgt_resume_info *out) {
    uint8_t payload[tgt_resume_query_size] = {};
    wire_put_text(payload + tgt_query_off_directory, tgt_text_field_size, directory);
    wire_put_text(payload + tgt_query_off_name, tgt_text_field_size, name);
    payload[tgt_query_off_backup_type] = backup_type;
    // Without a uuid the field stays zero, which is the form of "no UUID".
    if (uuid)
        put_uuid(payload + tgt_query_off_uuid, uuid);

    uint8_t reply[tgt_reply_capacity];
    tgt_frame_header h;
    status_code rc = exchange(conn, tgt_msg_resume_query, payload, sizeof payload, &h, reply,
        sizeof reply);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        tgt_log_rejection(reply, h.length, "resume query");
        return status_io_error;
    }
    // A longer reply is accepted and its tail ignored; a shorter one is refused, as the copy would
    // take in bytes never received.
    if (h.type != tgt_msg_resume_query_reply || h.length < tgt_resume_info_size)
        return status_protocol;
    memcpy(out->bytes, reply, tgt_resume_info_size);
    return status_ok;
}

status_code tgt_resume(tgt_conn *conn, const char *directory, const uuid_bytes *uuid,
    bidx_entry **entries, uint64_t *count, uint64_t *head_value) {
    *entries = nullptr;
    *count = 0;
    if (head_value)
        *head_value = 0;

    uint8_t payload[tgt_resume_size];
    fill_dir_uuid(payload, directory, uuid);
    status_code rc = wire_send(conn, tgt_msg_resume, payload, sizeof payload);
    if (rc != 0)
        return rc;
    // The request is already out at this point. If the allocation fails, its answer stays unread
    // and would be mistaken for the reply to the next request on this connection.
    uint8_t *buf = static_cast<uint8_t *>(malloc(wire_max_payload));
    if (!buf)
        return status_no_memory;
    // Results are gathered in locals, so a failed resume leaves the caller's outputs null and
    // zero. On success the caller owns the array, which came from malloc.
    bidx_entry *got = nullptr;
    uint64_t n = 0, value = 0;
    rc = recv_resume(conn, buf, &got, &n, &value);
    free(buf);
    if (rc != 0) {
        // An array may exist here if a later entry frame failed; otherwise got is null and free
        // does nothing.
        free(got);
        return rc;
    }
    *entries = got;
    *count = n;
    if (head_value)
        *head_value = value;
    // Reset only after a complete resume; an old maximum would hide the lower acknowledgement
    // values that may follow.
    conn->uploads_sent = 0;
    conn->highest_ack = 0;
    return status_ok;
}

status_code tgt_send_uuid_command(tgt_conn *conn, const char *directory, const uuid_bytes *uuid) {
    uint8_t payload[tgt_uuid_command_size];
    fill_dir_uuid(payload, directory, uuid);
    uint8_t reply[tgt_reply_capacity];
    tgt_frame_header h;
    status_code rc = exchange(conn, tgt_msg_uuid_command, payload, sizeof payload, &h, reply,
        sizeof reply);
    if (rc != 0)
        return rc;
    // A rejection gets no case of its own: like any type other than the expected reply, it gives
    // status_protocol and is not logged here.
    return h.type == tgt_msg_uuid_command_reply ? status_ok : status_protocol;
}

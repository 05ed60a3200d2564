// Restore-side requests of the tolvar_target client.
#include "net/tgt_restore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace {

// The largest entry_count whose byte size fits 64 bits.
constexpr uint64_t max_entry_count = UINT64_MAX / bidx_entry_size;

// Logs the text of a rejection that carries one; range and list requests say
// nothing for a rejection without text.
void log_rejection_text(const uint8_t *payload, uint32_t length) {
    // The text is filled only when tgt_rejection_text returns true; a payload shorter than a full
    // rejection leaves it uninitialised, so it must not be read outside that branch.
    char text[tgt_reject_text_size];
    if (tgt_rejection_text(payload, length, text))
        log_write(log_error, "tolvar_target: %s", text);
}

// The chain as it is being received. The last member is open while its
// entries arrive; entry_cap is the room of its entries array.
struct chain_build {
    chain_list chain = {nullptr, 0};
    // Counted in members, not bytes; chain.count never exceeds it.
    uint64_t member_cap = 0;
    bool open = false;
    // Entries stored so far for the open member. Between frames received <= entry_cap <= the
    // header's entry_count, and the size arithmetic in add_entries relies on that.
    uint64_t received = 0;
    uint64_t entry_cap = 0;
};

// Before the first header nothing is open and this is true, which lets the first member in and
// also lets a chain end with no members at all. The test of open comes first because with count 0
// the index count - 1 would wrap.
bool open_member_complete(const chain_build &b) {
    return !b.open || b.received == b.chain.members[b.chain.count - 1].header.entry_count;
}

// Makes room for at least one more member, doubling the array when it is full. On failure b is
// unchanged and still owns its old array.
status_code grow_members(chain_build &b) {
    if (b.chain.count < b.member_cap)
        return status_ok;
    uint64_t cap = b.member_cap ? b.member_cap * 2
                                : static_cast<uint64_t>(tgt_chain_initial_members);
    if (cap > SIZE_MAX / sizeof(chain_entry))
        return status_no_memory;
    void *grown = realloc(b.chain.members, cap * sizeof(chain_entry));
    if (!grown)
        return status_no_memory;
    b.chain.members = static_cast<chain_entry *>(grown);
    b.member_cap = cap;
    return status_ok;
}

// Message 15: closes the open member and opens a new one with this header.
status_code add_member(chain_build &b, const uint8_t *payload, uint32_t length) {
    // A new header is refused while the previous member still lacks entries, so a member can only
    // be followed by another once it is whole.
    if (length != meta_header_image_size || !open_member_complete(b))
        return status_protocol;
    if (wire_get_le32(payload + meta_off_block_size) == 0)
        return status_corrupt;
    // This bound keeps the byte sizes computed in add_entries, cap * bidx_entry_size, from
    // wrapping.
    if (wire_get_le64(payload + meta_off_entry_count) > max_entry_count)
        return status_protocol;
    status_code rc = grow_members(b);
    if (rc != 0)
        return rc;
    // The pointer is taken after grow_members because realloc may move the array. The zeroed
    // member starts with null entries, so the first realloc in add_entries acts as malloc and a
    // member without entries keeps a null array.
    chain_entry *m = &b.chain.members[b.chain.count++];
    memset(static_cast<void *>(m), 0, sizeof *m);
    memcpy(static_cast<void *>(&m->header), payload, meta_header_image_size);
    b.open = true;
    b.received = 0;
    b.entry_cap = 0;
    return status_ok;
}

// Message 16: appends whole entries to the open member. The array grows
// with what actually arrives (doubling, capped at the header's count), so a
// header that claims a huge count costs nothing until entries come.
status_code add_entries(chain_build &b, const uint8_t *payload, uint32_t length) {
    if (!b.open || length % bidx_entry_size != 0)
        return status_protocol;
    chain_entry *m = &b.chain.members[b.chain.count - 1];
    uint64_t n = length / bidx_entry_size;
    // Written as a subtraction so that nothing can overflow; received never exceeds entry_count.
    // With a count of 10 and 8 received, a frame of 3 entries is refused because only 2 are left.
    if (n > m->header.entry_count - b.received)
        return status_protocol;
    // An empty frame is legal. Returning here also avoids a memcpy into an array that may still be
    // null.
    if (n == 0)
        return status_ok;
    uint64_t need = b.received + n;
    if (need > b.entry_cap) {
        // A copy: std::min takes references, and the packed header's field
        // is not aligned for one.
        uint64_t count = m->header.entry_count;
        // For a count of 1000 and frames of 300 entries the room goes 300, 600, then 1000, since
        // the doubled 1200 is cut to the count. Doubling cannot wrap because entry_cap stays
        // within max_entry_count.
        uint64_t cap = std::min(count, std::max(need, b.entry_cap * 2));
        // The result is held apart from m->entries so that on failure the old array still belongs
        // to the chain and is released with it.
        void *grown = realloc(m->entries, cap * bidx_entry_size);
        if (!grown)
            return status_no_memory;
        m->entries = static_cast<bidx_entry *>(grown);
        b.entry_cap = cap;
    }
    memcpy(reinterpret_cast<uint8_t *>(m->entries) + b.received * bidx_entry_size, payload, length);
    b.received = need;
    return status_ok;
}

// Receives frames until the chain ends (0) or fails.
status_code recv_chain(tgt_conn *conn, uint8_t *buf, chain_build &b) {
    for (;;) {
        tgt_frame_header h;
        status_code rc = wire_recv(conn, &h, buf, tgt_chain_recv_capacity);
        if (rc != 0)
            return rc;
        switch (h.type) {
        case tgt_msg_chain_header:
            rc = add_member(b, buf, h.length);
            break;
        case tgt_msg_chain_entries:
            rc = add_entries(b, buf, h.length);
            break;
        case tgt_msg_chain_end:
            // The end frame counts as success only when the last member has all its entries.
            return open_member_complete(b) ? status_ok : status_protocol;
        case tgt_msg_reject:
            // A rejection is not logged here; the caller learns of it only through this status.
            return status_not_found;
        default:
            return status_protocol;
        }
        if (rc != 0)
            return rc;
    }
}

// Decodes the records of a list reply whose length has been checked.
void decode_list_records(const uint8_t *p, uint64_t count, tgt_list_record *out) {
    // The input advances by the packed wire size and the output by the struct size, so fields are
    // decoded one by one rather than copying whole records.
    for (uint64_t i = 0; i < count; i++, p += tgt_list_record_size) {
        tgt_list_record &r = out[i];
        memcpy(r.uuid.b, p + tgt_list_rec_off_uuid, sizeof r.uuid.b);
        memcpy(r.parent_uuid.b, p + tgt_list_rec_off_parent_uuid, sizeof r.parent_uuid.b);
        r.type = p[tgt_list_rec_off_type];
        r.created = static_cast<int64_t>(wire_get_le64(p + tgt_list_rec_off_created));
        r.source_size = wire_get_le64(p + tgt_list_rec_off_source_size);
        r.stored_size = wire_get_le64(p + tgt_list_rec_off_stored_size);
        memcpy(r.name, p + tgt_list_rec_off_name, sizeof r.name);
        // A name that fills the whole field loses its last byte to the terminator.
        r.name[sizeof r.name - 1] = '\0';
    }
}

// The reply part of tgt_list_backups; buf holds one frame's room.
status_code recv_list(tgt_conn *conn, uint8_t *buf, tgt_list_record **records, uint64_t *count,
    int *more) {
    tgt_frame_header h;
    status_code rc = wire_recv(conn, &h, buf, tgt_list_recv_capacity);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        log_rejection_text(buf, h.length);
        return status_invalid;
    }
    if (h.type != tgt_msg_list_reply || h.length < tgt_list_reply_head_size)
        return status_protocol;
    // The 32-bit count is widened so that the size check below multiplies in 64 bits and a huge
    // count cannot wrap into a matching length.
    uint64_t n = wire_get_le32(buf + tgt_list_off_count);
    // The claimed count is held against the bytes that came before anything
    // is allocated for it.
    if (h.length != tgt_list_reply_head_size + n * tgt_list_record_size)
        return status_protocol;
    int more_flag = buf[tgt_list_off_more] != 0 ? 1 : 0;
    // With no records the array stays null, as tgt_list_backups set it.
    if (n > 0) {
        tgt_list_record *recs = static_cast<tgt_list_record *>(malloc(n * sizeof(tgt_list_record)));
        if (!recs)
            return status_no_memory;
        decode_list_records(buf + tgt_list_reply_head_size, n, recs);
        *records = recs;
    }
    *count = n;
    *more = more_flag;
    return status_ok;
}

} // namespace

// The same layout heads the range reply, where tgt_receive_range decodes it as an echo. A negative
// member survives the trip: -1 travels as 0xFFFFFFFF and is cast back to -1.
void tgt_range_request_encode(const tgt_range_request *r, uint8_t out[tgt_range_request_size]) {
    wire_put_le32(out + tgt_range_off_member, static_cast<uint32_t>(r->member));
    wire_put_le32(out + tgt_range_off_length, r->length);
    wire_put_le64(out + tgt_range_off_offset, r->offset);
}

void tgt_range_request_decode(const uint8_t in[tgt_range_request_size], tgt_range_request *r) {
    r->member = static_cast<int32_t>(wire_get_le32(in + tgt_range_off_member));
    r->length = wire_get_le32(in + tgt_range_off_length);
    r->offset = wire_get_le64(in + tgt_range_off_offset);
}

// On 0, *found is 0 or 1 and *header is written only when it is 1. On any failure neither is
// touched. Only the low byte of type_filter is sent.
status_code tgt_find_parent(tgt_conn *conn, const char *directory, const char *name,
    int type_filter, meta_header *header, int *found) {
    uint8_t payload[tgt_find_parent_size];
    wire_put_text(payload + tgt_find_off_directory, tgt_request_text_size, directory);
    wire_put_text(payload + tgt_find_off_name, tgt_request_text_size, name);
    payload[tgt_find_off_type_filter] = static_cast<uint8_t>(type_filter);
    status_code rc = wire_send(conn, tgt_msg_find_parent, payload, sizeof payload);
    if (rc != 0)
        return rc;

    // The request is already out, so running out of memory here leaves its reply unread and the
    // connection unfit for another request.
    uint8_t *buf = static_cast<uint8_t *>(malloc(tgt_find_reply_capacity));
    if (!buf)
        return status_no_memory;
    tgt_frame_header h;
    rc = wire_recv(conn, &h, buf, tgt_find_reply_capacity);
    // Each branch tests rc first, so a transport status skips them all and still reaches the
    // single free below.
    if (rc == 0 && h.type == tgt_msg_reject) {
        tgt_log_rejection(buf, h.length, "find parent");
        rc = status_invalid;
    } else if (rc == 0 && (h.type != tgt_msg_find_reply || h.length < tgt_find_reply_min_size)) {
        rc = status_protocol;
    } else if (rc == 0) {
        *found = buf[tgt_find_off_found] != 0 ? 1 : 0;
        if (*found)
            memcpy(static_cast<void *>(header), buf + tgt_find_off_header, meta_header_image_size);
    }
    free(buf);
    return rc;
}

// On success the members and their entry arrays pass to the caller. *out stays empty until the
// whole chain has arrived, so a caller never sees a partial one.
status_code tgt_fetch_chain(tgt_conn *conn, const char *directory, const uuid_bytes *backup_uuid,
    chain_list *out) {
    *out = chain_list{nullptr, 0};
    uint8_t payload[tgt_chain_request_size];
    wire_put_text(payload + tgt_chain_off_directory, tgt_request_text_size, directory);
    memcpy(payload + tgt_chain_off_uuid, backup_uuid->b, sizeof backup_uuid->b);
    status_code rc = wire_send(conn, tgt_msg_chain_request, payload, sizeof payload);
    if (rc != 0)
        return rc;

    uint8_t *buf = static_cast<uint8_t *>(malloc(tgt_chain_recv_capacity));
    if (!buf)
        return status_no_memory;
    chain_build b;
    rc = grow_members(b);
    if (rc == 0)
        rc = recv_chain(conn, buf, b);
    free(buf);
    // An empty chain carries no array, as chain_list promises.
    if (rc != 0 || b.chain.count == 0) {
        // This path also serves an empty chain that ended properly: rc is then 0 and the caller
        // gets success with a null array and count 0.
        chain_free(&b.chain);
        return rc;
    }
    *out = b.chain;
    return status_ok;
}

// Only sends. The reply stays on the connection until tgt_receive_range is called with the same
// member, offset and length.
status_code tgt_request_range(tgt_conn *conn, int32_t member, uint64_t offset, uint32_t length) {
    // The struct's order is member, length, offset, unlike the parameter order.
    tgt_range_request r = {member, length, offset};
    uint8_t payload[tgt_range_request_size];
    tgt_range_request_encode(&r, payload);
    return wire_send(conn, tgt_msg_range_request, payload, sizeof payload);
}

// On 0 the data starts tgt_range_request_size bytes into buf, after the echoed request, so
// capacity must cover both.
status_code tgt_receive_range(tgt_conn *conn, int32_t member, uint64_t offset, uint32_t length,
    uint8_t *buf, uint32_t capacity) {
    // The sum is taken in 64 bits because a length near 0xFFFFFFFF would wrap in 32 and pass.
    // Nothing has been read when this fails, so the reply is still pending.
    if (static_cast<uint64_t>(length) + tgt_range_request_size > capacity)
        return status_invalid;
    tgt_frame_header h;
    status_code rc = wire_recv(conn, &h, buf, capacity);
    if (rc != 0)
        return rc;
    if (h.type == tgt_msg_reject) {
        log_rejection_text(buf, h.length);
        return status_io_error;
    }
    if (h.type != tgt_msg_range_reply ||
        h.length != static_cast<uint64_t>(length) + tgt_range_request_size)
        return status_protocol;
    tgt_range_request echo;
    tgt_range_request_decode(buf, &echo);
    // The echo ties the data to its request; a reply to a different range, even one of equal
    // length, is refused here.
    if (echo.member != member || echo.length != length || echo.offset != offset)
        return status_protocol;
    return status_ok;
}

status_code tgt_list_backups(tgt_conn *conn, const char *directory, const char *name,
    tgt_list_record **records, uint64_t *count, int *more) {
    *records = nullptr;
    *count = 0;
    *more = 0;
    uint8_t payload[tgt_list_request_size];
    wire_put_text(payload + tgt_list_off_directory, tgt_request_text_size, directory);
    wire_put_text(payload + tgt_list_off_name, tgt_request_text_size, name);
    status_code rc = wire_send(conn, tgt_msg_list_request, payload, sizeof payload);
    if (rc != 0)
        return rc;

    uint8_t *buf = static_cast<uint8_t *>(malloc(tgt_list_recv_capacity));
    if (!buf)
        return status_no_memory;
    // The outputs change from their cleared values only when recv_list succeeds; the record array
    // then belongs to the caller, while the frame buffer is released either way.
    rc = recv_list(conn, buf, records, count, more);
    free(buf);
    return rc;
}

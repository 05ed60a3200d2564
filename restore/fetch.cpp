// The fetch thread of a server restore: merged index -> pipelined range
// requests -> one queue item per block.
#include "restore/fetch.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "net/tgt.h"
#include "net/tgt_restore.h"

namespace {

// One range request in flight.
struct restore_fetch_range {
    uint64_t first_block;
    uint64_t last_block;
    uint64_t offset;
    int32_t member;
    uint32_t length;
};

// The requests in flight, oldest first, in the order they were sent.
struct restore_fetch_ring {
    restore_fetch_range ranges[restore_fetch_in_flight_max];
    uint32_t oldest;
    uint32_t count;
};

// What the thread owns while it runs.
struct fetch_state {
    restore_ctx *ctx;
    uint64_t cursor; // next slot of the merged index to scan
    uint8_t *reply;  // restore_fetch_reply_capacity bytes
    uint8_t *large;  // for a single block over restore_fetch_range_max; grows, kept
    uint32_t large_cap;
    restore_fetch_ring ring;
};

// How a step of the thread went: keep going, or the thread must end (the
// reason, if any, is already in ctx->stop / status, or the queue is closed).
enum fetch_step { fetch_go, fetch_end };

fetch_step fail(fetch_state *st, status_code s) {
    restore_ctx_fail(st->ctx, s);
    return fetch_end;
}

// A range request that did not go out, or whose reply did not come in. Only
// when this failure is what stops the restore can the transport have lost
// the connection; after another thread's stop it is that stop's shutdown,
// and the stop has its own record.
fetch_step fail_transfer(fetch_state *st, status_code s) {
    if (restore_ctx_fail(st->ctx, s)) {
        const restore_options *o = st->ctx->options;
        tgt_log_lost_connection(s, o->server_host, o->server_port);
    }
    return fetch_end;
}

// Pushes one item; data (malloc'd, may be null) goes with it. A closed queue
// means the engine is shutting the restore down: drop the item quietly.
fetch_step push_item(fetch_state *st, uint64_t block, uint8_t *data) {
    restore_fetch_item *item = static_cast<restore_fetch_item *>(malloc(sizeof *item));
    if (!item) {
        free(data);
        return fail(st, status_no_memory);
    }
    item->block = block;
    item->data = data;
    if (bq_push(st->ctx->queue, item) != 0) {
        restore_fetch_item_free(item);
        return fetch_end;
    }
    return fetch_go;
}

// Scans from the cursor for the next range, pushing the zero blocks it
// passes. *found is false when the scan reached the end without a stored
// block.
fetch_step build_range(fetch_state *st, restore_fetch_range *r, bool *found) {
    const bidx_merged *m = st->ctx->merged;
    *found = false;
    while (st->cursor < m->count) {
        uint64_t b = st->cursor;
        const bidx_slot &slot = m->slots[b];
        if (bidx_slot_is_zero(slot)) {
            if (push_item(st, b, nullptr) != fetch_go)
                return fetch_end;
            st->cursor++;
            continue;
        }
        const bidx_entry *e = slot.entry;
        if (e->stored_len == 0)
            return fail(st, status_corrupt);
        if (!*found) {
            *r = {b, b, e->offset, slot.member, e->stored_len};
            *found = true;
        } else if (slot.member == r->member && e->offset == r->offset + r->length &&
                   uint64_t{r->length} + e->stored_len <= restore_fetch_range_max) {
            r->last_block = b;
            r->length += e->stored_len;
        } else {
            break; // this block opens the next range
        }
        st->cursor++;
    }
    return fetch_go;
}

void log_too_large(uint64_t block, uint32_t length) {
    log_write(log_error, "block %llu is too large to fetch over the network (%u bytes)",
        static_cast<unsigned long long>(block), length);
}

fetch_step send_range(fetch_state *st, const restore_fetch_range &r) {
    // The engine checked every block before it started this thread; a range
    // only joins blocks while it stays far below the limit.
    if (r.length > restore_fetch_request_max) {
        log_too_large(r.first_block, r.length);
        return fail(st, status_invalid);
    }
    status_code s = tgt_request_range(st->ctx->conn, r.member, r.offset, r.length);
    if (s != status_ok)
        return fail_transfer(st, s);
    restore_fetch_ring &ring = st->ring;
    ring.ranges[(ring.oldest + ring.count) % restore_fetch_in_flight_max] = r;
    ring.count++;
    return fetch_go;
}

// Sends ranges until 8 are in flight, the scan is done or the restore stops.
fetch_step fill(fetch_state *st) {
    while (st->ring.count < restore_fetch_in_flight_max) {
        if (st->ctx->stop.load() || st->cursor >= st->ctx->merged->count)
            break;
        restore_fetch_range r;
        bool found = false;
        if (build_range(st, &r, &found) != fetch_go)
            return fetch_end;
        if (!found)
            break;
        if (send_range(st, r) != fetch_go)
            return fetch_end;
    }
    return fetch_go;
}

// The buffer a reply of r goes into, with its full capacity.
fetch_step reply_buffer(fetch_state *st, const restore_fetch_range &r, uint8_t **buf,
    uint32_t *cap) {
    if (r.length <= restore_fetch_range_max) {
        *buf = st->reply;
        *cap = restore_fetch_reply_capacity;
        return fetch_go;
    }
    uint32_t need = r.length + tgt_range_request_size;
    if (st->large_cap < need) {
        free(st->large);
        st->large_cap = 0;
        st->large = static_cast<uint8_t *>(malloc(need));
        if (!st->large)
            return fail(st, status_no_memory);
        st->large_cap = need;
    }
    *buf = st->large;
    *cap = st->large_cap;
    return fetch_go;
}

// Receives the oldest range's reply and pushes one item per stored block.
fetch_step drain_one(fetch_state *st) {
    restore_fetch_ring &ring = st->ring;
    restore_fetch_range r = ring.ranges[ring.oldest];
    ring.oldest = (ring.oldest + 1) % restore_fetch_in_flight_max;
    ring.count--;

    uint8_t *buf = nullptr;
    uint32_t cap = 0;
    if (reply_buffer(st, r, &buf, &cap) != fetch_go)
        return fetch_end;
    status_code s = tgt_receive_range(st->ctx->conn, r.member, r.offset, r.length, buf, cap);
    if (s != status_ok)
        return fail_transfer(st, s);
    const uint8_t *data = buf + tgt_range_request_size;

    const bidx_merged *m = st->ctx->merged;
    for (uint64_t b = r.first_block; b <= r.last_block; b++) {
        const bidx_slot &slot = m->slots[b];
        if (bidx_slot_is_zero(slot) || slot.member != r.member)
            continue;
        const bidx_entry *e = slot.entry;
        if (e->offset < r.offset || e->offset - r.offset + e->stored_len > r.length)
            return fail(st, status_corrupt);
        uint8_t *copy = static_cast<uint8_t *>(malloc(e->stored_len));
        if (!copy)
            return fail(st, status_no_memory);
        memcpy(copy, data + (e->offset - r.offset), e->stored_len);
        if (push_item(st, b, copy) != fetch_go)
            return fetch_end;
    }
    return fetch_go;
}

void run(fetch_state *st) {
    restore_ctx *ctx = st->ctx;
    while (!(st->ring.count == 0 && st->cursor >= ctx->merged->count)) {
        if (fill(st) != fetch_go)
            return;
        if (st->ring.count == 0)
            return;
        if (drain_one(st) != fetch_go)
            return;
        if (ctx->stop.load())
            return;
    }
}

} // namespace

void restore_fetch_item_free(restore_fetch_item *item) {
    if (!item)
        return;
    free(item->data);
    free(item);
}

status_code restore_fetch_check_limit(const bidx_merged *m) {
    for (uint64_t b = 0; b < m->count; b++) {
        const bidx_slot &slot = m->slots[b];
        if (!bidx_slot_is_zero(slot) && slot.entry->stored_len > restore_fetch_request_max) {
            log_too_large(b, slot.entry->stored_len);
            return status_invalid;
        }
    }
    return status_ok;
}

int restore_fetch_thread(void *arg) {
    fetch_state st{};
    st.ctx = static_cast<restore_ctx *>(arg);
    st.reply = static_cast<uint8_t *>(malloc(restore_fetch_reply_capacity));
    if (!st.reply)
        restore_ctx_fail(st.ctx, status_no_memory);
    else if (!st.ctx->stop.load())
        run(&st);
    free(st.reply);
    free(st.large);
    // Workers waiting on an empty queue wake up and finish once it drains.
    bq_close(st.ctx->queue);
    return 0;
}

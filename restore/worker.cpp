// The restore worker thread: claims blocks, decodes them and writes them to
// the target.
#include <cstdlib>
#include <cstring>

#include "backup/aead.h"
#include "backup/chain.h"
#include "backup/codec.h"
#include "backup/sha256.h"
#include "common/log.h"
#include "net/tls.h"
#include "restore/restore_int.h"

namespace {

constexpr uint64_t no_block = UINT64_MAX;

// The three buffers of one worker and its decompression state, allocated
// once when the thread starts.
struct worker_buffers {
    uint8_t *stored = nullptr;
    uint64_t stored_cap = 0;
    uint8_t *raw = nullptr;
    uint8_t *plain = nullptr;
    codec_dctx dctx{};
};

void free_buffers(worker_buffers *b) {
    free(b->stored);
    free(b->raw);
    free(b->plain);
    codec_dctx_destroy(&b->dctx);
    *b = worker_buffers{};
}

status_code alloc_buffers(const restore_ctx *ctx, worker_buffers *b) {
    b->stored_cap = aead_sealed_size(ctx->encryption_type, ctx->block_size);
    // malloc(0) may answer null; a buffer of at least one byte keeps the
    // failure test honest for an image of empty blocks.
    b->stored = static_cast<uint8_t *>(malloc(b->stored_cap ? b->stored_cap : 1));
    b->raw = static_cast<uint8_t *>(malloc(ctx->block_size ? ctx->block_size : 1));
    if (ctx->encryption_type != 0)
        b->plain = static_cast<uint8_t *>(malloc(ctx->block_size ? ctx->block_size : 1));
    if (!b->stored || !b->raw || (ctx->encryption_type != 0 && !b->plain))
        return status_no_memory;
    return codec_dctx_init(&b->dctx);
}

// One block write. Buffered writes into one regular file are serialised by
// the kernel on the file's inode lock, whose waiters spin: with one writer
// per processor the spinning starves the writer that holds it and the
// restore runs at a fraction of the disk's speed. Letting only a couple of
// workers into the write at a time keeps the file written without pause
// while the others go on reading and decoding. A device has no such lock.
status_code write_block(restore_ctx *ctx, uint64_t block, const uint8_t *data, uint64_t len) {
    bool gated = ctx->target->kind == dev_kind_file;
    if (gated)
        restore_gate_enter(&ctx->file_writers);
    status_code s = dev_target_write_block(ctx->target, block, ctx->block_size, data,
        static_cast<uint32_t>(len));
    if (gated)
        restore_gate_leave(&ctx->file_writers);
    if (s != status_ok)
        restore_log_target_failure();
    return s;
}

// The progress report after a block; called with the restore lock held so
// the reporter sees one consistent set of counters.
void report_progress(restore_ctx *ctx, uint64_t block) {
    if (!ctx->progress)
        return;
    progress_snapshot snap{};
    snap.blocks_done = ctx->blocks_done;
    snap.block_id = block;
    snap.blocks_done_again = ctx->blocks_done;
    snap.zero_blocks = ctx->zero_blocks;
    snap.bytes_restored = ctx->bytes_restored;
    snap.bytes_stored = ctx->bytes_stored;
    snap.live_threads = ctx->live_threads.load();
    snap.thread_count = ctx->thread_count;
    snap.current_block = ctx->current_block;
    snap.thread_count_again = ctx->thread_count;
    progress_update(ctx->progress, &snap);
}

void set_current(restore_ctx *ctx, uint32_t index, uint64_t block) {
    plat_mutex_lock(&ctx->lock);
    ctx->current_block[index] = block;
    plat_mutex_unlock(&ctx->lock);
}

// Local mode: claims the next block under the lock and plans read-ahead,
// then hints the planned extents with the lock released. locked: the lock is
// held already (count_block kept it). false when stop is set or the blocks
// have run out; the lock is released on every way out.
bool claim_local(restore_worker *w, uint64_t *block, bool locked) {
    restore_ctx *ctx = w->ctx;
    restore_readahead_extent ext[restore_readahead_max_extents];
    uint32_t n = 0;
    if (!locked)
        plat_mutex_lock(&ctx->lock);
    if (ctx->stop.load() || ctx->next_block >= ctx->merged->count) {
        plat_mutex_unlock(&ctx->lock);
        return false;
    }
    *block = ctx->next_block++;
    ctx->current_block[w->index] = *block;
    restore_plan_readahead(ctx, *block, ext, &n);
    plat_mutex_unlock(&ctx->lock);
    // An extent shorter than one hint piece is left to the kernel's own
    // read-ahead, which the data files were opened for (sequential): a hint
    // brings pages in without read-ahead marks, and no more of a piece than
    // the kernel's read-ahead maximum for the file, so hinting every claim's
    // few new bytes would halve the requests the disk sees on one that takes
    // larger ones. The long extents of a restore's first claims still start
    // the reading at once.
    for (uint32_t i = 0; i < n; i++)
        if (ext[i].length >= plat_readahead_chunk)
            plat_file_readahead(ctx->data_files[ext[i].member], ext[i].offset, ext[i].length);
    return true;
}

// Adds a finished block to the context's counters and reports progress, under
// the lock. In local mode the lock stays held for the worker's next claim,
// which then costs no round trip of its own (claim_local releases it); from a
// server the next block comes from the queue, which is never called with the
// lock held, so it is released here.
void count_block(restore_ctx *ctx, uint64_t block, bool zero, uint64_t restored, uint64_t stored) {
    plat_mutex_lock(&ctx->lock);
    ctx->blocks_done++;
    if (zero)
        ctx->zero_blocks++;
    ctx->bytes_restored += restored;
    ctx->bytes_stored += stored;
    report_progress(ctx, block);
    if (ctx->queue)
        plat_mutex_unlock(&ctx->lock);
}

// A zero block where the target reads as zeros already (a file's range that
// its sizing made so) is only counted: neither a buffer to clear nor a write
// to look through, which for a mostly empty disk is most of the restore.
status_code write_zero_block(restore_worker *w, worker_buffers *b, uint64_t block, uint64_t len) {
    restore_ctx *ctx = w->ctx;
    w->zero_blocks++;
    if (!ctx->options->assume_zeroed &&
        !dev_target_reads_as_zero(ctx->target, block * ctx->block_size, len)) {
        memset(b->raw, 0, len);
        status_code s = write_block(ctx, block, b->raw, len);
        if (s != status_ok)
            return s;
    }
    w->blocks_done++;
    count_block(ctx, block, true, 0, 0);
    return status_ok;
}

// The stored bytes of a data block: the queue item's copy in server mode,
// else read from the member's data file into the stored buffer.
status_code stored_bytes(restore_ctx *ctx, worker_buffers *b, const bidx_slot &slot,
    const restore_fetch_item *item, const uint8_t **out) {
    const bidx_entry *e = slot.entry;
    if (ctx->queue) {
        if (!item->data)
            return status_corrupt;
        *out = item->data;
        return status_ok;
    }
    if (e->stored_len > b->stored_cap)
        return status_corrupt;
    *out = b->stored;
    return restore_data_file_read_block(ctx->chain->members[slot.member].data_path,
        ctx->data_files[slot.member], slot.block_id, e, b->stored, ctx->data_file_told);
}

status_code restore_data_block(restore_worker *w, worker_buffers *b, uint64_t block, uint64_t len,
    const bidx_slot &slot, const restore_fetch_item *item) {
    restore_ctx *ctx = w->ctx;
    const bidx_entry *e = slot.entry;
    const uint8_t *in = nullptr;
    status_code s = stored_bytes(ctx, b, slot, item, &in);
    if (s != status_ok)
        return s;
    uint64_t in_len = e->stored_len;
    if (ctx->encryption_type != 0) {
        uint64_t plain_len = 0;
        s = restore_decrypt_block(ctx->encryption_type, ctx->key, block, in, in_len, b->plain,
            ctx->block_size, &plain_len);
        if (s != status_ok)
            return s;
        in = b->plain;
        in_len = plain_len;
    }
    uint64_t out_len = 0;
    s = codec_decompress_with(&b->dctx, e->codec, in, in_len, b->raw, ctx->block_size, &out_len);
    if (s != status_ok)
        return s;
    if (out_len != e->raw_len)
        return status_corrupt;
    if (ctx->options->verify) {
        uint8_t digest[32];
        sha256_digest(b->raw, out_len, digest);
        if (!sha256_equal(digest, e->sha256, 32)) {
            w->verify_failures++;
            log_write(log_error, "verify failed for block_id=%llu",
                static_cast<unsigned long long>(block));
            return status_corrupt;
        }
    }
    // A last block that decodes longer than its place in the image would
    // grow a file target past the image size (and fail on a device): write
    // no more than the block covers.
    uint64_t put = out_len < len ? out_len : len;
    s = write_block(ctx, block, b->raw, put);
    if (s != status_ok)
        return s;
    w->blocks_done++;
    count_block(ctx, block, false, out_len, e->stored_len);
    return status_ok;
}

// One block, zero or data; item is the queue item in server mode, else null.
// On success in local mode the restore lock is held (count_block).
status_code restore_one(restore_worker *w, worker_buffers *b, uint64_t block,
    const restore_fetch_item *item) {
    restore_ctx *ctx = w->ctx;
    if (block >= ctx->merged->count)
        return status_corrupt;
    uint64_t start = block * ctx->block_size;
    uint64_t len = ctx->image_size - start;
    if (len > ctx->block_size)
        len = ctx->block_size;
    const bidx_slot &slot = ctx->merged->slots[block];
    if (bidx_slot_is_zero(slot))
        return write_zero_block(w, b, block, len);
    return restore_data_block(w, b, block, len, slot, item);
}

void worker_loop(restore_worker *w, worker_buffers *b) {
    restore_ctx *ctx = w->ctx;
    bool locked = false; // local mode: held since the last block was counted
    for (;;) {
        uint64_t block = 0;
        restore_fetch_item *item = nullptr;
        if (ctx->queue) {
            if (ctx->stop.load())
                return;
            void *p = nullptr;
            if (!bq_pop(ctx->queue, &p))
                return;
            item = static_cast<restore_fetch_item *>(p);
            block = item->block;
            set_current(ctx, w->index, block);
        } else if (!claim_local(w, &block, locked)) {
            return;
        }
        status_code s = restore_one(w, b, block, item);
        restore_fetch_item_free(item);
        if (s != status_ok) {
            restore_ctx_fail(ctx, s);
            return;
        }
        locked = !ctx->queue;
    }
}

} // namespace

void restore_fetch_item_free(restore_fetch_item *item) {
    if (!item)
        return;
    free(item->data);
    free(item);
}

void restore_gate_init(restore_gate *g, uint32_t count) {
    g->free.store(count);
    g->sleepers.store(0);
    plat_mutex_init(&g->lock);
    plat_cond_init(&g->freed);
}

void restore_gate_destroy(restore_gate *g) {
    plat_cond_destroy(&g->freed);
    plat_mutex_destroy(&g->lock);
}

namespace {

bool gate_take(restore_gate *g) {
    uint32_t n = g->free.load();
    while (n > 0)
        if (g->free.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

} // namespace

void restore_gate_enter(restore_gate *g) {
    // A block write is short: sleeping and being woken for each one costs
    // more than the write (twice the restore's time at 4 KiB blocks), so a
    // waiter yields a few times before it sleeps.
    for (int i = 0; i < 16; i++) {
        if (gate_take(g))
            return;
        plat_thread_yield();
    }
    plat_mutex_lock(&g->lock);
    g->sleepers.fetch_add(1);
    while (!gate_take(g))
        plat_cond_wait(&g->freed, &g->lock);
    g->sleepers.fetch_sub(1);
    plat_mutex_unlock(&g->lock);
}

void restore_gate_leave(restore_gate *g) {
    // Sequentially consistent: either the sleeper's take (after its count)
    // sees this place, or this load sees its count and the signal, sent
    // under the lock the sleeper holds until it waits, reaches it.
    g->free.fetch_add(1);
    if (g->sleepers.load() == 0)
        return;
    plat_mutex_lock(&g->lock);
    plat_cond_signal(&g->freed);
    plat_mutex_unlock(&g->lock);
}

status_code restore_data_file_read_run(const char *path, plat_handle data_file,
    const restore_stored_block *blocks, uint32_t n, uint8_t *dst, uint32_t *whole,
    std::atomic<bool> *told) {
    *whole = 0;
    if (n == 0)
        return status_ok;
    uint64_t start = blocks[0].entry->offset;
    uint64_t len = 0;
    for (uint32_t i = 0; i < n; i++) {
        const bidx_entry *e = blocks[i].entry;
        if (e->offset != start + len)
            return status_invalid;
        len += e->stored_len;
    }
    // An offset from a damaged index can lie past what any file can hold,
    // where the system would refuse the read as invalid: that data file
    // ends before the block as surely as a short one does.
    constexpr uint64_t reach = INT64_MAX;
    uint64_t got = 0;
    if (start <= reach && len <= reach - start) {
        status_code s = plat_file_read_at(data_file, dst, len, start, &got);
        if (s != status_ok) {
            if (!told->exchange(true))
                chain_log_read_failure(path);
            return s;
        }
    }
    uint32_t i = 0;
    while (i < n && blocks[i].entry->offset + blocks[i].entry->stored_len <= start + got)
        i++;
    *whole = i;
    if (i == n)
        return status_ok;
    if (!told->exchange(true)) {
        const restore_stored_block &cut = blocks[i];
        // The file's size says how far short it is; should fstat fail, the
        // read's own end is the best word on where the file ends.
        uint64_t size = 0;
        if (plat_file_size(data_file, &size) != status_ok)
            size = start + got;
        log_write(log_error,
            "the backup file %s ends before block_id=%llu (its stored bytes are at %llu+%llu, "
            "the file holds %llu)",
            path, static_cast<unsigned long long>(cut.block),
            static_cast<unsigned long long>(cut.entry->offset),
            static_cast<unsigned long long>(cut.entry->stored_len),
            static_cast<unsigned long long>(size));
    }
    return status_corrupt;
}

status_code restore_data_file_read_block(const char *path, plat_handle data_file, uint64_t block,
    const bidx_entry *e, uint8_t *dst, std::atomic<bool> *told) {
    restore_stored_block one = {block, e};
    uint32_t whole = 0;
    return restore_data_file_read_run(path, data_file, &one, 1, dst, &whole, told);
}

status_code restore_decrypt_block(uint32_t type, const uint8_t key[32], uint64_t block,
    const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t cap, uint64_t *out_len) {
    status_code s = aead_decrypt(type, key, in, in_len, out, cap, out_len);
    if (s != status_ok)
        log_write(log_error,
            "block_id=%llu: %s authentication failed -- wrong --decrypt-key-file, or "
            "corrupted data",
            static_cast<unsigned long long>(block),
            type == 1 ? "AES-256-GCM" : "ChaCha20-Poly1305");
    return s;
}

void restore_log_target_failure() {
    char text[dev_failure_text_size];
    if (dev_target_take_failure(text, sizeof text))
        log_write(log_error, "%s", text);
}

bool restore_ctx_fail(restore_ctx *ctx, status_code s) {
    plat_mutex_lock(&ctx->lock);
    bool first = !ctx->stop.load();
    if (first)
        ctx->status.store(s);
    ctx->stop.store(1);
    // A fetch thread blocked on a server that has gone silent would hold the
    // engine at its join for ever. Under the lock, so that the fetch thread,
    // whose transfer this makes fail, finds the restore stopped already.
    if (first && ctx->conn)
        tls_conn_interrupt(ctx->conn);
    plat_mutex_unlock(&ctx->lock);
    return first;
}

void restore_plan_readahead(restore_ctx *ctx, uint64_t b,
    restore_readahead_extent out[restore_readahead_max_extents], uint32_t *n) {
    *n = 0;
    uint64_t count = ctx->merged->count;
    uint64_t limit = ctx->readahead_window > count - b ? count : b + ctx->readahead_window;
    for (uint64_t s = ctx->readahead_cursor; s < limit; s++) {
        const bidx_slot &slot = ctx->merged->slots[s];
        if (!bidx_slot_is_zero(slot) && slot.entry->stored_len != 0) {
            const bidx_entry *e = slot.entry;
            restore_readahead_extent *last = *n ? &out[*n - 1] : nullptr;
            if (last && last->member == static_cast<uint64_t>(slot.member) &&
                e->offset == last->offset + last->length) {
                last->length += e->stored_len;
            } else if (*n == restore_readahead_max_extents) {
                return; // this slot opens the next claim's plan
            } else {
                out[(*n)++] = {static_cast<uint64_t>(slot.member), e->offset, e->stored_len};
            }
        }
        ctx->readahead_cursor = s + 1;
    }
}

void restore_start_release(restore_ctx *ctx) {
    plat_mutex_lock(&ctx->lock);
    ctx->started = 1;
    plat_cond_broadcast(&ctx->start);
    plat_mutex_unlock(&ctx->lock);
}

int restore_worker_thread(void *arg) {
    restore_worker *w = static_cast<restore_worker *>(arg);
    restore_ctx *ctx = w->ctx;
    // No block is written before every thread exists: a restore refused for
    // its thread count must leave the target as it found it.
    plat_mutex_lock(&ctx->lock);
    while (!ctx->started)
        plat_cond_wait(&ctx->start, &ctx->lock);
    plat_mutex_unlock(&ctx->lock);
    worker_buffers b;
    if (ctx->stop.load()) {
        // Refused before it began (a thread that could not be started).
    } else if (alloc_buffers(ctx, &b) != status_ok) {
        restore_ctx_fail(ctx, status_no_memory);
    } else {
        worker_loop(w, &b);
    }
    set_current(ctx, w->index, no_block);
    ctx->live_threads.fetch_sub(1);
    free_buffers(&b);
    return 0;
}

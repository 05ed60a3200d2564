// The restore worker thread: claims runs of neighbouring blocks, decodes them
// and writes them to the target.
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
// The writeback of a file target is started a window of this many bytes of
// the image at a time, two windows behind the latest claim: a hint, as
// claims finish out of order; what a window gets after its start is written
// by the flush at close (restore_close_target).
constexpr uint64_t writeback_window = 16777216;

// What a worker allocates when it starts: room for one claim's run of
// blocks (their stored bytes as read, their decoded bytes at their places in
// the image), one block's decrypted bytes, and its decoder and cipher states.
struct worker_buffers {
    uint32_t run_blocks = 0;              // blocks one claim takes at the most
    uint64_t block_stored_cap = 0;        // the stored bytes one block may have
    uint8_t *stored = nullptr;            // run_blocks * block_stored_cap
    uint8_t *raw = nullptr;               // run_blocks * block_size
    uint8_t *plain = nullptr;             // block_size; encrypted backups only
    restore_stored_block *span = nullptr; // run_blocks: the blocks of one read
    codec_dctx dctx{};
    aead_dctx cipher{};
};

void free_buffers(worker_buffers *b) {
    free(b->stored);
    free(b->raw);
    free(b->plain);
    free(b->span);
    codec_dctx_destroy(&b->dctx);
    aead_dctx_destroy(&b->cipher);
    *b = worker_buffers{};
}

// malloc(0) may answer null; a buffer of at least one byte keeps the failure
// test honest for an image of empty blocks.
uint8_t *alloc_bytes(uint64_t n) { return static_cast<uint8_t *>(malloc(n ? n : 1)); }

// Allocates a worker's buffers and states. 0; else the status of what could
// not be made, with its ERROR record naming worker index and what it was:
// status_no_memory for a buffer, the decoder's or the cipher's own status.
status_code alloc_buffers(const restore_ctx *ctx, uint32_t index, worker_buffers *b) {
    // From a server every item is one block; locally a claim takes as many
    // neighbouring blocks as fit in restore_run_bytes of image.
    uint32_t bs = ctx->block_size;
    b->run_blocks = ctx->queue || bs == 0 || bs >= restore_run_bytes ? 1 : restore_run_bytes / bs;
    b->block_stored_cap = aead_sealed_size(ctx->encryption_type, bs);
    b->stored = alloc_bytes(b->run_blocks * b->block_stored_cap);
    b->raw = alloc_bytes(uint64_t{b->run_blocks} * bs);
    b->span = static_cast<restore_stored_block *>(
        malloc(sizeof(restore_stored_block) * b->run_blocks));
    if (ctx->encryption_type != 0)
        b->plain = alloc_bytes(bs);
    if (!b->stored || !b->raw || !b->span || (ctx->encryption_type != 0 && !b->plain)) {
        log_write(log_error, "restore worker %u: no memory for its block buffers",
            static_cast<unsigned>(index));
        return status_no_memory;
    }
    status_code s = codec_dctx_init(&b->dctx);
    if (s != status_ok) {
        log_write(log_error, "restore worker %u: cannot make its decompression state (%s)",
            static_cast<unsigned>(index), status_name(s));
        return s;
    }
    if (ctx->encryption_type != 0) {
        s = aead_dctx_init(&b->cipher, ctx->encryption_type, ctx->key);
        if (s != status_ok)
            log_write(log_error, "restore worker %u: cannot make its cipher context (%s)",
                static_cast<unsigned>(index), status_name(s));
    }
    return s;
}

// One write of neighbouring blocks. Buffered writes into one regular file
// are serialised by the kernel on the file's inode lock, whose waiters spin:
// with one writer per processor the spinning starves the writer that holds
// it and the restore runs at a fraction of the disk's speed. Letting only a
// couple of workers into the write at a time keeps the file written without
// pause while the others go on reading and decoding. A device has no such
// lock.
status_code write_blocks(restore_ctx *ctx, uint64_t block, const uint8_t *data, uint64_t len) {
    bool gated = ctx->target->kind == dev_kind_file;
    if (gated)
        cgate_enter(&ctx->file_writers);
    status_code s = dev_target_write_block(ctx->target, block, ctx->block_size, data,
        static_cast<uint32_t>(len));
    if (gated)
        cgate_leave(&ctx->file_writers);
    if (s != status_ok)
        restore_log_target_failure();
    return s;
}

// The progress report after a run; called with the restore lock held so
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

// Under the lock, after a claim of block first: the writeback windows the
// claim passes into, (*from, *to] (empty when none).
void writeback_claim(restore_ctx *ctx, uint64_t first, uint64_t *from, uint64_t *to) {
    *from = *to = 0;
    uint64_t mark = first * ctx->block_size / writeback_window;
    if (mark <= ctx->writeback_mark)
        return;
    *from = ctx->writeback_mark;
    *to = mark;
    ctx->writeback_mark = mark;
}

// With the lock released: starts the writeback of the window two behind each
// window in (from, to]. Claims finish out of order, so blocks of that window
// may still be on their way; the writeback is a hint that takes what is
// there, and whatever comes later is written by the flush of the target's
// close (restore_close_target). Left to the kernel, a file target's dirty
// pages wait for that flush, which then writes the whole image while nothing
// else runs; started behind the restore, most of them are on the disk by
// then (4 KiB blocks: 0.43 against 0.47 of dd's time, 2 MiB: 0.61 against
// 0.71).
void writeback_start(restore_ctx *ctx, uint64_t from, uint64_t to) {
    for (uint64_t m = from + 1; m <= to; m++)
        if (m >= 2)
            dev_target_start_writeback(ctx->target, (m - 2) * writeback_window, writeback_window);
}

void set_current(restore_ctx *ctx, uint32_t index, uint64_t block) {
    uint64_t from = 0, to = 0;
    plat_mutex_lock(&ctx->lock);
    ctx->current_block[index] = block;
    if (block != no_block)
        writeback_claim(ctx, block, &from, &to);
    plat_mutex_unlock(&ctx->lock);
    writeback_start(ctx, from, to);
}

// What a run's blocks add to the counters.
struct run_tally {
    uint64_t blocks;
    uint64_t zero_blocks;
    uint64_t bytes_restored;
    uint64_t bytes_stored;
};

void tally_add(run_tally *to, const run_tally &t) {
    to->blocks += t.blocks;
    to->zero_blocks += t.zero_blocks;
    to->bytes_restored += t.bytes_restored;
    to->bytes_stored += t.bytes_stored;
}

// A finished run: what it adds, and the last block it finished.
struct run_done {
    run_tally tally;
    uint64_t last;
};

// Adds a finished run to the worker's and the context's counters and
// reports progress. The caller holds the lock.
void count_locked(restore_worker *w, const run_done &d) {
    restore_ctx *ctx = w->ctx;
    w->blocks_done += d.tally.blocks;
    w->zero_blocks += d.tally.zero_blocks;
    ctx->blocks_done += d.tally.blocks;
    ctx->zero_blocks += d.tally.zero_blocks;
    ctx->bytes_restored += d.tally.bytes_restored;
    ctx->bytes_stored += d.tally.bytes_stored;
    if (d.tally.blocks)
        report_progress(ctx, d.last);
}

// Counts a finished run in one take of the lock: from a server, where the
// next block comes from the queue, and after a failure.
void count_run(restore_worker *w, const run_done &d) {
    plat_mutex_lock(&w->ctx->lock);
    count_locked(w, d);
    plat_mutex_unlock(&w->ctx->lock);
}

// Hints the planned extents, with the lock released. An extent shorter than
// one hint chunk is left to the kernel's own read-ahead, which the data
// files were opened for (sequential): a hint brings pages in without
// read-ahead marks, and no more of a chunk than the kernel's read-ahead
// maximum for the file, so hinting every claim's few new bytes would halve
// the requests the disk sees on one that takes larger ones. The long extents
// of a restore's first claims still start the reading at once.
void hint_extents(restore_ctx *ctx, const restore_readahead_extent *ext, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (ext[i].length >= plat_readahead_chunk)
            plat_file_readahead(ctx->data_files[ext[i].member], ext[i].offset, ext[i].length);
}

// Local mode: in one take of the lock, counts the run just finished (done;
// null before the first claim) and claims the next run of up to max blocks,
// planning its read-ahead and writeback; starts both once the lock is
// released. false when stop is set or the blocks have run out (the run is
// counted all the same).
bool count_and_claim(restore_worker *w, const run_done *done, uint32_t max, uint64_t *first,
    uint32_t *n) {
    restore_ctx *ctx = w->ctx;
    restore_readahead_extent ext[restore_readahead_max_extents];
    uint32_t planned = 0;
    uint64_t from = 0, to = 0;
    plat_mutex_lock(&ctx->lock);
    if (done)
        count_locked(w, *done);
    uint64_t count = ctx->merged->count;
    bool claimed = !ctx->stop.load() && ctx->next_block < count;
    if (claimed) {
        *first = ctx->next_block;
        *n = count - *first < max ? static_cast<uint32_t>(count - *first) : max;
        ctx->next_block += *n;
        ctx->current_block[w->index] = *first;
        restore_plan_readahead(ctx, *first, ext, &planned);
        writeback_claim(ctx, *first, &from, &to);
    }
    plat_mutex_unlock(&ctx->lock);
    writeback_start(ctx, from, to);
    hint_extents(ctx, ext, planned);
    return claimed;
}

// One claim's blocks [first, first + n) on their way to the target. Each
// block, in order, is decoded into its place in the run buffer and joins
// the stretch of blocks that wait to be written with one write, or, when
// nothing of it would be written, ends the stretch. The blocks before
// stretch are written and in done; the stretch's own are in pending.
struct run_state {
    uint64_t first;
    uint32_t n;
    uint32_t stretch;     // the stretch's first block (run index)
    uint64_t stretch_len; // its bytes
    run_done done;
    run_tally pending;
    // The stored bytes read with the last read: the run's blocks up to
    // span_end are in it, span_whole of them (in order) in full from
    // span_at on; the first one after those takes span_status.
    uint32_t span_end;
    uint32_t span_whole;
    uint64_t span_at;
    status_code span_status;
};

// Writes the stretch [r->stretch, end) (when it holds a block) with one
// write; its blocks are done when the write succeeds, and none of them when
// it fails: they are dropped, never written again.
status_code write_stretch(restore_ctx *ctx, worker_buffers *b, run_state *r, uint32_t end) {
    if (end <= r->stretch)
        return status_ok;
    status_code s = write_blocks(ctx, r->first + r->stretch,
        b->raw + uint64_t{r->stretch} * ctx->block_size, r->stretch_len);
    if (s == status_ok) {
        tally_add(&r->done.tally, r->pending);
        r->done.last = r->first + end - 1;
    }
    r->pending = {};
    r->stretch = end;
    r->stretch_len = 0;
    return s;
}

// Whether a write of this block's bytes alone would leave out the zero page
// at its start (at_end false) or its end: a page of zeros where the target
// reads as zero. A stretch is cut there, so that the holes are the same as
// when every block is written on its own.
bool edge_left_out(const restore_ctx *ctx, uint64_t off, const uint8_t *p, uint64_t len,
    bool at_end) {
    if (len == 0)
        return false;
    uint64_t from = off, to = off + len;
    if (at_end) {
        uint64_t page = (to - 1) / dev_zero_page * dev_zero_page;
        from = page > off ? page : off;
    } else {
        uint64_t page = (off / dev_zero_page + 1) * dev_zero_page;
        to = page < to ? page : to;
    }
    return dev_target_reads_as_zero(ctx->target, from, to - from) &&
           dev_all_zero(p + (from - off), to - from);
}

// Local mode: reads as one span the stored bytes of run block i and of the
// data blocks after it in the run that lie back to back with it in the same
// member's data file, into the stored buffer.
void read_span(restore_ctx *ctx, worker_buffers *b, run_state *r, uint32_t i) {
    const bidx_slot &head = ctx->merged->slots[r->first + i];
    uint32_t k = 0, end = i;
    uint64_t next = head.entry->offset;
    for (; end < r->n; end++) {
        const bidx_slot &slot = ctx->merged->slots[r->first + end];
        if (bidx_slot_is_zero(slot))
            continue;
        const bidx_entry *e = slot.entry;
        // A block too long for its place is refused before any read, when it
        // is reached.
        if (slot.member != head.member || e->offset != next || e->stored_len > b->block_stored_cap)
            break;
        b->span[k++] = {r->first + end, e};
        next += e->stored_len;
    }
    r->span_end = end;
    r->span_at = 0;
    r->span_whole = 0;
    r->span_status = restore_data_file_read_run(ctx->chain->members[head.member].data_path,
        ctx->data_files[head.member], b->span, k, b->stored, &r->span_whole, ctx->data_file_told);
}

// The stored bytes of run block i, a data block: the queue item's copy in
// server mode, else from the last read, which is made first when it does not
// hold them.
status_code stored_bytes(restore_ctx *ctx, worker_buffers *b, run_state *r, uint32_t i,
    const restore_fetch_item *item, const uint8_t **out) {
    const bidx_entry *e = ctx->merged->slots[r->first + i].entry;
    if (ctx->queue) {
        if (!item->data)
            return status_corrupt;
        *out = item->data;
        return status_ok;
    }
    if (e->stored_len > b->block_stored_cap)
        return status_corrupt;
    if (i >= r->span_end)
        read_span(ctx, b, r, i);
    if (r->span_whole == 0)
        return r->span_status != status_ok ? r->span_status : status_corrupt;
    *out = b->stored + r->span_at;
    r->span_at += e->stored_len;
    r->span_whole--;
    return status_ok;
}

// Decodes data block i of the run into its place in the run buffer; *put:
// the bytes of it to write, *restored: its decoded length.
status_code decode_block(restore_worker *w, worker_buffers *b, run_state *r, uint32_t i,
    uint64_t len, const restore_fetch_item *item, uint64_t *put, uint64_t *restored) {
    restore_ctx *ctx = w->ctx;
    uint64_t block = r->first + i;
    const bidx_entry *e = ctx->merged->slots[block].entry;
    const uint8_t *in = nullptr;
    status_code s = stored_bytes(ctx, b, r, i, item, &in);
    if (s != status_ok)
        return s;
    uint64_t in_len = e->stored_len;
    if (ctx->encryption_type != 0) {
        uint64_t plain_len = 0;
        s = restore_decrypt_block(&b->cipher, ctx->encryption_type, block, in, in_len, b->plain,
            ctx->block_size, &plain_len);
        if (s != status_ok)
            return s;
        in = b->plain;
        in_len = plain_len;
    }
    uint8_t *raw = b->raw + uint64_t{i} * ctx->block_size;
    uint64_t out_len = 0;
    s = codec_decompress_with(&b->dctx, e->codec, in, in_len, raw, ctx->block_size, &out_len);
    if (s != status_ok)
        return s;
    if (out_len != e->raw_len)
        return status_corrupt;
    if (ctx->options->verify) {
        uint8_t digest[32];
        sha256_digest(raw, out_len, digest);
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
    *put = out_len < len ? out_len : len;
    *restored = out_len;
    return status_ok;
}

// Run block i, a zero block where the target reads as zeros already (a
// file's range that its sizing made so), or any zero block under
// --assume-zeroed: only counted, once the stretch before it is written.
// Neither a buffer to clear nor a write to look through, which for a mostly
// empty disk is most of the restore.
status_code count_zero_block(restore_ctx *ctx, worker_buffers *b, run_state *r, uint32_t i) {
    status_code s = write_stretch(ctx, b, r, i);
    if (s != status_ok)
        return s;
    r->done.tally.blocks++;
    r->done.tally.zero_blocks++;
    r->done.last = r->first + i;
    r->stretch = i + 1;
    return status_ok;
}

// Run block i, its put bytes at its place in the run buffer, joins the
// stretch (t: what it adds to the counters). A stretch is written where a
// write of each block on its own would leave zeros out, and after a block
// written short: one write covers its blocks' whole places in the image,
// back to back.
status_code join_stretch(restore_ctx *ctx, worker_buffers *b, run_state *r, uint32_t i,
    uint64_t put, const run_tally &t) {
    uint64_t start = (r->first + i) * ctx->block_size;
    const uint8_t *raw = b->raw + uint64_t{i} * ctx->block_size;
    if (edge_left_out(ctx, start, raw, put, false)) {
        status_code s = write_stretch(ctx, b, r, i);
        if (s != status_ok)
            return s;
    }
    tally_add(&r->pending, t);
    r->stretch_len += put;
    if (put < ctx->block_size || edge_left_out(ctx, start, raw, put, true))
        return write_stretch(ctx, b, r, i + 1);
    return status_ok;
}

// Run block i, zero or data, into the run: written with the stretch, or done
// at once when nothing of it needs writing.
status_code restore_one(restore_worker *w, worker_buffers *b, run_state *r, uint32_t i,
    const restore_fetch_item *item) {
    restore_ctx *ctx = w->ctx;
    uint64_t block = r->first + i;
    if (block >= ctx->merged->count)
        return status_corrupt;
    uint64_t start = block * ctx->block_size;
    uint64_t len = ctx->image_size - start;
    if (len > ctx->block_size)
        len = ctx->block_size;
    const bidx_slot &slot = ctx->merged->slots[block];
    if (bidx_slot_is_zero(slot)) {
        if (ctx->options->assume_zeroed || dev_target_reads_as_zero(ctx->target, start, len))
            return count_zero_block(ctx, b, r, i);
        memset(b->raw + uint64_t{i} * ctx->block_size, 0, len);
        return join_stretch(ctx, b, r, i, len, {1, 1, 0, 0});
    }
    uint64_t put = 0, restored = 0;
    status_code s = decode_block(w, b, r, i, len, item, &put, &restored);
    if (s != status_ok)
        return s;
    return join_stretch(ctx, b, r, i, put, {1, 0, restored, slot.entry->stored_len});
}

// Restores one run: every block in order until the first that fails, or
// until stop is set; the stretch before either is written. *done: the
// blocks written, to be counted whatever the outcome. Returns the status of
// the failure that ended the run, else 0. Takes no lock.
status_code restore_run_blocks(restore_worker *w, worker_buffers *b, uint64_t first, uint32_t n,
    const restore_fetch_item *item, run_done *done) {
    restore_ctx *ctx = w->ctx;
    run_state r{};
    r.first = first;
    r.n = n;
    status_code s = status_ok;
    uint32_t i = 0;
    for (; i < n && s == status_ok; i++) {
        // Another worker's failure ends this run between two blocks.
        if (i > 0 && ctx->stop.load())
            break;
        s = restore_one(w, b, &r, i, item);
    }
    // The blocks before a failing one are written, and counted, as if they
    // had come on their own; the failing one and any after it are not.
    status_code written = write_stretch(ctx, b, &r, s == status_ok ? i : i - 1);
    *done = r.done;
    return s == status_ok ? written : s;
}

// Local mode: runs of neighbouring blocks, each counted in the same take of
// the lock that claims the next.
void worker_loop_local(restore_worker *w, worker_buffers *b) {
    uint64_t first = 0;
    uint32_t n = 0;
    if (!count_and_claim(w, nullptr, b->run_blocks, &first, &n))
        return;
    for (;;) {
        run_done done{};
        status_code s = restore_run_blocks(w, b, first, n, nullptr, &done);
        if (s != status_ok) {
            count_run(w, done);
            restore_ctx_fail(w->ctx, s);
            return;
        }
        if (!count_and_claim(w, &done, b->run_blocks, &first, &n))
            return;
    }
}

// Server mode: one block a queue item, until the queue is closed and empty
// or stop is set.
void worker_loop_server(restore_worker *w, worker_buffers *b) {
    restore_ctx *ctx = w->ctx;
    while (!ctx->stop.load()) {
        void *p = nullptr;
        if (!bq_pop(ctx->queue, &p))
            return;
        restore_fetch_item *item = static_cast<restore_fetch_item *>(p);
        set_current(ctx, w->index, item->block);
        run_done done{};
        status_code s = restore_run_blocks(w, b, item->block, 1, item, &done);
        restore_fetch_item_free(item);
        count_run(w, done);
        if (s != status_ok) {
            restore_ctx_fail(ctx, s);
            return;
        }
    }
}

} // namespace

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

int restore_worker_thread(void *arg) {
    restore_worker *w = static_cast<restore_worker *>(arg);
    restore_ctx *ctx = w->ctx;
    // The buffers come before the gate, so a worker without them stops the
    // restore before the target is sized. No block is written before every
    // thread exists and the target is sized: a restore refused for its
    // threads must leave the target as it found it.
    worker_buffers b;
    status_code s = alloc_buffers(ctx, w->index, &b);
    if (s != status_ok)
        restore_ctx_fail(ctx, s);
    plat_mutex_lock(&ctx->lock);
    ctx->ready_count++;
    plat_cond_signal(&ctx->ready);
    while (!ctx->started)
        plat_cond_wait(&ctx->start, &ctx->lock);
    plat_mutex_unlock(&ctx->lock);
    // A stop set by then (a thread that could not be started, a target that
    // could not be sized) ends the worker before its first block.
    if (!ctx->stop.load()) {
        if (ctx->queue)
            worker_loop_server(w, &b);
        else
            worker_loop_local(w, &b);
    }
    set_current(ctx, w->index, no_block);
    ctx->live_threads.fetch_sub(1);
    free_buffers(&b);
    return 0;
}

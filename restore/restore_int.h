// Internal to the restore: only restore/ and its tests include this.
//
// What the restore's files share: the context of one restore (ctx.cpp), a
// worker's record and thread (worker.cpp), the fetch queue's item
// (fetch.cpp), the readers and the decrypt step of a block's stored bytes
// (stored.cpp), and the engine's entry and target close (engine.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "backup/aead.h"
#include "backup/bidx.h"
#include "backup/chain.h"
#include "common/bq.h"
#include "common/cgate.h"
#include "common/progress.h"
#include "common/status.h"
#include "platform/dev.h"
#include "platform/plat_file.h"
#include "platform/plat_thread.h"
#include "restore/restore.h"

struct tgt_conn;

// ---- the context of one restore (ctx.cpp) ----

// One restore, on the engine's frame for the length of restore_run, made by
// restore_ctx_init and given back by restore_ctx_destroy.
//
// Set by restore_ctx_init, or by the engine before any thread starts, and
// constant while threads run: options, chain, merged, data_files, the
// data_file_told pointer, queue, conn, target, block_size, image_size,
// encryption_type, key, progress, readahead_window, thread_count and the
// current_block pointer.
//
// lock guards what the threads change together: the claim of the next run
// (next_block, readahead_cursor, writeback_mark), the four counters with
// the progress report that reads them, the entries of current_block, the
// writing of stop and status, and the start gate (started, ready_count).
// A function that takes it releases it before it returns. stop and status
// are written under it and read with an atomic load anywhere (status only
// after stop was seen set, or after the joins). live_threads changes only by
// atomic decrement, *data_file_told only by atomic exchange.
struct restore_ctx {
    const restore_options *options;
    const chain_list *chain;
    const bidx_merged *merged;
    plat_handle *data_files; // one per chain member; every entry invalid in server mode
    bq_queue *queue;         // server mode only, else null
    tgt_conn *conn;          // server mode only, else null
    dev_handle *target;
    uint32_t block_size;
    uint64_t image_size;
    plat_mutex lock;
    uint64_t next_block;
    uint32_t encryption_type;
    uint8_t key[32];
    progress_handle progress;
    uint64_t blocks_done;
    uint64_t zero_blocks;
    uint64_t bytes_restored;
    uint64_t bytes_stored;
    uint64_t readahead_cursor;
    uint64_t writeback_mark; // the writeback window of the latest claim
    uint64_t readahead_window;
    uint32_t thread_count;
    std::atomic<uint32_t> live_threads;
    uint64_t *current_block; // thread_count entries, UINT64_MAX when on no block
    // Set once a data file's damage was told (restore_data_file_read_run);
    // the engine's, not the context's, as the key check reads before the
    // context exists.
    std::atomic<bool> *data_file_told;
    std::atomic<int32_t> stop;
    std::atomic<status_code> status;
    // Admits a few block writes at a time into a target of dev_kind_file;
    // taken by the workers only around that write, never with lock held.
    cgate file_writers;
    // The workers wait on start, under lock, until started is set: once every
    // thread was created and the target sized, or stop was set because one
    // of those could not be. Before that each worker allocates its buffers
    // and counts itself in ready_count, signalling ready, on which the engine
    // waits until every started worker is there.
    plat_cond start;
    int32_t started;
    plat_cond ready;
    uint32_t ready_count;
};

// What a restore context is made from. Every pointer must outlive the
// context; queue and conn are set in server mode only.
struct restore_ctx_parts {
    const restore_options *options;
    const chain_list *chain; // at least one member: the image's size and blocks from the FULL
    const bidx_merged *merged;
    plat_handle *data_files;
    std::atomic<bool> *data_file_told;
    dev_handle *target;
    const uint8_t *key; // 32 bytes, or null for a backup that is not encrypted
    progress_handle progress;
    bq_queue *queue;
    tgt_conn *conn;
};

// Makes *ctx a fresh context from p: zeroes it, copies the parts in, takes
// the block size and image size from the chain's FULL and the cipher from its
// newest member, sizes the read-ahead window, and makes the lock, the
// conditions and the writers' gate. No thread count and no current_block
// yet (the engine's start of its threads). Cannot fail. Main thread.
void restore_ctx_init(restore_ctx *ctx, const restore_ctx_parts &p);
// Gives back what restore_ctx_init made and wipes the key. Main thread, after
// every thread of the restore has ended.
void restore_ctx_destroy(restore_ctx *ctx);

// Stops the restore with status s: under ctx->lock sets stop and, unless an
// earlier failure already set it, status. The first stop of a server restore
// also shuts the connection's socket down (tls_conn_interrupt, still under
// the lock), which releases the fetch thread from any read or write it waits
// in; the transfer that fails that way finds stop set and keeps the status.
// Returns true when this call stopped the restore, false when it was stopped
// already. Any thread; must not hold the lock.
bool restore_ctx_fail(restore_ctx *ctx, status_code s);

// Lets the waiting workers begin (restore_ctx::start). Main thread, after the
// last thread was started or stop was set; must not hold the lock.
void restore_start_release(restore_ctx *ctx);

// Logs as an ERROR the record the device layer worded for the target failure
// that the calling thread just met, when it has one (the first failure of
// the target; dev_target_take_failure). Any thread, right after the failed
// target operation.
void restore_log_target_failure();

// ---- the workers (worker.cpp) ----

// One worker thread's record; zeroed by the engine, then ctx and index set.
// Only the worker writes its counters; the engine reads them after the join.
struct restore_worker {
    restore_ctx *ctx;
    uint64_t blocks_done;
    uint64_t zero_blocks;
    uint64_t verify_failures;
    uint32_t index;
};

// Body of one worker thread; arg is its restore_worker. Takes blocks (local
// mode: the next run of neighbouring blocks, restore_run_bytes of image, under the
// lock; server mode: the next queue item, one block) until they run out or
// stop is set, which it looks at before each block. Neighbouring blocks of a
// run are written with one write, except where a write of each on its own
// would leave zeros out (a zero block where the target reads as zeros, a
// zero page at a block's start or end) or a block is short; the run's
// blocks are counted in one take of the lock, the one that claims the next
// run. A failing block ends its run: the blocks before it are written and
// counted, none after it; a write that fails counts none of its blocks. A
// failure logs its record where one is due and stops the restore through
// restore_ctx_fail. On every way out it sets its current_block entry (a
// run's first block while it works on the run) to UINT64_MAX, decrements
// live_threads and frees its buffers. A worker whose buffers or states
// cannot be made logs which and stops the restore with that status
// (status_no_memory, or the decoder's or cipher's own) before its first
// block. Always returns 0.
int restore_worker_thread(void *arg);

// A local claim takes as many neighbouring blocks as fit in this much of the
// image, and at least one: one take of the lock, a read per span of stored
// bytes that lie back to back, a write per stretch of neighbouring blocks.
constexpr uint32_t restore_run_bytes = 262144;

// The most extents one claim plans for read-ahead.
constexpr uint32_t restore_readahead_max_extents = 16;

// One byte range of a member's data file to hint for read-ahead.
struct restore_readahead_extent {
    uint64_t member;
    uint64_t offset;
    uint64_t length;
};

// The workers' read-ahead plan after a claim of block b (here for its
// tests): walks the merged slots from readahead_cursor up to min(b +
// readahead_window, slot count), merging stored blocks that lie back to back
// in one member's data file, and writes at most
// restore_readahead_max_extents extents to out (the count to *n, always
// written). Advances readahead_cursor past every slot planned. Call with
// ctx->lock held; it does no I/O.
void restore_plan_readahead(restore_ctx *ctx, uint64_t b,
    restore_readahead_extent out[restore_readahead_max_extents], uint32_t *n);

// ---- the fetch queue's item (fetch.cpp) ----

// One queue item from the fetch thread to a worker: a block number and a
// heap copy (malloc) of that block's stored bytes, exactly the stored length
// of its index entry; data is null for a zero block or a block no member
// stored. The item itself is malloc'd too. Whoever pops it (a worker) or
// empties the queue (the engine) frees it with restore_fetch_item_free.
struct restore_fetch_item {
    uint64_t block;
    uint8_t *data;
};

// Frees item->data, then item. A null item does nothing.
void restore_fetch_item_free(restore_fetch_item *item);

// ---- a block's stored bytes (stored.cpp) ----

// One block whose stored bytes are read from a member's data file: its
// number and its newest index entry.
struct restore_stored_block {
    uint64_t block;
    const bidx_entry *entry;
};

// Reads as one span the stored bytes of the n blocks that lie back to back
// in one member's data file, in file order (plat_file_read_full: a read
// answered in part goes on from where it stopped): blocks[0]'s bytes at its
// offset, each next block's where the one before ends. They land in dst in
// that order (room for all of them); n = 0 reads nothing and gives 0. path
// is the data file's path as the chain has it (chain_entry::data_path), for
// the records; data_file is its open handle.
//
// 0 with *whole = n. A span the file ends inside (a read returned 0 before
// its bytes were in, or they lie beyond any file's reach): status_corrupt,
// *whole the count of leading blocks read in full, and the ERROR record
// "the backup file %s ends before block_id=%llu (its stored bytes are at
// %llu+%llu, the file holds %llu)" naming the first block the read cut,
// blocks[*whole] (its offset and stored length, the file's size from fstat).
// A read that fails, also after part of the span came: the read's status,
// *whole = 0, and the ERROR record "cannot read the backup file %s: %s" with
// the system's text. A record is written only by the call that turns *told
// from false to true, so a restore whose workers all meet the damage tells
// it once; the others fail quietly with the same status. *told is the
// restore's own, owned by the engine and false when the restore begins.
// status_invalid, with no read and no record, when the blocks do not lie
// back to back. Any thread.
status_code restore_data_file_read_run(const char *path, plat_handle data_file,
    const restore_stored_block *blocks, uint32_t n, uint8_t *dst, uint32_t *whole,
    std::atomic<bool> *told);

// restore_data_file_read_run for the one block of entry e.
status_code restore_data_file_read_block(const char *path, plat_handle data_file, uint64_t block,
    const bidx_entry *e, uint8_t *dst, std::atomic<bool> *told);

// Opens the sealed block number block with c, keyed for type's cipher
// (aead_dctx_decrypt, whose contract this is) and, on any failure (a tag
// that does not verify, sizes that do not fit), logs the block's ERROR
// record "block_id=%llu: %s authentication failed -- wrong
// --decrypt-key-file, or corrupted data". The one decrypt of the restore:
// the workers' and the key check's. Any thread, each with its own c.
status_code restore_decrypt_block(aead_dctx *c, uint32_t type, uint64_t block, const uint8_t *in,
    uint64_t in_len, uint8_t *out, uint64_t cap, uint64_t *out_len);

// ---- the engine (engine.cpp) ----

// The restore itself, for restore_run_with_progress (restore/restore.h):
// server mode when opts->server_host is set, else local mode from
// opts->meta_path. progress may be null (no reporter); result may be null.
// Returns 0 or the status of the failure that stopped the restore; *result is
// filled whenever the workers ran. Gives back everything it took on every
// path. Main thread.
status_code restore_run(const restore_options *opts, restore_result *result,
    progress_handle progress);

// Closes the target after the workers have ended (flush, then close) and
// gives the restore's outcome: outcome when it is a failure (the target is
// then abandoned: a file its open created, with no byte written, is removed
// again; dev_target_abandon), else the status of a failed flush or close
// (logged as an ERROR record naming path), else 0. Main thread.
status_code restore_close_target(dev_handle *target, const char *path, status_code outcome);

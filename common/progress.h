// The progress-reporter interface and a few reserved operations. This build has
// no reporter: progress_open answers "not supported" (status_unsupported), so a
// restore runs without progress reports; every other call is made only with an
// open reporter and does nothing.
//
// Threads: progress_open, progress_stage, progress_set_backup and
// progress_close on the main thread; progress_update from the worker threads,
// which hold the restore lock while calling, so it must never wait for it.
#pragma once

#include <cstdint>

#include "common/status.h"

struct progress_reporter;

// An open reporter; NULL means none is open. The opener owns it and gives it
// back with progress_close.
typedef progress_reporter *progress_handle;

typedef int32_t progress_state;

enum : progress_state {
    progress_state_stage = 0,  // a stage begins; its text is given
    progress_state_done = 3,   // the restore ended with status 0
    progress_state_failed = 4, // the restore ended with a failure
};

// The counters a worker passes after each block, all read under the restore
// lock right after that block was counted. The reporter only reads it during
// the call. Fields the worker does not name stay zero.
struct progress_snapshot {
    uint64_t blocks_done;          // blocks finished, this one included
    uint64_t block_id;             // the block just finished
    uint64_t blocks_done_again;    // the same value as blocks_done
    uint64_t zero_blocks;          // zero blocks met so far
    uint64_t reserved_a;           // 0
    uint64_t bytes_restored;       // decompressed bytes written so far
    uint64_t bytes_stored;         // stored bytes of the data blocks written
    uint64_t reserved_b[3];        // 0
    uint32_t live_threads;         // workers not yet ended
    uint32_t thread_count;         // workers started
    const uint64_t *current_block; // the restore's per-worker array itself
                                   // (thread_count entries, -1: on none)
    uint32_t thread_count_again;   // thread_count again
};

// Would open a reporter of the given kind with a label (the backup name, or
// ""), two reserved values and the target path. This build has none: sets *out
// to NULL and returns status_unsupported, whatever the other arguments. out
// must not be NULL.
status_code progress_open(progress_handle *out, int32_t kind, const char *label,
    const void *reserved_a, uint64_t reserved_b, const char *target_path);
// Announces a stage (state 0 with its text) or the final state (3 or 4, text
// NULL). Does nothing.
void progress_stage(progress_handle h, progress_state state, const char *text);
// Announces the backup being restored: its name, its backup type and the
// number of blocks of the image. Does nothing.
void progress_set_backup(progress_handle h, const char *name, uint8_t backup_type,
    uint64_t block_count);
// Passes the counters after a block. Does nothing and never blocks.
void progress_update(progress_handle h, const progress_snapshot *snap);
// Gives the reporter back: sets *h to NULL when h is given; NULL does nothing.
void progress_close(progress_handle *h);

// Reserved operations, called by nothing; only their results are fixed.
status_code stub_return_ok(void);                   // returns 0
void stub_noop_a(void);                             // does nothing
void stub_noop_b(void);                             // does nothing
void stub_noop_c(void);                             // does nothing
void stub_noop_variadic(int a, const char *b, ...); // does nothing
// Sets *out to NULL (when given) and returns status_unsupported.
status_code stub_open_unsupported(const void *arg, void **out);
// Sets *h to NULL when h is given.
void stub_close_out(void **h);
status_code stub_unsupported(void); // returns status_unsupported
// Sets *a and *b to NULL (each when given) and returns status_unsupported.
status_code stub_open_pair_unsupported(void **a, void **b);

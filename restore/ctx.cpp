// The context of one restore: made and given back in one place for the
// engine and the tests alike, stopped by whichever thread fails first.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "common/log.h"
#include "net/tls.h"
#include "restore/restore_int.h"

namespace {

// The most workers inside a block write to a regular-file target at once.
constexpr uint32_t restore_file_writers = 2;
// The read-ahead window covers this many bytes of blocks, within the bounds
// below.
constexpr uint32_t readahead_bytes = 8388608;
constexpr uint32_t readahead_min_blocks = 16;
constexpr uint32_t readahead_max_blocks = 4096;

uint64_t readahead_window(uint32_t block_size) {
    uint32_t w = block_size ? readahead_bytes / block_size : readahead_max_blocks;
    if (w < readahead_min_blocks)
        w = readahead_min_blocks;
    if (w > readahead_max_blocks)
        w = readahead_max_blocks;
    return w;
}

} // namespace

void restore_ctx_init(restore_ctx *ctx, const restore_ctx_parts &p) {
    const meta_header &full = p.chain->members[0].header;
    // Value-initialised, so every counter, flag and atomic starts at zero.
    new (ctx) restore_ctx{};
    ctx->options = p.options;
    ctx->chain = p.chain;
    ctx->merged = p.merged;
    ctx->data_files = p.data_files;
    ctx->data_file_told = p.data_file_told;
    ctx->target = p.target;
    ctx->queue = p.queue;
    ctx->conn = p.conn;
    ctx->progress = p.progress;
    ctx->block_size = full.block_size;
    ctx->image_size = full.source_size;
    ctx->encryption_type = p.chain->members[p.chain->count - 1].header.encryption_type;
    if (p.key)
        memcpy(ctx->key, p.key, sizeof ctx->key);
    ctx->readahead_window = readahead_window(full.block_size);
    plat_mutex_init(&ctx->lock);
    plat_cond_init(&ctx->start);
    plat_cond_init(&ctx->ready);
    cgate_init(&ctx->file_writers, restore_file_writers);
}

void restore_ctx_destroy(restore_ctx *ctx) {
    cgate_destroy(&ctx->file_writers);
    plat_cond_destroy(&ctx->ready);
    plat_cond_destroy(&ctx->start);
    plat_mutex_destroy(&ctx->lock);
    OPENSSL_cleanse(ctx->key, sizeof ctx->key);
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

void restore_start_release(restore_ctx *ctx) {
    plat_mutex_lock(&ctx->lock);
    ctx->started = 1;
    plat_cond_broadcast(&ctx->start);
    plat_mutex_unlock(&ctx->lock);
}

void restore_log_target_failure() {
    char text[dev_failure_text_size];
    if (dev_target_take_failure(text, sizeof text))
        log_write(log_error, "%s", text);
}

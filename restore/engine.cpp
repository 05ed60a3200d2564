// The restore engine: chain (local files or tolvar_target), key, merged
// index, data files, target, worker threads (and, from a server, the fetch
// thread with its queue), result, and the tear-down of all of it on every
// path.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "backup/aead.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/uuid.h"
#include "net/tgt.h"
#include "net/tgt_restore.h"
#include "platform/plat_sys.h"
#include "restore/fetch.h"
#include "restore/restore_int.h"

namespace {

// Above this many blocks the merged index is large enough to warn about.
constexpr uint64_t memory_warning_blocks = 0x4000000;
// Items the fetch thread may queue ahead of the workers (server mode).
constexpr uint64_t fetch_queue_items = 128;

// One file the restore reads, by identity, and the option that named it;
// option is null for a metadata or data file of the backup itself.
struct restore_input {
    dev_file_id id;
    const char *option;
};

// Every input of one restore, gathered as each is opened, so the target can
// be held against all of them in one place (refuse_input_target).
struct input_list {
    restore_input *items = nullptr;
    uint64_t count = 0;
    uint64_t cap = 0;
};

// What restore_run holds; released in reverse order of taking by
// release_resources.
struct engine_resources {
    chain_list chain{};
    bidx_merged merged{};
    plat_handle *data_files = nullptr;
    uint64_t data_file_count = 0;
    tgt_conn conn; // server mode; closed (sock -1) otherwise
    input_list inputs;
    // A damaged data file is told once per restore, by the key check or by
    // the first worker to meet it (restore_data_file_read_run).
    std::atomic<bool> data_file_told{false};
};

status_code inputs_add(input_list *l, const dev_file_id &id, const char *option) {
    if (l->count == l->cap) {
        uint64_t cap = l->cap ? l->cap * 2 : 8;
        void *grown = realloc(l->items, cap * sizeof(restore_input));
        if (!grown)
            return status_no_memory;
        l->items = static_cast<restore_input *>(grown);
        l->cap = cap;
    }
    l->items[l->count++] = {id, option};
    return status_ok;
}

// The file that path names, as an input. A path that names nothing now was
// read by name a moment ago and is no file the target can be.
status_code inputs_add_path(input_list *l, const char *path, const char *option) {
    dev_file_id id{};
    if (!path || dev_path_identity(path, &id) != status_ok)
        return status_ok;
    return inputs_add(l, id, option);
}

void release_resources(engine_resources *r) {
    free(r->inputs.items);
    r->inputs = input_list{};
    for (uint64_t i = 0; r->data_files && i < r->data_file_count; i++)
        if (plat_handle_valid(r->data_files[i]))
            plat_file_close(r->data_files[i]);
    free(r->data_files);
    r->data_files = nullptr;
    bidx_free_merged(&r->merged);
    chain_free(&r->chain);
    tls_conn_close(&r->conn);
}

void stage(progress_handle h, const char *text) {
    if (h)
        progress_stage(h, progress_state_stage, text);
}

const meta_header &newest_header(const chain_list &c) { return c.members[c.count - 1].header; }

// The key of the newest member's cipher, into key (left zero when the backup
// is not encrypted).
status_code load_key(const restore_options *opts, uint32_t type, uint8_t key[32]) {
    if (type == encryption_none)
        return status_ok;
    if (type > encryption_chacha20_poly1305) {
        log_write(log_error,
            "this backup uses an unknown cipher (encryption_type=%u); upgrade tolvar_restore",
            type);
        return status_unsupported;
    }
    if (!opts->decrypt_key_file) {
        log_write(log_error, "this backup is encrypted; --decrypt-key-file is required");
        return status_invalid;
    }
    status_code s = aead_load_key_file(opts->decrypt_key_file, key);
    if (s != status_ok)
        log_write(log_error, "cannot load --decrypt-key-file %s (%s, status=%d)",
            opts->decrypt_key_file, status_name(s), s);
    return s;
}

void warn_memory(const chain_list &c) {
    const meta_header &h = c.members[0].header;
    uint64_t blocks = h.source_size / h.block_size + (h.source_size % h.block_size != 0);
    if (blocks <= memory_warning_blocks)
        return;
    uint64_t entries = 0;
    for (uint64_t i = 0; i < c.count; i++)
        entries += c.members[i].header.entry_count;
    log_write(log_warn,
        "%llu blocks: restoring needs up to ~%llu GiB of memory for the merged block index "
        "(58 B per entry + 24 B per block)",
        static_cast<unsigned long long>(blocks),
        static_cast<unsigned long long>((entries * 58 + blocks * 24) >> 30));
}

// Opens every member's data file, member 0 first, and lists it and the
// member's metadata file as inputs; from a server the array stays all
// invalid. A file that cannot be opened has its record. On failure
// the ones already open stay in r->data_files for release_resources to close.
status_code open_data_files(engine_resources *r, bool server) {
    r->data_files = static_cast<plat_handle *>(malloc(r->chain.count * sizeof(plat_handle)));
    if (!r->data_files)
        return status_no_memory;
    r->data_file_count = r->chain.count;
    for (uint64_t i = 0; i < r->chain.count; i++)
        r->data_files[i] = -1;
    for (uint64_t i = 0; !server && i < r->chain.count; i++) {
        status_code s = plat_file_open_read(r->chain.members[i].data_path, &r->data_files[i]);
        if (s != status_ok) {
            chain_log_open_failure(r->chain.members[i].data_path);
            return s;
        }
        plat_file_hint_sequential(r->data_files[i]);
        dev_file_id id{};
        if (dev_file_identity(r->data_files[i], &id) == status_ok &&
            (s = inputs_add(&r->inputs, id, nullptr)) != status_ok)
            return s;
        if ((s = inputs_add_path(&r->inputs, r->chain.members[i].meta_path, nullptr)) != status_ok)
            return s;
    }
    return status_ok;
}

// The stored bytes of the block of slot into buf, which has room for them
// and a range reply's echo (stored_len + tgt_range_request_size bytes):
// fetched with one range request, or read from the member's data file as a
// worker reads it, with the same records.
status_code fetch_or_read_stored(const restore_options *opts, engine_resources *r, bool server,
    const bidx_slot &slot, uint8_t *buf, const uint8_t **out) {
    const bidx_entry *e = slot.entry;
    if (server) {
        tgt_conn *conn = &r->conn;
        status_code s = tgt_request_range(conn, slot.member, e->offset, e->stored_len);
        if (s == status_ok)
            s = tgt_receive_range(conn, slot.member, e->offset, e->stored_len, buf,
                e->stored_len + tgt_range_request_size);
        if (s != status_ok)
            tgt_log_lost_connection(s, opts->server_host, opts->server_port);
        *out = buf + tgt_range_request_size;
        return s;
    }
    *out = buf;
    return restore_data_file_read_block(r->chain.members[slot.member].data_path,
        r->data_files[slot.member], slot.block_id, e, buf, &r->data_file_told);
}

// An encrypted backup's first stored block is decrypted before the target
// is opened: with a wrong key the restore ends here, and a disk or a file
// named as the target keeps every byte it had. The block is read as a
// worker reads it, so a damaged data file is told here as it would be
// there, and it is restored again by its worker later. A block the workers
// would refuse for its length is left to them.
status_code check_key(const restore_options *opts, engine_resources *r, bool server, uint32_t type,
    const uint8_t key[32], uint32_t block_size) {
    if (type == encryption_none)
        return status_ok;
    const bidx_merged &m = r->merged;
    uint64_t b = 0;
    while (b < m.count && bidx_slot_is_zero(m.slots[b]))
        b++;
    if (b == m.count)
        return status_ok;
    const bidx_entry *e = m.slots[b].entry;
    if (e->stored_len == 0 || e->stored_len > aead_sealed_size(type, block_size) ||
        (server && e->stored_len > restore_fetch_request_max))
        return status_ok;
    uint8_t *sealed = static_cast<uint8_t *>(malloc(e->stored_len + tgt_range_request_size));
    uint8_t *plain = static_cast<uint8_t *>(malloc(block_size ? block_size : 1));
    aead_dctx cipher{};
    const uint8_t *in = nullptr;
    status_code s = sealed && plain ? status_ok : status_no_memory;
    if (s == status_ok)
        s = aead_dctx_init(&cipher, type, key);
    if (s == status_ok)
        s = fetch_or_read_stored(opts, r, server, m.slots[b], sealed, &in);
    uint64_t plain_len = 0;
    if (s == status_ok)
        s = restore_decrypt_block(&cipher, type, b, in, e->stored_len, plain, block_size,
            &plain_len);
    aead_dctx_destroy(&cipher);
    if (plain)
        OPENSSL_cleanse(plain, block_size);
    free(plain);
    free(sealed);
    return s;
}

// Server mode, after the workers were joined: closes the queue (which frees
// a fetch thread waiting to push into a full one), joins the fetch thread
// and frees whatever is still queued.
void drain_queue(restore_ctx *ctx, plat_thread *fetch, bool fetch_started) {
    bq_close(ctx->queue);
    if (fetch_started)
        plat_thread_join(fetch);
    void *p = nullptr;
    while (bq_pop(ctx->queue, &p))
        restore_fetch_item_free(static_cast<restore_fetch_item *>(p));
}

// The threads of one restore and their per-thread arrays.
struct worker_pool {
    plat_thread *threads = nullptr;
    restore_worker *workers = nullptr;
    uint64_t *current = nullptr;
    uint32_t started = 0;
    plat_thread fetch{};
    bool fetch_started = false;
};

// Allocates the pool's per-thread arrays for n workers and hands them to
// ctx. status_no_memory when they cannot be had (p untouched).
status_code alloc_pool(restore_ctx *ctx, uint32_t n, worker_pool *p) {
    plat_thread *threads = static_cast<plat_thread *>(calloc(n, sizeof(plat_thread)));
    restore_worker *workers = static_cast<restore_worker *>(calloc(n, sizeof(restore_worker)));
    uint64_t *current = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * uint64_t{n}));
    if (!threads || !workers || !current) {
        free(threads);
        free(workers);
        free(current);
        return status_no_memory;
    }
    *p = worker_pool{threads, workers, current};
    for (uint32_t i = 0; i < n; i++)
        current[i] = UINT64_MAX;
    ctx->current_block = current;
    ctx->thread_count = n;
    ctx->live_threads.store(n);
    return status_ok;
}

// Starts the pool's n workers; the first that cannot be started is logged
// and ends the starting with status_io_error (p->started counts those that
// run).
status_code start_workers(restore_ctx *ctx, uint32_t n, worker_pool *p) {
    for (; p->started < n; p->started++) {
        restore_worker *w = &p->workers[p->started];
        w->ctx = ctx;
        w->index = p->started;
        if (plat_thread_create(&p->threads[p->started], restore_worker_thread, w) != 0) {
            char text[256];
            log_write(log_error, "cannot start worker thread %u of %u: %s", p->started + 1, n,
                status_os_error_text(text, sizeof text));
            return status_io_error;
        }
    }
    return status_ok;
}

// Server mode: starts the fetch thread. status_io_error, logged, when it
// cannot be started.
status_code start_fetch(restore_ctx *ctx, worker_pool *p) {
    p->fetch_started = plat_thread_create(&p->fetch, restore_fetch_thread, ctx) == 0;
    if (p->fetch_started)
        return status_ok;
    char text[256];
    log_write(log_error, "cannot start the fetch thread: %s",
        status_os_error_text(text, sizeof text));
    return status_io_error;
}

// Waits until every started worker has its buffers and waits at the start.
void wait_ready(restore_ctx *ctx, uint32_t started) {
    plat_mutex_lock(&ctx->lock);
    while (ctx->ready_count < started)
        plat_cond_wait(&ctx->ready, &ctx->lock);
    plat_mutex_unlock(&ctx->lock);
}

// Allocates the per-thread arrays and starts n workers (and in server mode
// the fetch thread after them), which wait at the start once their buffers
// are allocated; returns when every started worker waits there. Before the
// target is sized, so that a restore refused for its threads leaves the
// target as it was. -2 when the arrays cannot be had (nothing started, p
// untouched); -1, logged and with the restore stopped, when a thread cannot
// be started. After any return but -2, finish_threads ends the pool.
status_code start_threads(restore_ctx *ctx, uint32_t n, worker_pool *p) {
    status_code s = alloc_pool(ctx, n, p);
    if (s != status_ok)
        return s;
    s = start_workers(ctx, n, p);
    if (s == status_ok && ctx->queue)
        s = start_fetch(ctx, p);
    if (s != status_ok) {
        // The threads that never ran will not decrement live_threads.
        ctx->live_threads.fetch_sub(n - p->started);
        restore_ctx_fail(ctx, s);
    }
    wait_ready(ctx, p->started);
    return s;
}

// Lets the pool's workers go (they stop at once when the restore was
// stopped), joins them, in server mode joins the fetch thread and drains the
// queue, adds up the counters into result (may be null) and frees the
// arrays. The outcome is left in ctx->stop and ctx->status.
void finish_threads(restore_ctx *ctx, worker_pool *p, restore_result *result) {
    restore_start_release(ctx);
    for (uint32_t i = 0; i < p->started; i++)
        plat_thread_join(&p->threads[i]);
    if (ctx->queue)
        drain_queue(ctx, &p->fetch, p->fetch_started);
    if (result) {
        result->total = ctx->merged->count;
        result->restored = result->zero_skipped = result->verify_failures = 0;
        for (uint32_t i = 0; i < p->started; i++) {
            result->restored += p->workers[i].blocks_done;
            result->zero_skipped += p->workers[i].zero_blocks;
            result->verify_failures += p->workers[i].verify_failures;
        }
    }
    ctx->current_block = nullptr;
    free(p->threads);
    free(p->workers);
    free(p->current);
    *p = worker_pool{};
}

// -3 (logged) when the open target is one of the restore's inputs, else 0.
// The comparison waits for the open and goes by identity, because only the
// open file's identity is certain: a hard link, a symbolic link or another
// spelling of a name passes any comparison of paths, and a name can be made
// to point elsewhere between a check and the open. It comes before anything
// changes the target.
status_code refuse_input_target(const restore_options *opts, const input_list &inputs,
    dev_handle *target) {
    dev_file_id id{};
    // A target without a descriptor (a test double) is no file of ours.
    if (dev_file_identity(target->handle, &id) != status_ok)
        return status_ok;
    for (uint64_t i = 0; i < inputs.count; i++) {
        const restore_input &in = inputs.items[i];
        if (in.id.dev != id.dev || in.id.ino != id.ino)
            continue;
        if (in.option)
            log_write(log_error,
                "the restore target %s is an input of this restore (%s); nothing was written",
                opts->target_path, in.option);
        else
            log_write(log_error,
                "the restore target %s is a file of the backup being restored; nothing was "
                "written",
                opts->target_path);
        return status_invalid;
    }
    return status_ok;
}

// Opens the target and holds it against the restore's inputs, each failure
// with its record; a warning of the open is logged.
status_code open_target(const restore_options *opts, const input_list &inputs, dev_handle *target) {
    status_code s = dev_target_open(target, opts->target_path);
    if (s != status_ok) {
        restore_log_target_failure();
        return s;
    }
    char warning[dev_failure_text_size];
    if (dev_target_take_warning(warning, sizeof warning))
        log_write(log_warn, "%s", warning);
    return refuse_input_target(opts, inputs, target);
}

// Sizes the target to the image: the first change the target sees.
status_code size_target(restore_ctx *ctx) {
    if (ctx->progress) {
        const meta_header &newest = newest_header(*ctx->chain);
        progress_set_backup(ctx->progress, newest.backup_name, newest.backup_type,
            ctx->merged->count);
        stage(ctx->progress, "preparing restore target");
    }
    status_code s = dev_target_set_size(ctx->target, ctx->image_size);
    if (s != status_ok)
        restore_log_target_failure();
    return s;
}

// The threads of a restore into its open target: every thread started and
// held at the start, then the target sized, then the threads let go and
// joined. A refusal before the sizing leaves the target as it was.
status_code run_threads(restore_ctx *ctx, restore_result *result) {
    uint32_t n = ctx->options->threads ? ctx->options->threads : plat_cpu_count();
    worker_pool pool{};
    status_code s = start_threads(ctx, n, &pool);
    if (!pool.threads)
        return s;
    // A worker without its buffers, or a fetch thread that failed already.
    if (s == status_ok && ctx->stop.load())
        s = ctx->status.load();
    if (s == status_ok)
        s = size_target(ctx);
    if (s != status_ok)
        restore_ctx_fail(ctx, s);
    finish_threads(ctx, &pool, result);
    if (s == status_ok && ctx->stop.load())
        s = ctx->status.load();
    return s;
}

// The context (and, from a server, the queue) of a restore into the open
// target, made, run and given back.
status_code restore_with_ctx(const restore_options *opts, restore_result *result,
    progress_handle progress, engine_resources *r, const uint8_t key[32], bool server,
    dev_handle *target) {
    bq_queue queue{};
    if (server && bq_init(&queue, fetch_queue_items) != 0)
        return status_no_memory;
    restore_ctx ctx;
    restore_ctx_init(&ctx,
        {opts, &r->chain, &r->merged, r->data_files, &r->data_file_told, target, key, progress,
            server ? &queue : nullptr, server ? &r->conn : nullptr});
    status_code s = run_threads(&ctx, result);
    restore_ctx_destroy(&ctx);
    if (server)
        bq_destroy(&queue);
    return s;
}

// Steps from the target on; r holds the chain, index and data files. The
// target changes (its sizing) only after every refusal known without
// moving data: its own open and checks, the inputs, the per-thread arrays
// and every thread.
status_code restore_into_target(const restore_options *opts, restore_result *result,
    progress_handle progress, engine_resources *r, const uint8_t key[32], bool server) {
    dev_handle target{};
    status_code s = open_target(opts, r->inputs, &target);
    if (s == status_ok)
        s = restore_with_ctx(opts, result, progress, r, key, server, &target);
    // A target whose open failed closes as a no-op and leaves s as it is.
    return restore_close_target(&target, opts->target_path, s);
}

// Everything after the chain is loaded, the same for both modes; releases
// r on every path.
status_code restore_chain(const restore_options *opts, restore_result *result,
    progress_handle progress, engine_resources *r, bool server) {
    status_code s;
    uint8_t key[32] = {};
    if (r->chain.count == 0) {
        s = status_corrupt;
    } else if ((s = load_key(opts, newest_header(r->chain).encryption_type, key)) == status_ok &&
               (s = inputs_add_path(&r->inputs, opts->decrypt_key_file, "--decrypt-key-file")) ==
                   status_ok) {
        warn_memory(r->chain);
        stage(progress, "building block index");
        s = bidx_build_merged(&r->chain, &r->merged);
        if (s == status_ok)
            s = open_data_files(r, server);
        if (s == status_ok && server)
            s = restore_fetch_check_limit(&r->merged);
        if (s == status_ok)
            s = check_key(opts, r, server, newest_header(r->chain).encryption_type, key,
                r->chain.members[0].header.block_size);
        if (s == status_ok)
            s = restore_into_target(opts, result, progress, r, key, server);
    }
    OPENSSL_cleanse(key, sizeof key);
    release_resources(r);
    return s;
}

status_code restore_local(const restore_options *opts, restore_result *result,
    progress_handle progress) {
    if (!opts->meta_path)
        return status_invalid;
    engine_resources r;
    stage(progress, "loading backup chain");
    status_code s = chain_load_local(opts->meta_path, opts->search_dir, &r.chain);
    if (s != status_ok)
        return s;
    return restore_chain(opts, result, progress, &r, false);
}

// The UUID of the backup to restore: --uuid when given, else the newest
// backup of --name on the server. Logs its own failures; the connection
// stays open either way.
status_code server_backup_uuid(const restore_options *opts, tgt_conn *conn, uuid_bytes *out) {
    if (opts->backup_uuid) {
        if (uuid_parse(opts->backup_uuid, out) != 0) {
            log_write(log_error, "--uuid is not a valid UUID: %s", opts->backup_uuid);
            return status_invalid;
        }
        return status_ok;
    }
    meta_header *h = static_cast<meta_header *>(malloc(sizeof(meta_header)));
    if (!h)
        return status_no_memory;
    int found = 0;
    status_code s = tgt_find_parent(conn, opts->server_dir, opts->backup_name, tgt_find_any_type, h,
        &found);
    if (s == status_ok && !found) {
        log_write(log_error, "no backup named '%s' in '%s' on the server", opts->backup_name,
            opts->server_dir);
        s = status_not_found;
    }
    if (s == status_ok) {
        *out = h->backup_uuid;
        char text[uuid_text_size];
        uuid_format(out, text);
        log_write(log_info, "restoring newest backup named '%s': %s", opts->backup_name, text);
    }
    free(h);
    return s;
}

status_code restore_server(const restore_options *opts, restore_result *result,
    progress_handle progress) {
    if (!opts->server_dir || !opts->tls_ca_path || !opts->api_key_ref ||
        (!opts->backup_uuid && !opts->backup_name))
        return status_invalid;
    engine_resources r;
    stage(progress, "connecting to server");
    status_code s = tgt_connect(opts->server_host, opts->server_port, opts->tls_ca_path,
        opts->api_key_ref, &r.conn);
    if (s != status_ok) {
        log_write(log_error, "failed to connect to %s:%u (%s, status=%d)", opts->server_host,
            unsigned{opts->server_port}, status_name(s), s);
        return s;
    }
    // The files the connection was made with are inputs of the restore too.
    secret_ref key_ref{};
    s = inputs_add_path(&r.inputs, opts->tls_ca_path, "--tls-ca");
    if (s == status_ok && secret_ref_parse(opts->api_key_ref, 0, &key_ref, nullptr, 0) == 0 &&
        key_ref.kind == secret_kind_file)
        s = inputs_add_path(&r.inputs, key_ref.value, "--api-key");
    uuid_bytes id{};
    if (s == status_ok)
        s = server_backup_uuid(opts, &r.conn, &id);
    if (s == status_ok) {
        stage(progress, "loading backup chain");
        s = tgt_fetch_chain(&r.conn, opts->server_dir, &id, &r.chain);
        if (s != status_ok)
            log_write(log_error, "failed to fetch the backup chain from the server (%s, status=%d)",
                status_name(s), s);
    }
    if (s != status_ok) {
        release_resources(&r);
        return s;
    }
    log_write(log_info, "chain: %zu backup(s) on the server", static_cast<size_t>(r.chain.count));
    return restore_chain(opts, result, progress, &r, true);
}

} // namespace

status_code restore_close_target(dev_handle *target, const char *path, status_code outcome) {
    if (outcome != status_ok) {
        dev_target_abandon(target, path);
        return outcome;
    }
    // The data is only safe once the flush at close has succeeded; a restore
    // whose writes never reached the disk must not report success.
    status_code closed = dev_target_close_checked(target);
    if (closed == status_ok || outcome != status_ok)
        return outcome;
    log_write(log_error, "cannot flush the restore target %s (%s, status=%d)", path,
        status_name(closed), closed);
    return closed;
}

status_code restore_run(const restore_options *opts, restore_result *result,
    progress_handle progress) {
    if (opts->server_host)
        return restore_server(opts, result, progress);
    return restore_local(opts, result, progress);
}

status_code restore_run_with_progress(const restore_options *opts, restore_result *result) {
    if (!opts || !opts->target_path)
        return status_invalid;
    progress_handle h = nullptr;
    if (!opts->no_progress) {
        status_code s = progress_open(&h, 1, opts->backup_name ? opts->backup_name : "", nullptr, 0,
            opts->target_path);
        if (s != status_ok)
            log_write(log_warn,
                "progress reporting unavailable (%s, status=%d); continuing without it",
                status_name(s), s);
    }
    status_code status = restore_run(opts, result, h);
    if (h) {
        progress_stage(h, status == status_ok ? progress_state_done : progress_state_failed,
            nullptr);
        progress_close(&h);
    }
    return status;
}

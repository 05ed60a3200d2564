/*
 * Runs device target operations against memory, or through a wrapper that can fail one counted
 * call, and logs the platform's positioned writes. Both targets are tables of functions that find
 * their own record through the handle's state pointer, which the open helpers pass to
 * dev_target_open_with. The wrapper keeps a second handle for the inner target and copies back to
 * the outer one what callers read there. Each record's mutex guards what its operations change, so
 * writers may run concurrently.
 */
#include "tests/support/dev_doubles.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dev_int.h"
#include "platform/plat_posix_int.h"

static devdbl_mem_target *mem_of(dev_handle *d) {
    return static_cast<devdbl_mem_target *>(d->state);
}

static status_code mem_open(dev_handle *d, const char *path) {
    devdbl_mem_target *m = mem_of(d);
    std::lock_guard<std::mutex> g(m->mu);
    m->opened_path = path;
    m->opens++;
    if (m->kind == dev_kind_device) {
        // A device starts zeroed at its fixed size on every open, while a file keeps the bytes of
        // an earlier open.
        m->bytes.assign(m->device_size, 0);
    }
    // Any valid-looking descriptor: nothing ever passes it to the OS.
    d->handle = 1000 + m->opens;
    d->kind = m->kind;
    return status_ok;
}

static status_code mem_write_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    const void *data, uint32_t len) {
    devdbl_mem_target *m = mem_of(d);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t off = block_index * static_cast<uint64_t>(block_size);
    std::lock_guard<std::mutex> g(m->mu);
    // Recorded before the bounds check, so a refused write is in the log too. The offset comes
    // from block_size, not len: a short block 3 of 65536 still starts at 196608.
    m->writes.push_back(devdbl_write{block_index, block_size, std::vector<uint8_t>(p, p + len)});
    if (m->kind == dev_kind_device && off + len > m->bytes.size()) {
        return status_io_error; // past the end of a device, as ENOSPC would be
    }
    // Blocks may arrive in any order; the gap left below a later block reads as zeros until it is
    // written.
    if (off + len > m->bytes.size()) {
        m->bytes.resize(off + len, 0);
    }
    memcpy(m->bytes.data() + off, p, len);
    return status_ok;
}

static status_code mem_set_size(dev_handle *d, uint64_t size) {
    devdbl_mem_target *m = mem_of(d);
    std::lock_guard<std::mutex> g(m->mu);
    m->set_sizes.push_back(size);
    if (d->kind != dev_kind_device) {
        m->bytes.resize(size, 0);
        // The resize alone keeps old bytes below size, so the whole image is cleared before the
        // handle claims that 0 to size reads as zeros.
        if (m->sizing_reads_as_zero) {
            m->bytes.assign(size, 0);
            d->zeros_from = 0;
            d->zeros_to = size;
        }
    }
    return status_ok;
}

static status_code mem_close(dev_handle *d) {
    devdbl_mem_target *m = mem_of(d);
    // Tested before the handle is reset below, so closing an already closed handle is not counted.
    if (plat_handle_valid(d->handle)) {
        std::lock_guard<std::mutex> g(m->mu);
        m->closes++;
    }
    d->handle = -1;
    return status_ok;
}

const dev_target_ops devdbl_mem_target_ops = {
    .open = mem_open,
    .write_block = mem_write_block,
    .set_size = mem_set_size,
    .close = mem_close,
    .start_writeback = nullptr,
    .abandon = nullptr,
};

status_code devdbl_mem_target_open(dev_handle *d, devdbl_mem_target *m, const char *path) {
    return dev_target_open_with(d, &devdbl_mem_target_ops, m, path);
}

static devdbl_fail_target *fail_of(dev_handle *d) {
    return static_cast<devdbl_fail_target *>(d->state);
}

// Counts a call of the given kind; 1 when it is the one that must fail.
static int fail_now(devdbl_fail_target *w, devdbl_slot slot) {
    if (w->slot != devdbl_any && w->slot != slot) {
        return 0;
    }
    // Calls of other kinds returned above uncounted. With devdbl_any, the sequence open, set_size,
    // write numbers the write 3.
    std::lock_guard<std::mutex> g(w->mu);
    w->calls++;
    return w->fail_call != 0 && w->calls == w->fail_call ? 1 : 0;
}

static status_code fail_open(dev_handle *d, const char *path) {
    devdbl_fail_target *w = fail_of(d);
    if (fail_now(w, devdbl_open)) {
        return w->fail_status;
    }
    status_code rc = dev_target_open_with(&w->inner, w->inner_ops, w->inner_state, path);
    if (rc == status_ok) {
        d->handle = w->inner.handle;
        d->kind = w->inner.kind;
    }
    return rc;
}

static status_code fail_write_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    const void *data, uint32_t len) {
    devdbl_fail_target *w = fail_of(d);
    if (fail_now(w, devdbl_write_block)) {
        // fail_now has released the mutex by now; std::mutex is not recursive, so it must not be
        // held across that call.
        std::lock_guard<std::mutex> g(w->mu);
        w->failed_block = block_index;
        return w->fail_status;
    }
    return dev_target_write_block(&w->inner, block_index, block_size, data, len);
}

static status_code fail_set_size(dev_handle *d, uint64_t size) {
    devdbl_fail_target *w = fail_of(d);
    if (fail_now(w, devdbl_set_size)) {
        return w->fail_status;
    }
    status_code rc = dev_target_set_size(&w->inner, size);
    d->zeros_from = w->inner.zeros_from;
    d->zeros_to = w->inner.zeros_to;
    return rc;
}

static status_code fail_close(dev_handle *d) {
    devdbl_fail_target *w = fail_of(d);
    // Counted first, but the inner close runs either way; its own status is lost when this call is
    // the chosen one.
    int fail = fail_now(w, devdbl_close);
    status_code rc = dev_target_close_checked(&w->inner);
    d->handle = -1;
    return fail ? w->fail_status : rc;
}

static void fail_start_writeback(dev_handle *d, uint64_t off, uint64_t len) {
    dev_target_start_writeback(&fail_of(d)->inner, off, len);
}

static void fail_abandon(dev_handle *d, const char *path) {
    dev_target_abandon(&fail_of(d)->inner, path);
    d->handle = -1;
}

const dev_target_ops devdbl_fail_target_ops = {
    .open = fail_open,
    .write_block = fail_write_block,
    .set_size = fail_set_size,
    .close = fail_close,
    .start_writeback = fail_start_writeback,
    .abandon = fail_abandon,
};

status_code devdbl_fail_target_open(dev_handle *d, devdbl_fail_target *w, const char *path) {
    return dev_target_open_with(d, &devdbl_fail_target_ops, w, path);
}

devdbl_write_log devdbl_posix_writes;

static ssize_t logged_pwrite(int fd, const void *buf, size_t n, off_t off) {
    devdbl_write_log &log = devdbl_posix_writes;
    {
        std::lock_guard<std::mutex> g(log.mu);
        log.calls.push_back({static_cast<uint64_t>(off), n});
        // The size after the push is this call's number, starting at 1, so a fail_call of 0 never
        // matches. The lock ends before the real write, letting writes overlap.
        if (log.calls.size() == log.fail_call) {
            errno = log.fail_errno;
            return -1;
        }
    }
    return pwrite(fd, buf, n, off);
}

// fail_errno is left alone, so a value set by an earlier test still applies.
void devdbl_posix_writes_begin(uint64_t fail_call) {
    devdbl_posix_writes.calls.clear();
    devdbl_posix_writes.fail_call = fail_call;
    plat_test_hooks.pwrite = logged_pwrite;
}

// The log is kept, so it can be read after this.
void devdbl_posix_writes_end() { plat_test_hooks.pwrite = pwrite; }

// The generic half of the device objects: the open sequence, and the entry
// points that forward to an object's operation table and answer for the
// optional slots a table leaves empty. No system call is made here; the
// POSIX tables and the path and name work behind them are in dev_posix.cpp
// and dev_posix_name.cpp.
#include "platform/dev.h"
#include "platform/dev_int.h"

#include <cstring>

int dev_all_zero(const uint8_t *p, uint64_t n) {
    // The first byte is zero and every byte equals the next: the C library's
    // vectorised memcmp makes this about twice as fast as a loop over 8-byte
    // words, and it stops at the first difference, which for data comes
    // early.
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0) ? 1 : 0;
}

// Steps 1 to 4 of the open sequence, common to targets and sources.
static void dev_prepare(dev_handle *d, void *state, const char *path) {
    memset(d, 0, sizeof *d);
    d->handle = -1;
    d->state = state;
    if (path != nullptr) {
        // strncpy zero-pads; the last byte stays the NUL of the memset.
        strncpy(d->path, path, dev_path_max - 1);
    }
}

status_code dev_target_open_with(dev_handle *d, const dev_target_ops *ops, void *state,
    const char *path) {
    dev_prepare(d, state, path);
    d->ops.target = ops;
    return ops->open(d, path);
}

status_code dev_target_open(dev_handle *d, const char *path) {
    return dev_target_open_with(d, &posix_target_ops, nullptr, path);
}

status_code dev_target_write_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    const void *data, uint32_t len) {
    return d->ops.target->write_block(d, block_index, block_size, data, len);
}

status_code dev_target_set_size(dev_handle *d, uint64_t size) {
    return d->ops.target->set_size(d, size);
}

int dev_target_reads_as_zero(const dev_handle *d, uint64_t off, uint64_t len) {
    return off >= d->zeros_from && off < d->zeros_to && len <= d->zeros_to - off ? 1 : 0;
}

void dev_target_start_writeback(dev_handle *d, uint64_t off, uint64_t len) {
    if (d->ops.target != nullptr && d->ops.target->start_writeback != nullptr) {
        d->ops.target->start_writeback(d, off, len);
    }
}

void dev_target_abandon(dev_handle *d, const char *path) {
    if (d->ops.target != nullptr && d->ops.target->abandon != nullptr) {
        d->ops.target->abandon(d, path);
        return;
    }
    dev_target_close(d);
}

status_code dev_target_close_checked(dev_handle *d) {
    if (d->ops.target == nullptr) {
        return status_ok;
    }
    return d->ops.target->close(d);
}

void dev_target_close(dev_handle *d) { (void)dev_target_close_checked(d); }

status_code dev_source_open_with(dev_handle *d, const dev_source_ops *ops, void *state,
    const char *path) {
    dev_prepare(d, state, path);
    d->ops.source = ops;
    return ops->open(d, path);
}

status_code dev_source_open(dev_handle *d, const char *path) {
    const dev_source_ops *ops = dev_path_is_device(path) ? &posix_source_device_ops
                                                         : &posix_source_file_ops;
    return dev_source_open_with(d, ops, nullptr, path);
}

status_code dev_source_read_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    void *dst, uint32_t *got) {
    return d->ops.source->read_block(d, block_index, block_size, dst, got);
}

status_code dev_source_size(dev_handle *d, uint64_t *out) { return d->ops.source->size(d, out); }

status_code dev_source_sector_size(dev_handle *d, uint32_t *out) {
    return d->ops.source->sector_size(d, out);
}

void dev_source_close(dev_handle *d) {
    if (d->ops.source != nullptr) {
        d->ops.source->close(d);
    }
}

status_code dev_source_read_at(dev_handle *d, uint64_t off, uint64_t len, void *dst,
    uint64_t *got) {
    if (d->ops.source != nullptr && d->ops.source->read_at != nullptr) {
        return d->ops.source->read_at(d, off, len, dst, got);
    }
    // A short read before the end of the file is no error: the full read
    // asks again from where it stopped, and the aligned retry and the
    // failures are plat_file_read_at's.
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint64_t done = 0;
    status_code rc = plat_file_read_full(d->handle, out, len, off, &done);
    if (rc != status_ok) {
        return rc;
    }
    if (done < len) {
        memset(out + done, 0, len - done);
    }
    if (got != nullptr) {
        *got = done;
    }
    return status_ok;
}

status_code dev_stub_unsupported_a(void) { return status_unsupported; }

status_code dev_stub_unsupported_b(void) { return status_unsupported; }

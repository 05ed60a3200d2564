// The POSIX operations behind the device tables. Calls the OS directly (open,
// stat, ioctl) where the positioned file layer has no matching call.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/dev.h"

// Permission bits of a target file that the restore creates.
static constexpr uint32_t dev_target_file_mode = 0644;
// Sector size answered for a device that does not tell its own.
static constexpr uint32_t dev_default_sector = 4096;

// open(2) without O_CREAT, with the layer's rule that no descriptor below 3 is
// ever handed out (0 would read as "no file").
static status_code posix_open_existing(const char *path, int flags, plat_handle *out) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return plat_status_from_errno(errno);
    }
    if (fd < 3) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(fd);
        if (high < 0) {
            return plat_status_from_errno(err);
        }
        fd = high;
    }
    *out = fd;
    return status_ok;
}

static status_code posix_target_open(dev_handle *d, const char *path) {
    plat_handle h = -1;
    dev_kind kind = dev_path_is_device(path) ? dev_kind_device : dev_kind_file;
    // A device must exist and is written through the page cache: O_DIRECT
    // would refuse the short last block and unaligned heap buffers.
    status_code rc = kind == dev_kind_device
                         ? posix_open_existing(path, O_RDWR, &h)
                         : plat_file_open_rw(path, dev_target_file_mode, &h);
    if (rc != status_ok) {
        return rc;
    }
    d->handle = h;
    d->kind = kind;
    return status_ok;
}

static status_code posix_target_write_block(dev_handle *d, uint64_t block_index,
                                            uint32_t block_size, const void *data, uint32_t len) {
    uint64_t off = block_index * static_cast<uint64_t>(block_size);
    uint64_t put = 0;
    status_code rc = plat_file_write_at(d->handle, data, len, off, &put);
    if (rc != status_ok) {
        return rc;
    }
    return put < len ? status_io_error : status_ok;
}

static status_code posix_target_set_size(dev_handle *d, uint64_t size) {
    if (d->kind == dev_kind_device) {
        return status_ok;
    }
    return plat_file_truncate(d->handle, size);
}

static status_code posix_target_close(dev_handle *d) {
    status_code rc = status_ok;
    if (plat_handle_valid(d->handle)) {
        // The flush result is kept: on a device the kernel may report a write
        // error only here, and a restore that lost data must not succeed.
        rc = plat_file_sync(d->handle);
        status_code crc = plat_file_close(d->handle);
        if (rc == status_ok) {
            rc = crc;
        }
    }
    d->handle = -1;
    return rc;
}

static status_code posix_source_open_as(dev_handle *d, const char *path, dev_kind kind) {
    plat_handle h = -1;
    status_code rc = plat_file_open_read(path, &h);
    if (rc != status_ok) {
        return rc;
    }
    if (kind == dev_kind_device) {
        // The counterpart of the sequential-scan hint; a refusal changes nothing.
        (void)posix_fadvise(static_cast<int>(h), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    d->handle = h;
    d->kind = kind;
    return status_ok;
}

static status_code posix_source_open_device(dev_handle *d, const char *path) {
    return posix_source_open_as(d, path, dev_kind_device);
}

static status_code posix_source_open_file(dev_handle *d, const char *path) {
    return posix_source_open_as(d, path, dev_kind_file);
}

static status_code posix_source_read_block(dev_handle *d, uint64_t block_index,
                                           uint32_t block_size, void *dst, uint32_t *got) {
    uint64_t off = block_index * static_cast<uint64_t>(block_size);
    uint64_t n = 0;
    status_code rc = plat_file_read_at(d->handle, dst, block_size, off, &n);
    if (rc != status_ok) {
        return rc;
    }
    // One read only: whatever it did not deliver is zeros, never stale bytes.
    if (n < block_size) {
        memset(static_cast<uint8_t *>(dst) + n, 0, block_size - n);
    }
    if (got != nullptr) {
        *got = static_cast<uint32_t>(n);
    }
    return status_ok;
}

static status_code posix_source_size(dev_handle *d, uint64_t *out) {
    return plat_file_size(d->handle, out);
}

static status_code posix_source_sector_size(dev_handle *d, uint32_t *out) {
    if (d->kind != dev_kind_device) {
        *out = 1;
        return status_ok;
    }
    unsigned int pbs = 0;
    if (ioctl(static_cast<int>(d->handle), BLKPBSZGET, &pbs) != 0 || pbs == 0) {
        pbs = dev_default_sector;
    }
    *out = pbs;
    return status_ok;
}

static void posix_source_close(dev_handle *d) {
    if (plat_handle_valid(d->handle)) {
        (void)plat_file_close(d->handle);
    }
    d->handle = -1;
}

const dev_target_ops posix_target_ops = {
    .open = posix_target_open,
    .write_block = posix_target_write_block,
    .set_size = posix_target_set_size,
    .close = posix_target_close,
};

const dev_source_ops posix_source_device_ops = {
    .open = posix_source_open_device,
    .read_block = posix_source_read_block,
    .size = posix_source_size,
    .sector_size = posix_source_sector_size,
    .close = posix_source_close,
    .read_at = nullptr,
};

const dev_source_ops posix_source_file_ops = {
    .open = posix_source_open_file,
    .read_block = posix_source_read_block,
    .size = posix_source_size,
    .sector_size = posix_source_sector_size,
    .close = posix_source_close,
    .read_at = nullptr,
};

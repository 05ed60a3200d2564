#include "platform/dev.h"
#include "platform/dev_int.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

// Links a name chain may pass, as the kernel's own limit (MAXSYMLINKS).
static constexpr int dev_max_links = 40;

int dev_final_name(const char *path, char *out, size_t size) {
    size_t n = strlen(path);
    if (n >= size) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(out, path, n + 1);
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) {
            return 1;
        }
        if (links == dev_max_links) {
            errno = ELOOP;
            return 0;
        }
        char to[PATH_MAX];
        ssize_t len = readlink(out, to, sizeof to - 1);
        if (len <= 0) {
            return 1;
        }
        to[len] = 0;
        // A relative target names a file in the link's own directory: keep
        // the link's name up to its last slash, and put the target after it.
        const char *slash = strrchr(out, '/');
        size_t keep = to[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - out) + 1;
        if (keep + static_cast<size_t>(len) >= size) {
            errno = ENAMETOOLONG;
            return 0;
        }
        memcpy(out + keep, to, static_cast<size_t>(len) + 1);
    }
}

const char *dev_split_name(const char *name, char *dir, size_t size) {
    const char *slash = strrchr(name, '/');
    size_t n = slash == nullptr ? 0 : slash == name ? 1 : static_cast<size_t>(slash - name);
    if (n + 2 > size) {
        return nullptr;
    }
    if (slash == nullptr) {
        dir[n++] = '.';
    } else {
        memcpy(dir, name, n);
    }
    dir[n] = 0;
    return slash == nullptr ? name : slash + 1;
}

int dev_all_zero(const uint8_t *p, uint64_t n) {
    // The first byte is zero and every byte equals the next: the C library's
    // vectorised memcmp makes this about twice as fast as a loop over 8-byte
    // words, and it stops at the first difference, which for data comes
    // early.
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0) ? 1 : 0;
}

int dev_namespace_id(uint64_t *out) {
    // Without the second test a /dev that is a plain directory of the root
    // filesystem (a bare chroot) would put every file there in the namespace.
    struct stat dev_st, root_st;
    if (stat("/dev", &dev_st) != 0 || stat("/", &root_st) != 0 || dev_st.st_dev == root_st.st_dev) {
        return 0;
    }
    *out = static_cast<uint64_t>(dev_st.st_dev);
    return 1;
}

int dev_name_leads_to(const char *name, int fd) {
    struct stat open_st, name_st;
    return fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 && stat(name, &name_st) == 0 &&
                   name_st.st_dev == open_st.st_dev && name_st.st_ino == open_st.st_ino
             ? 1
             : 0;
}

// 1 when the directory of the name that path leads to lies in the device
// namespace. Links are followed first: a link to a missing /dev name is as
// much a device path as the name itself, and must not become a file in the
// memory-backed /dev.
static int dev_in_device_namespace(const char *path) {
    uint64_t ns = 0;
    if (!dev_namespace_id(&ns)) {
        return 0;
    }
    char name[PATH_MAX];
    if (!dev_final_name(path, name, sizeof name)) {
        return 0;
    }
    char dir[PATH_MAX];
    struct stat dir_st;
    return dev_split_name(name, dir, sizeof dir) != nullptr && stat(dir, &dir_st) == 0 &&
                   static_cast<uint64_t>(dir_st.st_dev) == ns
             ? 1
             : 0;
}

int dev_path_is_device(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    if (strncmp(path, "\\\\.\\", 4) == 0) {
        return 1;
    }
    struct stat st;
    if (stat(path, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
        return 1;
    }
    return dev_in_device_namespace(path);
}

status_code dev_file_identity(plat_handle h, dev_file_id *out) {
    struct stat st;
    if (!plat_handle_valid(h) || fstat(static_cast<int>(h), &st) != 0) {
        return plat_status_from_errno(plat_handle_valid(h) ? errno : EBADF);
    }
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return status_ok;
}

status_code dev_path_identity(const char *path, dev_file_id *out) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return plat_status_from_errno(errno);
    }
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return status_ok;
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

void (*dev_abandon_before_unlink)(const char *name) = nullptr;

void dev_target_start_writeback(dev_handle *d, uint64_t off, uint64_t len) {
    if (d->ops.target == &posix_target_ops && d->kind == dev_kind_file &&
        plat_handle_valid(d->handle))
        plat_file_start_writeback(d->handle, off, len);
}

void dev_target_abandon(dev_handle *d, const char *path) {
    char name[PATH_MAX];
    bool removable = d->created != 0 &&
                     std::atomic_ref<int32_t>(d->block_written).load(std::memory_order_relaxed) ==
                         0 &&
                     plat_handle_valid(d->handle) && path != nullptr &&
                     dev_final_name(path, name, sizeof name) != 0 &&
                     dev_name_leads_to(name, static_cast<int>(d->handle)) != 0;
    // Removed before the close, while the lock is still held: a second
    // restore that opened the name meanwhile is refused as in use, and one
    // whose lock comes after the unlink finds its file gone from the name
    // and makes a new one. Closed first, the name would be free for a
    // second restore to write into and then lose.
    if (removable) {
        if (dev_abandon_before_unlink != nullptr) {
            dev_abandon_before_unlink(name);
        }
        (void)unlink(name);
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

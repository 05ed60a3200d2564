// The POSIX operations behind the device tables. Calls the OS directly (open,
// stat, flock, ftruncate, fsync, ioctl, unlink) where the positioned file layer has
// no matching call, or where the errno of a failed call must be reported.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/dev.h"
#include "platform/dev_int.h"
#include "platform/plat_posix_int.h"

// Permission bits of a target file that the restore creates.
static constexpr uint32_t dev_target_file_mode = 0644;
// Sector size answered for a device that does not tell its own.
static constexpr uint32_t dev_default_sector = 4096;
// A run of zeros between data is left out only from this length on: each
// one splits the block's write in two, and shorter runs cost more in calls
// than they save in disk space.
static constexpr uint64_t dev_zero_run_min = 65536;
// The most one write hands the kernel, and the alignment no write crosses: a
// buffered write of a whole aligned 2 MiB gets a page-cache folio that large,
// which the kernel zeroes on allocation under the file's lock, measured
// several times slower per byte than the smaller folios of shorter writes.
static constexpr uint64_t dev_write_max = 524288;

// The record of the calling thread's last first failure of a target
// object, until dev_target_take_failure hands it to the caller to log. The
// device layer sits below the log; it words the record, its caller writes
// it. Per thread, so the text (and the errno in it) is the failing thread's.
static thread_local char dev_failure_text[dev_failure_text_size];
static thread_local bool dev_failure_pending;
// The same for a warning: a step the open could not take and did without.
static thread_local char dev_warning_text[dev_failure_text_size];
static thread_local bool dev_warning_pending;

// Words the record of the first failure of the target d (one per object,
// whichever thread fails first); later failures of d leave no record.
[[gnu::format(printf, 2, 3)]] static void posix_target_record(dev_handle *d, const char *fmt, ...) {
    if (std::atomic_ref<int32_t>(d->failure_recorded).exchange(1) != 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dev_failure_text, sizeof dev_failure_text, fmt, ap);
    va_end(ap);
    dev_failure_pending = true;
}

// The generic record of a failed system call, with the system's text for err.
static void posix_target_report(dev_handle *d, const char *what, int err) {
    char text[256];
    errno = err;
    posix_target_record(d, "cannot %s the restore target %s: %s", what, d->path,
        status_os_error_text(text, sizeof text));
}

static int dev_take_text(bool *pending, const char *text, char *buf, uint64_t size) {
    if (!*pending || size == 0) {
        return 0;
    }
    *pending = false;
    snprintf(buf, size, "%s", text);
    return 1;
}

int dev_target_take_failure(char *buf, uint64_t size) {
    return dev_take_text(&dev_failure_pending, dev_failure_text, buf, size);
}

int dev_target_take_warning(char *buf, uint64_t size) {
    return dev_take_text(&dev_warning_pending, dev_warning_text, buf, size);
}

// The open of a target, with the errno of a refusal in *err for its record.
static status_code posix_open_fd(const char *path, int flags, plat_handle *out, int *err) {
    status_code rc = plat_posix_open(path, flags, dev_target_file_mode, out);
    if (rc != status_ok) {
        *err = errno;
    }
    return rc;
}

// The record of a target that lies in the device namespace and is no
// device: a regular file there (an earlier mistaken copy) would be neither
// a disk nor a file the restore may size.
static status_code posix_refuse_namespace_file(dev_handle *d) {
    posix_target_record(d,
        "the restore target %s is a regular file under /dev, not a device; "
        "nothing was written",
        d->path);
    return status_not_found;
}

// A device must exist and is written through the page cache: O_DIRECT would
// refuse the short last block and unaligned heap buffers. O_EXCL makes Linux
// refuse a block device that is mounted, active swap or held by RAID or LVM,
// before anything is written; it means nothing for other devices.
static status_code posix_open_device(dev_handle *d, const char *path, plat_handle *h) {
    struct stat st;
    bool block = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    int err = 0;
    status_code rc = posix_open_fd(path, O_RDWR | (block ? O_EXCL : 0), h, &err);
    if (rc != status_ok && block && err == EBUSY) {
        posix_target_record(d,
            "the restore target %s is in use (mounted, or held by another "
            "program); nothing was written",
            d->path);
    } else if (rc != status_ok) {
        posix_target_report(d, "open", err);
    }
    if (rc != status_ok) {
        return rc;
    }
    // A regular file in the device namespace (an earlier mistaken copy) is
    // no disk, and as a device it would be neither sized nor locked. The
    // test goes by the open file, whatever name led to it.
    if (fstat(static_cast<int>(*h), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)plat_file_close(*h);
        *h = -1;
        return posix_refuse_namespace_file(d);
    }
    return status_ok;
}

// 1 when the file open as fd is a regular file on /dev's own filesystem.
// Decided on the descriptor, so neither a link chain too long to follow by
// name nor a link changed after the name was looked at can hide it.
static bool posix_in_namespace(int fd) {
    uint64_t ns = 0;
    struct stat st;
    return dev_namespace_id(&ns) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_dev) == ns;
}

// Creates the file name (O_EXCL: only what this open made may be removed
// again) in its parent directory, which is opened and checked first: no new
// file goes into the device namespace, where a missing name is a missing
// device (-4, the record of a failed open). O_NOFOLLOW and the open
// directory keep a link or a directory swapped in meanwhile from leading
// the file elsewhere.
static status_code posix_create_file(dev_handle *d, const char *name, plat_handle *h, int *err) {
    if (*name == 0) {
        *err = ENOENT; // an empty name names no file, as open(2) says
        return plat_status_from_errno(*err);
    }
    char dir[PATH_MAX];
    const char *base = dev_split_name(name, dir, sizeof dir);
    if (base == nullptr) {
        *err = ENAMETOOLONG;
        return plat_status_from_errno(*err);
    }
    if (*base == 0) {
        *err = EISDIR; // "name/" names a directory, never a file to make
        return plat_status_from_errno(*err);
    }
    plat_handle dh = -1;
    status_code rc = posix_open_fd(dir, O_PATH | O_DIRECTORY, &dh, err);
    if (rc != status_ok) {
        return rc;
    }
    uint64_t ns = 0;
    struct stat st;
    if (dev_namespace_id(&ns) != 0 && fstat(static_cast<int>(dh), &st) == 0 &&
        static_cast<uint64_t>(st.st_dev) == ns) {
        close(static_cast<int>(dh));
        *err = ENOENT;
        posix_target_report(d, "open", ENOENT);
        return status_not_found;
    }
    rc = plat_posix_openat(static_cast<int>(dh), base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
        dev_target_file_mode, h);
    if (rc != status_ok) {
        *err = errno;
    }
    close(static_cast<int>(dh));
    return rc;
}

// Opens a file target, creating it when absent, and tells whether this open
// created it. A name that exists is opened through its links, whatever
// directories they pass: /dev/stdout redirected into a file, or a link in
// /dev to a file elsewhere, is that file, judged afterwards on the
// descriptor. A missing name is made where its chain of links ends, in that
// last name's own parent (posix_create_file), so a chain that ends in a
// missing /dev name makes nothing.
static status_code posix_open_or_create(dev_handle *d, const char *path, plat_handle *h,
    bool *created, int *err) {
    for (int tries = 0; tries < 4; tries++) {
        status_code rc = posix_open_fd(path, O_RDWR, h, err);
        if (rc == status_ok || *err != ENOENT) {
            *created = false;
            return rc;
        }
        char name[PATH_MAX];
        if (!dev_final_name(path, name, sizeof name)) {
            *err = errno;
            return plat_status_from_errno(*err);
        }
        rc = posix_create_file(d, name, h, err);
        if (rc == status_ok) {
            *created = true;
            return status_ok;
        }
        if (*err != EEXIST) {
            return rc;
        }
        // Made between the two calls: look again.
    }
    return plat_status_from_errno(*err);
}

// Takes the lock of the file open as fd. 0, or the errno of a refusal.
static int posix_lock(int fd) {
    int lk;
    do {
        lk = plat_test_hooks.flock(fd, LOCK_EX | LOCK_NB);
    } while (lk != 0 && errno == EINTR);
    return lk == 0 ? 0 : errno;
}

// Words the warning of a file target the filesystem cannot lock (lock_err).
static void posix_warn_no_lock(dev_handle *d, int lock_err) {
    char text[256];
    errno = lock_err;
    snprintf(dev_warning_text, sizeof dev_warning_text,
        "cannot lock the restore target %s (%s); restoring without the lock", d->path,
        status_os_error_text(text, sizeof text));
    dev_warning_pending = true;
}

// Closes a file target the open refuses after all; *h is -1 again.
static void posix_close_refused(plat_handle *h) {
    close(static_cast<int>(*h));
    *h = -1;
}

// One try of posix_open_file: the open, the namespace check, the lock and
// the check that the name still leads to the file. *again (with *err) when
// the name changed under the open and the caller should try again.
static status_code posix_open_file_once(dev_handle *d, const char *path, plat_handle *h, int *err,
    bool *again) {
    *again = false;
    bool created = false;
    status_code rc = posix_open_or_create(d, path, h, &created, err);
    if (rc != status_ok) {
        posix_target_report(d, "open", *err);
        return rc;
    }
    int fd = static_cast<int>(*h);
    if (posix_in_namespace(fd)) {
        posix_close_refused(h);
        return posix_refuse_namespace_file(d);
    }
    int lock_err = posix_lock(fd);
    if (lock_err == EWOULDBLOCK) {
        // Another restore holds it. Even a file this open created is that
        // restore's now, and stays.
        posix_close_refused(h);
        posix_target_record(d,
            "the restore target %s is being written by another program; "
            "nothing was written",
            d->path);
        return status_io_error;
    }
    if (!dev_name_leads_to(path, fd)) {
        posix_close_refused(h);
        *err = EAGAIN;
        *again = true;
        return plat_status_from_errno(*err);
    }
    if (lock_err != 0) {
        posix_warn_no_lock(d, lock_err);
    }
    d->created = created ? 1 : 0;
    return status_ok;
}

// A regular file is locked before anything can change it, so a second
// restore into the same file is refused while the first still writes. The
// lock goes with the descriptor at the close. A filesystem that cannot lock
// at all (a share without a lock manager) still takes the restore, as it did
// before there was a lock: only a lock held elsewhere refuses. Once locked,
// the name must still lead to the file: a restore that failed may have
// removed the file it made between this open and this lock, and writing
// into that unlinked file would be a restore nobody can see.
static status_code posix_open_file(dev_handle *d, const char *path, plat_handle *h) {
    int err = EAGAIN;
    for (int tries = 0; tries < 4; tries++) {
        bool again = false;
        status_code rc = posix_open_file_once(d, path, h, &err, &again);
        if (!again) {
            return rc;
        }
    }
    // The name kept changing under the open.
    posix_target_report(d, "open", err);
    return plat_status_from_errno(err);
}

static status_code posix_target_open(dev_handle *d, const char *path) {
    plat_handle h = -1;
    dev_kind kind = dev_path_is_device(path) ? dev_kind_device : dev_kind_file;
    if (plat_test_hooks.target_before_open != nullptr) {
        plat_test_hooks.target_before_open(path);
    }
    status_code rc = kind == dev_kind_device ? posix_open_device(d, path, &h)
                                             : posix_open_file(d, path, &h);
    if (rc != status_ok) {
        return rc;
    }
    d->handle = h;
    d->kind = kind;
    return status_ok;
}

// Writes all len bytes at off in writes of at most dev_write_max that
// never cross a multiple of it, continuing a short write from where it
// stopped, so that a failure comes back with the errno that explains it. A
// write that fails fails the whole of len, whatever the writes before it put.
// *wrote is set when len holds a byte to write.
static status_code posix_write_all(dev_handle *d, const uint8_t *data, uint64_t len, uint64_t off,
    bool *wrote) {
    *wrote = *wrote || len > 0;
    uint64_t done = 0;
    while (done < len) {
        uint64_t want = dev_write_max - (off + done) % dev_write_max;
        if (want > len - done) {
            want = len - done;
        }
        uint64_t put = 0;
        errno = 0;
        status_code rc = plat_file_write_at(d->handle, data + done, want, off + done, &put);
        if (rc != status_ok) {
            posix_target_report(d, "write", errno != 0 ? errno : EIO);
            return rc;
        }
        if (put == 0) {
            posix_target_report(d, "write", EIO);
            return status_io_error;
        }
        done += put;
    }
    return status_ok;
}

// The end of the page that starts at pos: the next multiple of
// dev_zero_page, or an edge of the zeros range, or end, whichever is first.
static uint64_t dev_page_end(const dev_handle *d, uint64_t pos, uint64_t end) {
    uint64_t e = (pos / dev_zero_page + 1) * dev_zero_page;
    if (pos < d->zeros_from && d->zeros_from < e) {
        e = d->zeros_from;
    }
    if (pos < d->zeros_to && d->zeros_to < e) {
        e = d->zeros_to;
    }
    return e < end ? e : end;
}

// Writes [off, off + len) leaving out the runs of zero pages inside the
// zeros range that are worth leaving out: any run at the start or the end
// of the block (no extra call), and runs of dev_zero_run_min or more between
// data.
static status_code posix_write_sparse(dev_handle *d, const uint8_t *data, uint64_t len,
    uint64_t off, bool *wrote) {
    const uint64_t end = off + len;
    uint64_t pending = off;      // start of the bytes still to be written
    uint64_t zeros = UINT64_MAX; // start of the current run of zero pages
    for (uint64_t pos = off; pos < end;) {
        uint64_t e = dev_page_end(d, pos, end);
        bool skippable = pos >= d->zeros_from && pos < d->zeros_to &&
                         dev_all_zero(data + (pos - off), e - pos);
        if (skippable && zeros == UINT64_MAX) {
            zeros = pos;
        } else if (!skippable && zeros != UINT64_MAX) {
            if (zeros == pending || pos - zeros >= dev_zero_run_min) {
                status_code rc = posix_write_all(d, data + (pending - off), zeros - pending,
                    pending, wrote);
                if (rc != status_ok) {
                    return rc;
                }
                pending = pos;
            }
            zeros = UINT64_MAX;
        }
        pos = e;
    }
    uint64_t stop = zeros != UINT64_MAX ? zeros : end;
    return posix_write_all(d, data + (pending - off), stop - pending, pending, wrote);
}

static status_code posix_target_write_block(dev_handle *d, uint64_t block_index,
    uint32_t block_size, const void *data, uint32_t len) {
    uint64_t off = block_index * static_cast<uint64_t>(block_size);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    bool wrote = false;
    status_code rc = off + len > d->zeros_from && off < d->zeros_to
                       ? posix_write_sparse(d, bytes, len, off, &wrote)
                       : posix_write_all(d, bytes, len, off, &wrote);
    // A block whose zeros were all left out leaves a new file as it was
    // made: only a byte written makes the restore one that changed it.
    if (rc == status_ok && wrote) {
        std::atomic_ref<int32_t>(d->block_written).store(1, std::memory_order_relaxed);
    }
    return rc;
}

// A block device must hold the whole image: one smaller is refused before
// its first write, which would otherwise fail only at its end, with the
// start of the device already overwritten.
static status_code posix_device_check_size(dev_handle *d, uint64_t size) {
    struct stat st;
    if (fstat(static_cast<int>(d->handle), &st) != 0) {
        int err = errno;
        posix_target_report(d, "size", err);
        return plat_status_from_errno(err);
    }
    if (!S_ISBLK(st.st_mode)) {
        return status_ok;
    }
    uint64_t bytes = 0;
    errno = 0;
    status_code rc = plat_file_size(d->handle, &bytes);
    if (rc != status_ok) {
        posix_target_report(d, "size", errno != 0 ? errno : EIO);
        return rc;
    }
    if (bytes < size) {
        posix_target_record(d,
            "the restore target %s holds %llu bytes and the image needs %llu; "
            "nothing was written",
            d->path, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(size));
        return status_invalid;
    }
    return status_ok;
}

static status_code posix_target_set_size(dev_handle *d, uint64_t size) {
    if (d->kind == dev_kind_device) {
        return posix_device_check_size(d, size);
    }
    // Sized first: a size the filesystem or a limit refuses (EFBIG) fails
    // here, with an existing file's bytes as they were (a longer file only
    // shrinks, which no size refuses). Then emptied and sized again: the
    // whole image reads as zeros, as in a new file, so zero blocks need no
    // write and the file keeps its holes (also when a restore runs again
    // into its own earlier output), and the inode stays the same one (links,
    // owner, mode, the lock).
    errno = 0;
    status_code rc = plat_file_truncate(d->handle, size);
    if (rc == status_ok) {
        rc = plat_file_truncate(d->handle, 0);
    }
    if (rc == status_ok) {
        rc = plat_file_truncate(d->handle, size);
    }
    if (rc != status_ok) {
        // No errno: the size is beyond what a file offset holds.
        posix_target_report(d, "size", errno != 0 ? errno : EFBIG);
        return rc;
    }
    d->zeros_from = 0;
    d->zeros_to = size;
    return status_ok;
}

static void posix_target_start_writeback(dev_handle *d, uint64_t off, uint64_t len) {
    if (d->kind == dev_kind_file && plat_handle_valid(d->handle)) {
        plat_file_start_writeback(d->handle, off, len);
    }
}

// fsync of a character device that has nothing to flush (/dev/null answers
// EINVAL) is no loss of data.
static bool posix_flush_not_needed(int fd, int err) {
    struct stat st;
    return (err == EINVAL || err == ENOTSUP) && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

static status_code posix_target_close(dev_handle *d) {
    status_code rc = status_ok;
    if (plat_handle_valid(d->handle)) {
        // The flush result is kept: on a device the kernel may report a write
        // error only here, and a restore that lost data must not succeed.
        int fd = static_cast<int>(d->handle);
        if (fsync(fd) != 0) {
            int err = errno;
            if (!posix_flush_not_needed(fd, err)) {
                rc = plat_status_from_errno(err);
            }
        }
        status_code crc = plat_file_close(d->handle);
        if (rc == status_ok) {
            rc = crc;
        }
    }
    d->handle = -1;
    return rc;
}

static void posix_target_abandon(dev_handle *d, const char *path) {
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
        if (plat_test_hooks.abandon_before_unlink != nullptr) {
            plat_test_hooks.abandon_before_unlink(name);
        }
        (void)unlink(name);
    }
    (void)posix_target_close(d);
}

static status_code posix_source_open_as(dev_handle *d, const char *path, dev_kind kind) {
    plat_handle h = -1;
    status_code rc = plat_file_open_read(path, &h);
    if (rc != status_ok) {
        return rc;
    }
    if (kind == dev_kind_device) {
        // The counterpart of the sequential-scan hint.
        plat_file_hint_sequential(h);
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

static status_code posix_source_read_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    void *dst, uint32_t *got) {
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
    .start_writeback = posix_target_start_writeback,
    .abandon = posix_target_abandon,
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

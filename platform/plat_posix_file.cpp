// Positioned file I/O on POSIX descriptors, and the one error rule of the
// platform layer. Calls the OS directly: open, read, pread, pwrite, fstat, ioctl.
#include "platform/plat_file.h"
#include "platform/plat_file_int.h"
#include "platform/plat_posix_int.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error rule: each row pairs a Windows code with its errno counterpart
// (0 where there is none) and the status both stand for.
struct error_rule {
    uint32_t win32;
    int err;
    status_code status;
};

constexpr error_rule error_rules[] = {
    {2, ENOENT, status_not_found},  // ERROR_FILE_NOT_FOUND
    {3, ENOTDIR, status_not_found}, // ERROR_PATH_NOT_FOUND
    {8, ENOMEM, status_no_memory},  // ERROR_NOT_ENOUGH_MEMORY
    {80, EEXIST, status_exists},    // ERROR_FILE_EXISTS
    {183, 0, status_exists},        // ERROR_ALREADY_EXISTS
    {87, EINVAL, status_invalid},   // ERROR_INVALID_PARAMETER
};

constexpr uint64_t plat_bounce_alignments[2] = {4096, 512};

// Descriptors 0, 1 and 2 are never ours (see plat_handle), so a handle there,
// or one outside the descriptor range, reaches the system as -1 and fails
// with EBADF instead of reading or writing a standard stream.
int fd_of(plat_handle h) { return (h < 3 || h > INT_MAX) ? -1 : static_cast<int>(h); }

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// Moves len bytes at off in calls of at most plat_io_chunk_max, repeating
// interrupted calls and stopping at the first short count. Returns the bytes
// moved; *err is the errno of a failed call (0 when none failed).
template <typename Call, typename Byte>
uint64_t transfer(Call call, int fd, Byte *p, uint64_t len, uint64_t off, int *err) {
    uint64_t done = 0;
    *err = 0;
    while (done < len) {
        uint64_t want = std::min(len - done, plat_io_chunk_max);
        ssize_t n = call(fd, p + done, want, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            break;
        }
        done += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < want)
            break;
    }
    return done;
}

} // namespace

int plat_handle_valid(plat_handle h) { return (h != 0 && h != -1) ? 1 : 0; }

status_code plat_status_from_win32(uint32_t code) {
    for (const error_rule &r : error_rules)
        if (r.win32 == code)
            return r.status;
    return status_io_error;
}

status_code plat_status_from_errno(int err) {
    for (const error_rule &r : error_rules)
        if (r.err != 0 && r.err == err)
            return r.status;
    return status_io_error;
}

int plat_fd_above_std(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

status_code plat_posix_open(const char *path, int flags, uint32_t mode, plat_handle *out) {
    return plat_posix_openat(AT_FDCWD, path, flags, mode, out);
}

status_code plat_posix_openat(int dir, const char *name, int flags, uint32_t mode,
    plat_handle *out) {
    int fd;
    do {
        fd = openat(dir, name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    // 0 would read as "no file", and 1 and 2 collide with the streams.
    fd = plat_fd_above_std(fd);
    if (fd < 0)
        return plat_status_from_errno(errno);
    *out = fd;
    return status_ok;
}

status_code plat_file_open_read(const char *path, plat_handle *out) {
    plat_handle h = 0;
    // A FIFO's open would wait for a writer that may never come; a read
    // opener of one never waits with O_NONBLOCK.
    status_code rc = plat_posix_open(path, O_RDONLY | O_NONBLOCK, 0, &h);
    if (rc != status_ok)
        return rc;
    // Linux opens a directory for reading, and only the first read fails;
    // refuse it here, as the other opens do (EISDIR), so callers learn at
    // the open that the path names no file.
    struct stat st;
    if (fstat(fd_of(h), &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd_of(h));
        // The caller's record reads the refusal's text from errno.
        errno = EISDIR;
        return plat_status_from_errno(EISDIR);
    }
    *out = h;
    return status_ok;
}

status_code plat_dir_open(const char *path, plat_handle *out) {
    return plat_posix_open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, out);
}

status_code plat_file_read_head(const char *path, void *buf, uint64_t max, uint64_t *got) {
    plat_handle h = 0;
    status_code rc = plat_file_open_read(path, &h);
    if (rc != status_ok)
        return rc;
    int fd = fd_of(h);
    // Only the open must not wait. The reads may: a pipe that another
    // program is still filling (a shell's <(...)) then delivers its bytes,
    // and a FIFO without a writer reads as empty at once either way.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    unsigned char *p = static_cast<unsigned char *>(buf);
    uint64_t done = 0;
    int err = 0;
    while (done < max) {
        ssize_t n = read(fd, p + done, std::min(max - done, plat_io_chunk_max));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    close(fd);
    if (done == 0 && err != 0)
        return plat_status_from_errno(err);
    *got = done;
    return status_ok;
}

status_code plat_file_create(const char *path, uint32_t mode, plat_handle *out) {
    return plat_posix_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode, out);
}

status_code plat_file_open_rw(const char *path, uint32_t mode, plat_handle *out) {
    return plat_posix_open(path, O_RDWR | O_CREAT, mode, out);
}

status_code plat_file_close(plat_handle h) {
    if (!plat_handle_valid(h))
        return status_ok;
    // No retry on EINTR: Linux has released the descriptor already, and a
    // second close could hit one another thread has just opened.
    if (close(fd_of(h)) != 0)
        return plat_status_from_errno(errno);
    return status_ok;
}

status_code plat_bounce_read_via(plat_pread_fn rd, plat_handle h, void *dst, uint64_t len,
    uint64_t off, uint64_t *got) {
    if (len > plat_bounce_limit)
        return status_invalid;
    int fd = fd_of(h);
    for (uint64_t a : plat_bounce_alignments) {
        uint64_t start = off & ~(a - 1);
        uint64_t head = off - start;
        uint64_t span = (head + len + a - 1) & ~(a - 1);
        // Page-aligned, so the buffer address meets any sector alignment too.
        void *raw = nullptr;
        if (posix_memalign(&raw, 4096, span != 0 ? span : a) != 0)
            return status_no_memory;
        std::unique_ptr<void, free_deleter> mem(raw);
        ssize_t n;
        do {
            n = rd(fd, raw, span, static_cast<off_t>(start));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = errno;
            if (err == EINVAL)
                continue;
            return plat_status_from_errno(err);
        }
        uint64_t count = static_cast<uint64_t>(n);
        uint64_t take = count > head ? std::min(len, count - head) : 0;
        memcpy(dst, static_cast<unsigned char *>(raw) + head, take);
        if (got != nullptr)
            *got = take;
        return status_ok;
    }
    return status_invalid;
}

status_code plat_bounce_read(plat_handle h, void *dst, uint64_t len, uint64_t off, uint64_t *got) {
    return plat_bounce_read_via(plat_test_hooks.pread, h, dst, len, off, got);
}

status_code plat_file_read_at_via(plat_pread_fn rd, plat_handle h, void *dst, uint64_t len,
    uint64_t off, uint64_t *got) {
    // One read as far as the caller is concerned: the split only covers what
    // one system call cannot move. Bytes already moved before a failure are
    // the count.
    int err;
    uint64_t done = transfer(rd, fd_of(h), static_cast<unsigned char *>(dst), len, off, &err);
    if (done == 0 && err == EINVAL)
        return plat_bounce_read_via(rd, h, dst, len, off, got);
    if (done == 0 && err != 0)
        return plat_status_from_errno(err);
    if (got != nullptr)
        *got = done;
    return status_ok;
}

status_code plat_file_read_at(plat_handle h, void *dst, uint64_t len, uint64_t off, uint64_t *got) {
    return plat_file_read_at_via(plat_test_hooks.pread, h, dst, len, off, got);
}

status_code plat_file_read_full(plat_handle h, void *dst, uint64_t len, uint64_t off,
    uint64_t *got) {
    unsigned char *p = static_cast<unsigned char *>(dst);
    uint64_t done = 0;
    while (done < len) {
        uint64_t n = 0;
        // A failure after some bytes came ends the call with that failure:
        // plat_file_read_at hands it back on the call that meets it first.
        status_code rc = plat_file_read_at(h, p + done, len - done, off + done, &n);
        if (rc != status_ok)
            return rc;
        if (n == 0)
            break;
        done += n;
    }
    if (got != nullptr)
        *got = done;
    return status_ok;
}

status_code plat_file_write_at_via(plat_pwrite_fn wr, plat_handle h, const void *src, uint64_t len,
    uint64_t off, uint64_t *put) {
    int err;
    uint64_t done = transfer(wr, fd_of(h), static_cast<const unsigned char *>(src), len, off, &err);
    if (done == 0 && err != 0)
        return plat_status_from_errno(err);
    if (put != nullptr)
        *put = done;
    return status_ok;
}

status_code plat_file_write_at(plat_handle h, const void *src, uint64_t len, uint64_t off,
    uint64_t *put) {
    return plat_file_write_at_via(plat_test_hooks.pwrite, h, src, len, off, put);
}

status_code plat_file_sync(plat_handle h) {
    if (fsync(fd_of(h)) != 0)
        return plat_status_from_errno(errno);
    return status_ok;
}

status_code plat_file_truncate(plat_handle h, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX))
        return status_invalid;
    int rc;
    do {
        rc = ftruncate(fd_of(h), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return plat_status_from_errno(errno);
    return status_ok;
}

status_code plat_file_rename(const char *from, const char *to) {
    if (rename(from, to) != 0)
        return plat_status_from_errno(errno);
    return status_ok;
}

status_code plat_file_size(plat_handle h, uint64_t *out) {
    int fd = fd_of(h);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return plat_status_from_errno(errno);
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return plat_status_from_errno(errno);
        *out = bytes;
        return status_ok;
    }
    *out = static_cast<uint64_t>(st.st_size);
    return status_ok;
}

void plat_file_readahead(plat_handle h, uint64_t off, uint64_t len) {
    // A length of 0 would mean "to the end of the file" to posix_fadvise; a
    // hint for nothing should cost nothing.
    if (len == 0 || off > static_cast<uint64_t>(INT64_MAX) ||
        len > static_cast<uint64_t>(INT64_MAX))
        return;
    // Pages brought in by WILLNEED carry no read-ahead mark, so a hint of a
    // block's few stored bytes stops the kernel's sequential read-ahead and
    // the file is read in requests of that size. Whole aligned chunks keep
    // the requests large, and each chunk is hinted once, by the one extent
    // that holds its start, however small the extents are.
    uint64_t first = (off + plat_readahead_chunk - 1) & ~(plat_readahead_chunk - 1);
    uint64_t end = off + len;
    if (first >= end)
        return;
    // One call per chunk: the kernel cuts a WILLNEED to its largest
    // read-ahead, so one call for a long extent would bring in its start only.
    for (uint64_t at = first;
         at < end && at <= static_cast<uint64_t>(INT64_MAX) - plat_readahead_chunk;
         at += plat_readahead_chunk)
        (void)posix_fadvise(fd_of(h), static_cast<off_t>(at),
            static_cast<off_t>(plat_readahead_chunk), POSIX_FADV_WILLNEED);
}

void plat_file_hint_sequential(plat_handle h) {
    (void)posix_fadvise(fd_of(h), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void plat_file_start_writeback(plat_handle h, uint64_t off, uint64_t len) {
    if (len == 0 || off > static_cast<uint64_t>(INT64_MAX) ||
        len > static_cast<uint64_t>(INT64_MAX) - off)
        return;
    (void)sync_file_range(fd_of(h), static_cast<off64_t>(off), static_cast<off64_t>(len),
        SYNC_FILE_RANGE_WRITE);
}

void plat_stub_void(void) {}

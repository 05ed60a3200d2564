// Device objects: a regular file or a block device opened for block I/O.
// Every operation goes through the object's operation table, so no caller
// touches the descriptor and tests can put an in-memory device in its place.
//
// Threads: after a successful open, dev_target_write_block,
// dev_source_read_block and dev_source_read_at may run on many threads at once
// on one object (each names its own offset; no file position is used). Open,
// set-size and close must not overlap any other call on the same object.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "platform/plat_file.h"

typedef int32_t dev_kind;

enum : dev_kind {
    dev_kind_file = 0,   // a regular file
    dev_kind_device = 1, // a block or character device (a device path, see dev_path_is_device)
};

// Size of dev_handle::path, terminating NUL included.
constexpr uint32_t dev_path_max = 1024;
// The sparse writer's page: zeros are left out in whole aligned pages of
// this size (see dev_target_open).
constexpr uint64_t dev_zero_page = 4096;

struct dev_handle;

// The operations of a target, written block by block. Only start_writeback
// and abandon may be NULL; the generic layer then answers for them.
struct dev_target_ops {
    // Opens the file or device named by path (the caller's whole path, not
    // the stored copy). On success sets handle and kind and returns 0; on
    // failure returns the status and leaves the object unchanged.
    status_code (*open)(dev_handle *d, const char *path);
    // Writes len bytes of data at byte offset block_index * block_size (a
    // 64-bit product); len may cover a stretch of neighbouring blocks from
    // block_index on. A write the system completes short is continued from
    // where it stopped; a call that fails gives the error rule's status for
    // its errno, one that moves nothing status_io_error.
    status_code (*write_block)(dev_handle *d, uint64_t block_index, uint32_t block_size,
        const void *data, uint32_t len);
    // A regular file is made size bytes long, then emptied and made exactly
    // size bytes long again, so that all of it reads as zeros (the same
    // inode: links, owner and mode stay); a size the filesystem or a limit
    // refuses fails at the first step, the file's bytes as they were. A
    // device keeps its size and the call returns 0 touching nothing, or
    // status_invalid when it is a block device smaller than size.
    status_code (*set_size)(dev_handle *d, uint64_t size);
    // Flushes the data to stable storage and closes the handle; handle is -1
    // afterwards in every case. Returns 0, or the status of the first failure
    // of the flush or the close, so that data that never reached the disk is
    // not taken for success. An object whose handle is already invalid
    // (closed, or a failed open) gives 0 and only sets handle to -1 again.
    status_code (*close)(dev_handle *d);
    // Starts writing back what was written to [off, off + len) without
    // waiting, so that the flush at close finds less to do. A hint: no
    // failure. Runs alongside block writes. NULL: a target with nothing to
    // start, for which dev_target_start_writeback does nothing.
    void (*start_writeback)(dev_handle *d, uint64_t off, uint64_t len);
    // Closes the target of a failed restore as close does (its status
    // dropped), first removing a file this object's open created and no
    // block write put a byte into, while the file is still locked. path is
    // the caller's whole path, the one the object was opened with. NULL: a
    // target with nothing to remove, for which dev_target_abandon only
    // closes.
    void (*abandon)(dev_handle *d, const char *path);
};

// The operations of a source, read block by block or at byte offsets.
// Only read_at may be NULL.
struct dev_source_ops {
    // Opens path for reading (never creates it). On success sets handle and
    // kind and returns 0; on failure returns the status, object unchanged.
    status_code (*open)(dev_handle *d, const char *path);
    // Reads the block at byte offset block_index * block_size into dst (at
    // least block_size bytes) with one positioned read; the bytes not
    // delivered (short read, end of file) are zeros. *got (may be NULL) gets
    // the count read. On failure *got is not written, dst not zero-filled.
    status_code (*read_block)(dev_handle *d, uint64_t block_index, uint32_t block_size, void *dst,
        uint32_t *got);
    // The size in bytes of the file or device; *out written on success only.
    status_code (*size)(dev_handle *d, uint64_t *out);
    // The physical sector size: 1 for a regular file; for a device the
    // system's answer, or 4096 when it has none. Never fails.
    status_code (*sector_size)(dev_handle *d, uint32_t *out);
    // Closes the handle (no flush); handle is -1 afterwards. Harmless on an
    // invalid handle.
    void (*close)(dev_handle *d);
    // A positioned read of any length with the contract of
    // dev_source_read_at. May be NULL: dev_source_read_at then runs its own
    // read loop on handle.
    status_code (*read_at)(dev_handle *d, uint64_t off, uint64_t len, void *dst, uint64_t *got);
};

// One device object. The owner provides the storage (zeroed before its first
// use); the entry points never allocate or free it.
struct dev_handle {
    // Written by the open operation when it succeeds; dev_kind_file until then.
    dev_kind kind;
    // The descriptor; -1 while not open (set before the open operation runs,
    // and again by close). 0 and -1 both count as invalid.
    plat_handle handle;
    // The object's table, set by the open entry point before the open
    // operation runs and never cleared; both NULL only in an object that its
    // owner zeroed and never opened. A target uses target, a source source.
    union {
        const dev_target_ops *target;
        const dev_source_ops *source;
    } ops;
    // The path the object was opened with, cut to dev_path_max - 1 characters,
    // NUL-terminated and zero-padded. A record for the owner; no operation
    // reads it back.
    char path[dev_path_max];
    // The implementation's own state; NULL for the POSIX tables. Set by the
    // *_open_with entry points, for tables (test doubles) that keep state.
    void *state;
    // Kept by the POSIX target operations, zero elsewhere: the byte range
    // [zeros_from, zeros_to) that reads as zeros without having been written
    // (a regular file's whole image range once set_size emptied and sized
    // it), whether a failure of this object has its record, whether the open
    // created the file, and whether a block write has put a byte into it. The record
    // and write flags are accessed atomically, as block writes run on many
    // threads.
    uint64_t zeros_from;
    uint64_t zeros_to;
    int32_t failure_recorded;
    int32_t created;
    int32_t block_written;
};

// A file's identity: the device and inode numbers that stat gives. Two names
// or descriptors with equal identities reach the same file.
struct dev_file_id {
    uint64_t dev;
    uint64_t ino;
};

// The POSIX tables (dev_posix.cpp).
extern const dev_target_ops posix_target_ops;
extern const dev_source_ops posix_source_device_ops;
extern const dev_source_ops posix_source_file_ops;

// The path class: 1 when path is a device path, else 0. A device path begins
// with the four characters "\\.\" (compared exactly), names an existing
// block or character device (stat: /dev/sdb, /dev/loop3, /dev/null), or lies
// in a directory on the filesystem of /dev itself when that is a filesystem
// of its own (the device namespace; /dev/sdz counts even when missing, a file
// system mounted below /dev such as /dev/shm does not). The namespace test
// goes by where the name leads: its symbolic links are followed
// (dev_final_name), so a link to a missing /dev name is a device path too.
// NULL is no device path.
int dev_path_is_device(const char *path);

// The room a target failure's record takes, with its NUL.
constexpr uint64_t dev_failure_text_size = dev_path_max + 320;

// Hands over the record of a step a target's open could not take and went
// on without (a file system that cannot lock: "cannot lock the restore
// target %s (%s); restoring without the lock"), for the caller to log as a
// WARN, as dev_target_take_failure does for failures.
int dev_target_take_warning(char *buf, uint64_t size);

// Hands over the record of a target failure, for the caller to log as an
// ERROR (the device layer sits below the log). 1, with the record's text (no
// level, no newline; cut to size - 1 characters) in buf, when the calling
// thread's last failed target operation was the first failure of its object
// and its record was not taken yet; else 0 and buf untouched. The record is
// kept per thread, so only the thread that failed can take it. Any thread.
int dev_target_take_failure(char *buf, uint64_t size);

// The identity of the file open on h (fstat), or of the file path names
// (stat, links followed). 0 with *out written, else the errno status.
status_code dev_file_identity(plat_handle h, dev_file_id *out);
status_code dev_path_identity(const char *path, dev_file_id *out);

// Opens a target with posix_target_ops: the open sequence (zero the object,
// handle -1, set ops, copy the path, call open) and the open operation's
// status unchanged. A device path must exist and is opened read-write,
// buffered, keeping its size, a block device exclusively (O_EXCL); any other
// path is a regular file opened read-write without truncation, created (mode
// 0644, O_EXCL, so the object knows it made the file) when absent, and
// locked (flock, exclusive) until the close. On
// failure the object keeps ops and path, handle -1 and kind dev_kind_file;
// the caller need not close it. The owner closes an open object before
// opening it again. Main thread (or one thread at a time per object).
//
// The POSIX operations word the first failure of a target object as one
// record naming its path, for dev_target_take_failure: a block device in use
// (EBUSY) "the restore target %s is in use (mounted, or held by another
// program); nothing was written"; a file locked by another "the restore
// target %s is being written by another program; nothing was written"
// (status_io_error); a block device smaller than set_size asks "the restore
// target %s holds %llu bytes and the image needs %llu; nothing was written"
// (status_invalid); any other failed system call of open, set_size or
// write_block "cannot open|size|write the restore target %s: %s" with the
// system's text for its errno. A failed flush at close has no record here.
//
// A target that opens onto a regular file on /dev's own filesystem (judged
// by fstat of the descriptor, whatever name led there), or a device path
// that opens onto any regular file, is refused, untouched: "the restore
// target %s is a regular file under /dev, not a device; nothing was
// written" (status_not_found). A name that exists is opened through its
// links and judged on the descriptor alone (/dev/stdout redirected into a
// file is that file). A missing name is made where its chain of links ends
// (relative links from the link's own directory, at most 40, else ELOOP's
// record), in that last name's parent directory, opened and checked first:
// none is made on /dev's filesystem (status_not_found, the record of a
// failed open with ENOENT's text). An empty name is missing. A file
// whose lock is refused for any reason other than a lock held elsewhere is
// opened without the lock, with a warning for dev_target_take_warning. Once
// locked, a file whose name no longer leads to it (removed by a restore that
// failed) is closed and the name opened again.
//
// A regular file's block write within the range set_size made read as zeros
// leaves out aligned runs of zeros: a block of zeros there makes no system
// call, and the file stays sparse. Everything else is written as given.
// Zeros are looked for in pages of dev_zero_page bytes, aligned to the file
// offset (cut at the write's own ends), so that what is left out is whole
// pages of the file; the zero pages at either end of a write are always left
// out, a run of them between data only from 64 KiB on.
//
// Whatever a block write hands the system, for a file or a device, goes in
// positioned writes of at most 512 KiB that never cross a 512 KiB-aligned
// offset; one that fails is the failure of the whole block write.
status_code dev_target_open(dev_handle *d, const char *path);
// The same open sequence with any table, and state stored in d->state before
// the open operation runs (test doubles, wrappers).
status_code dev_target_open_with(dev_handle *d, const dev_target_ops *ops, void *state,
    const char *path);
// Forward to the table's write_block; see dev_target_ops. Many threads.
status_code dev_target_write_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    const void *data, uint32_t len);
// Forward to the table's set_size. Call before the writers start.
status_code dev_target_set_size(dev_handle *d, uint64_t size);
// 1 when the len bytes at byte offset off of the target read as zeros
// already (they lie in the range set_size made so, and no write has been
// made there yet that the caller knows of), so a zero block there needs no
// write; else 0. Any thread, after set_size.
int dev_target_reads_as_zero(const dev_handle *d, uint64_t off, uint64_t len);
// 1 when the n bytes at p are all zero (n 0 included), else 0. Any thread.
int dev_all_zero(const uint8_t *p, uint64_t n);
// The table's start_writeback, when it has one (posix_target_ops: a regular
// file's plat_file_start_writeback; a device, nothing); else nothing. A hint:
// no failure. Any thread, alongside block writes.
void dev_target_start_writeback(dev_handle *d, uint64_t off, uint64_t len);
// Closes the target (flush, then close) and drops the result. Does nothing
// when ops is NULL. A caller that must know whether the data reached stable
// storage, as a restore must, calls dev_target_close_checked instead.
void dev_target_close(dev_handle *d);
// Closes the target of a restore that failed: the table's abandon, else
// dev_target_close. posix_target_ops removes a file its open created and no
// block write put a byte into (a block of zeros left out entirely is none),
// while its lock is still held, so a refused restore leaves nothing behind;
// the name path leads to is removed only while it still names that file. A
// file that existed before is never removed.
void dev_target_abandon(dev_handle *d, const char *path);
// As dev_target_close, returning the close operation's status: 0, or the
// status of a failed flush or close (the handle is closed either way). 0 when
// ops is NULL.
status_code dev_target_close_checked(dev_handle *d);

// Opens a source: the open sequence with posix_source_device_ops for a device
// path and posix_source_file_ops otherwise; never creates the file. Failure
// leaves the object as dev_target_open's does.
status_code dev_source_open(dev_handle *d, const char *path);
// The open sequence with any table and state (test doubles).
status_code dev_source_open_with(dev_handle *d, const dev_source_ops *ops, void *state,
    const char *path);
// Forward to the table's slot of the same name; see dev_source_ops.
status_code dev_source_read_block(dev_handle *d, uint64_t block_index, uint32_t block_size,
    void *dst, uint32_t *got);
status_code dev_source_size(dev_handle *d, uint64_t *out);
status_code dev_source_sector_size(dev_handle *d, uint32_t *out);
// Forward to close; does nothing when ops is NULL.
void dev_source_close(dev_handle *d);
// Reads len bytes at byte offset off into dst: the table's read_at when it has
// one, else repeated positioned reads on handle until len bytes arrived or the
// file ended; the bytes after the end of the file are zeros. Length 0 makes no
// system call. Returns 0 with *got (may be NULL) the count read; status_invalid
// when a refused read needs a bounce buffer over plat_bounce_limit or no
// alignment works, status_no_memory without memory for one, else the errno
// status. On failure *got is not written and dst may hold part of the data.
status_code dev_source_read_at(dev_handle *d, uint64_t off, uint64_t len, void *dst, uint64_t *got);

// Reserved entry points: take nothing, change nothing, return
// status_unsupported.
status_code dev_stub_unsupported_a(void);
status_code dev_stub_unsupported_b(void);

// Positioned file I/O. Every read and write names its 64-bit offset; the
// layer keeps no file position, buffer or lock, so many threads may share one
// handle. Out-parameters are written only on success.
#pragma once

#include <cstdint>

#include "common/status.h"

// A file descriptor. 0 and -1 stand for no file; an open never hands out a
// descriptor below 3.
typedef intptr_t plat_handle;

// Reads longer than this are never retried through a bounce buffer.
constexpr uint64_t plat_bounce_limit = 0x4000000;

// 1 when h is neither 0 nor -1.
int plat_handle_valid(plat_handle h);

// Keeps a descriptor the program has just made off the standard streams:
// fd itself when it is 3 or above (or negative: a failed call's -1 passes
// through with its errno), else a close-on-exec duplicate at 3 or above,
// with fd closed. -1 with errno set (fd closed) when no duplicate can be
// had. So a program started with a standard stream closed never logs into
// a socket or a file. Any thread.
int plat_fd_above_std(int fd);

// Opens an existing file or device for reading, without waiting for the
// writer of a FIFO (O_NONBLOCK; positioned reads of files and devices are
// unaffected). A directory is refused (status_io_error, errno EISDIR). On
// failure errno is the refusal's.
status_code plat_file_open_read(const char *path, plat_handle *out);
// Opens a directory for listing (read-only, O_DIRECTORY, without waiting as
// plat_file_open_read does), EINTR retried and the descriptor kept off the
// standard streams. 0 with the descriptor in *out; else the error rule's
// status (status_not_found for a name that is missing or no directory) with
// errno the refusal's, *out untouched. Any thread.
status_code plat_dir_open(const char *path, plat_handle *out);
// Reads the first bytes of the small file at path, at most max, into buf,
// for files that hold a secret or a key: opened as plat_file_open_read does,
// read with read(2) until max bytes or the end of the file, and closed, so
// no buffer but buf ever holds the bytes; the caller wipes buf. 0 with the
// count in *got (0 for an empty file or a FIFO without a writer); the
// open's status, or the first read's failure by the error rule (nothing
// read; *got untouched). A read failing after some bytes ends the file
// there. Any thread.
status_code plat_file_read_head(const char *path, void *buf, uint64_t max, uint64_t *got);
// Creates a file for writing, or empties one that exists. mode: permission bits.
status_code plat_file_create(const char *path, uint32_t mode, plat_handle *out);
// Opens for reading and writing, creating the file when absent (content kept).
status_code plat_file_open_rw(const char *path, uint32_t mode, plat_handle *out);
// Closes a valid handle; 0 and -1 give 0 and do nothing.
status_code plat_file_close(plat_handle h);

// One positioned read; *got (may be null) may be less than len, and is 0 at
// or past the end of the file. A read the descriptor refuses with EINVAL is
// retried through plat_bounce_read. Lengths over plat_io_chunk_max go to the
// system in parts; the count is the bytes moved, also when a later part comes
// short or fails. A failure before any byte moved returns the error rule's
// status and writes no count, with errno the refusal's (for the caller's
// record). Any thread, on a handle shared with others.
status_code plat_file_read_at(plat_handle h, void *dst, uint64_t len, uint64_t off, uint64_t *got);
// Reads len bytes at off as far as the file holds them: a read that comes
// short is asked again from where it stopped (a FUSE or network filesystem
// may answer any read in part), until the bytes are in, a read returns 0
// (the end of the file) or a read fails. 0 with *got (may be null) the bytes
// read, less than len only at the end of the file. A read that fails, also
// after some bytes came, returns the error rule's status, writes no count and
// leaves errno the failure's: bytes lost to a failing disk are never taken
// for the end of the file. Any thread, on a handle shared with others.
status_code plat_file_read_full(plat_handle h, void *dst, uint64_t len, uint64_t off,
    uint64_t *got);
// One positioned write; *put (may be null) is the count the system reports,
// which may be less than len (no failure here: the caller compares). Split
// and reported as plat_file_read_at. No bounce retry for writes.
status_code plat_file_write_at(plat_handle h, const void *src, uint64_t len, uint64_t off,
    uint64_t *put);

status_code plat_file_sync(plat_handle h);
status_code plat_file_truncate(plat_handle h, uint64_t size);
// Renames, replacing a file that bears the new name.
status_code plat_file_rename(const char *from, const char *to);
// Size of a file, or the length of a block device.
status_code plat_file_size(plat_handle h, uint64_t *out);
// Hint that [off, off+len) will be read soon (posix_fadvise WILLNEED). The
// hint is made in chunks of plat_readahead_chunk bytes aligned to that size:
// each chunk that starts inside the extent gets one hint of its own, so a run
// of small extents becomes one hint per chunk and the disk sees requests no
// smaller than a sequential read makes. The kernel caps each hint at its
// read-ahead maximum for the file (the larger of the device's largest request
// and its read-ahead setting), so a hint brings in that much from its chunk's
// start, not always the whole chunk. A chunk no extent starts in is not
// hinted. The kernel's own read-ahead covers what the hints leave. Costs
// nothing when no chunk starts in the extent.
void plat_file_readahead(plat_handle h, uint64_t off, uint64_t len);
// Hint that h will be read from front to back (posix_fadvise SEQUENTIAL: the
// kernel doubles its read-ahead for the file). A refusal changes nothing.
void plat_file_hint_sequential(plat_handle h);
// Starts writing back the dirty pages of [off, off+len) of h without waiting
// for them (sync_file_range SYNC_FILE_RANGE_WRITE), so that a flush later has
// less left to do. A hint: failures are ignored.
void plat_file_start_writeback(plat_handle h, uint64_t off, uint64_t len);
// The chunk size of plat_file_readahead: no smaller than the largest request
// of most disks (max_sectors_kb), and far above the kernel's default
// read-ahead of 128 KiB.
constexpr uint64_t plat_readahead_chunk = 4194304;
void plat_stub_void(void);

// The one error rule. Windows codes: 2,3 status_not_found; 8 status_no_memory;
// 80,183 status_exists; 87 status_invalid; else status_io_error.
status_code plat_status_from_win32(uint32_t code);
// errno values: ENOENT, ENOTDIR status_not_found; ENOMEM status_no_memory;
// EEXIST status_exists; EINVAL status_invalid; else status_io_error.
status_code plat_status_from_errno(int err);

// Repeats a refused positioned read through an aligned buffer: the span
// covering [off, off+len) rounded out to 4096 bytes is read into page-aligned
// memory, then, if that too is refused with EINVAL, the span rounded to 512.
// *got (may be null) is the count of wanted bytes delivered (0 when the span
// read ends at or before off). status_invalid when len exceeds
// plat_bounce_limit or both spans are refused, status_no_memory when no buffer
// can be had, the error rule for any other failure; no count is written then.
// The buffer never outlives the call.
status_code plat_bounce_read(plat_handle h, void *dst, uint64_t len, uint64_t off, uint64_t *got);

// The largest count one pread or pwrite moves; longer reads and writes are
// split into several calls of at most this many bytes.
constexpr uint64_t plat_io_chunk_max = 0x7ffff000;

// Test doubles that speak the device target table, so the restore engine can
// be tested without a disk:
//   - devdbl_mem_target: an in-memory target that keeps the image bytes and
//     records every open, write_block, set_size and close;
//   - devdbl_fail_target: a wrapper that forwards to any target table and
//     fails one chosen call with a chosen status;
//   - devdbl_posix_writes: a log of the positioned writes the POSIX target
//     hands the system, through its write seam, one of which it may fail.
// All are safe for concurrent write_block calls, like a real target.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dev.h"

struct devdbl_write {
    uint64_t block_index;
    uint32_t block_size;
    std::vector<uint8_t> data; // the len bytes passed
};

struct devdbl_mem_target {
    // Set before opening: the kind the open reports (a "device" keeps its
    // size: set_size is recorded but changes nothing) and, for a device, its
    // fixed size in bytes.
    dev_kind kind = dev_kind_file;
    uint64_t device_size = 0;
    // A file whose set_size makes the whole sized range read as zeros, as the
    // POSIX file target's does (dev_target_reads_as_zero then answers yes
    // there); else nothing reads as zeros.
    bool sizing_reads_as_zero = false;

    // Filled by the operations; read them after the writers have ended, or
    // under mu.
    std::mutex mu;
    std::string opened_path;    // the whole path the open operation got
    std::vector<uint8_t> bytes; // the image as written
    std::vector<devdbl_write> writes;
    std::vector<uint64_t> set_sizes;
    int opens = 0;
    int closes = 0; // close operations on an open object
};

extern const dev_target_ops devdbl_mem_target_ops;

// Opens d on the in-memory target m (the open sequence of dev_target_open).
status_code devdbl_mem_target_open(dev_handle *d, devdbl_mem_target *m, const char *path);

// Which operation devdbl_fail_target counts.
enum devdbl_slot { devdbl_any, devdbl_open, devdbl_write_block, devdbl_set_size, devdbl_close };

struct devdbl_fail_target {
    // Set before opening: the table and state to forward to (state NULL for
    // posix_target_ops), which calls to count, the 1-based number of the call
    // that fails (0: none), and the status it returns.
    const dev_target_ops *inner_ops = &posix_target_ops;
    void *inner_state = nullptr;
    devdbl_slot slot = devdbl_any;
    uint64_t fail_call = 0;
    status_code fail_status = status_io_error;

    // The forwarded object, the count of calls of the counted kind, and the
    // block index the failing write_block call was given (UINT64_MAX: none).
    dev_handle inner{};
    std::mutex mu;
    uint64_t calls = 0;
    uint64_t failed_block = UINT64_MAX;
};

extern const dev_target_ops devdbl_fail_target_ops;

// Opens d through the wrapper w. The failing call returns fail_status without
// reaching the inner table, except close, which still closes the inner object
// (no handle leaks) and then returns fail_status. A set_size that reaches the
// inner object gives d the range that reads as zeros the inner one got. The
// writeback and the abandon of a failed restore go to the inner object
// uncounted.
status_code devdbl_fail_target_open(dev_handle *d, devdbl_fail_target *w, const char *path);

// One positioned write that reached the system (the platform's pwrite hook).
struct devdbl_write_call {
    uint64_t off;
    uint64_t len;
};

struct devdbl_write_log {
    // Set before the writes: the 1-based call that fails with fail_errno
    // without reaching the system (0: none).
    uint64_t fail_call = 0;
    int fail_errno = ENOSPC;

    std::mutex mu;
    std::vector<devdbl_write_call> calls; // every call, the failing one too
};

extern devdbl_write_log devdbl_posix_writes;

// Puts devdbl_posix_writes, emptied, with the given failing call, in front of
// every positioned write of the platform (plat_test_hooks.pwrite); the other
// calls go on to pwrite. devdbl_posix_writes_end puts the system's write
// back. Only while nothing is being written.
void devdbl_posix_writes_begin(uint64_t fail_call);
void devdbl_posix_writes_end();

// Internal to positioned file I/O: only platform/*_posix*.cpp and tests include this.
//
// Test seams: the system's positioned read and write, with the signatures of
// pread and pwrite. The functions below behave exactly as plat_file_read_at,
// plat_file_write_at and plat_bounce_read (platform/plat_file.h) with rd/wr
// in place of the system call, so tests can script short counts and
// refusals. Production code calls the forms without a seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "platform/plat_file.h"

typedef ssize_t (*plat_pread_fn)(int fd, void *buf, size_t n, off_t off);
typedef ssize_t (*plat_pwrite_fn)(int fd, const void *buf, size_t n, off_t off);
status_code plat_file_read_at_via(plat_pread_fn rd, plat_handle h, void *dst, uint64_t len,
    uint64_t off, uint64_t *got);
status_code plat_file_write_at_via(plat_pwrite_fn wr, plat_handle h, const void *src, uint64_t len,
    uint64_t off, uint64_t *put);
status_code plat_bounce_read_via(plat_pread_fn rd, plat_handle h, void *dst, uint64_t len,
    uint64_t off, uint64_t *got);

// Internal to the POSIX platform files: only platform/*_posix*.cpp and tests include this.
//
// The one open(2) of the platform layer, for the device operations that need
// flags the positioned file layer does not offer (O_EXCL on a block device)
// and the errno of a refusal; and the test hooks of the platform layer.
#pragma once

#include <cstdint>

#include "platform/plat_file.h"
#include "platform/plat_file_int.h"
#include "platform/plat_thread_int.h"

// open(2) with flags | O_CLOEXEC and mode, EINTR retried, the descriptor
// moved off the standard streams (plat_fd_above_std). 0 with the descriptor
// in *out; else the error rule's status, *out untouched and errno the
// refusal's. Any thread.
status_code plat_posix_open(const char *path, int flags, uint32_t mode, plat_handle *out);
// The same for a name in the directory open as dir (openat(2)).
status_code plat_posix_openat(int dir, const char *name, int flags, uint32_t mode,
    plat_handle *out);

// The system calls and moments of the platform layer that tests take over:
// a filesystem that answers reads in part, a refused lock or thread, a link
// changed or a second restore let in at the worst moment. Only tests change
// it, and only while no call it serves runs; the program runs on its
// defaults (the system's own calls, and no callbacks).
struct plat_posix_hooks {
    // Every positioned read of plat_file_read_at and plat_bounce_read.
    plat_pread_fn pread;
    // Every positioned write of plat_file_write_at.
    plat_pwrite_fn pwrite;
    // The lock of a file target's open.
    int (*flock)(int fd, int op);
    // plat_thread_create's thread start.
    plat_pthread_create_fn pthread_create;
    // When set: called by a target's open between the test of its path class
    // and the open itself.
    void (*target_before_open)(const char *path);
    // When set: called by the abandon of a file target with the name it is
    // about to remove, while the file is still open and locked.
    void (*abandon_before_unlink)(const char *name);
};
extern plat_posix_hooks plat_test_hooks;

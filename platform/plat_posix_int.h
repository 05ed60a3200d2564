// Internal to the POSIX platform files: only platform/*_posix*.cpp include this.
//
// The one open(2) of the platform layer, for the device operations that need
// flags the positioned file layer does not offer (O_EXCL on a block device)
// and the errno of a refusal.
#pragma once

#include <cstdint>

#include "platform/plat_file.h"

// open(2) with flags | O_CLOEXEC and mode, EINTR retried, the descriptor
// moved off the standard streams (plat_fd_above_std). 0 with the descriptor
// in *out; else the error rule's status, *out untouched and errno the
// refusal's. Any thread.
status_code plat_posix_open(const char *path, int flags, uint32_t mode, plat_handle *out);
// The same for a name in the directory open as dir (openat(2)).
status_code plat_posix_openat(int dir, const char *name, int flags, uint32_t mode,
    plat_handle *out);

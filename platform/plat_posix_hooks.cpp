// The defaults of the platform layer's test hooks: the system's own calls,
// and no callbacks.
#include "platform/plat_posix_int.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

plat_posix_hooks plat_test_hooks = {
    .pread = pread,
    .pwrite = pwrite,
    .flock = flock,
    .pthread_create = pthread_create,
    .target_before_open = nullptr,
    .abandon_before_unlink = nullptr,
};

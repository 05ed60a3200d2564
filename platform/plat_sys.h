// System information and directory helpers. Out-parameters are written only
// on success.
#pragma once

#include <cstdint>

#include "common/status.h"

// 1 when path names an existing file or directory.
int plat_path_exists(const char *path);
status_code plat_mkdir(const char *path);
status_code plat_mkdir_p(const char *path);
// CPUs in the process's affinity mask, at least 1.
uint32_t plat_cpu_count(void);
uint64_t plat_monotonic_ms(void);
// The host name, NUL-terminated within size bytes.
status_code plat_hostname(char *buf, uint32_t size);
// Text naming the operating system ("Linux 6.1.0-..."). Always 0.
status_code plat_os_name(char *buf, uint64_t size);
// Bytes free for the calling user on the volume holding path.
status_code plat_disk_free(const char *path, uint64_t *out);
void plat_sleep_ms(uint32_t ms);
// Lowers the process's priority; nonzero on success, 0 on failure.
int plat_background_priority(void);
void plat_stub_zero_stats(void *unused, uint64_t stats[3]);
status_code plat_stub_unsupported(void);

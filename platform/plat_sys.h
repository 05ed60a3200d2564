// System information and directory helpers. Out-parameters are written only
// on success. Nothing here keeps state: any thread may call any of them.
#pragma once

#include <cstdint>

#include "common/status.h"

// 1 when path names an existing file or directory.
int plat_path_exists(const char *path);
// 1 when path names (through symbolic links) a FIFO or a socket: a stream,
// which has no offsets and holds no file's content; 0 otherwise, a path
// that does not exist included.
int plat_path_is_stream(const char *path);
// Makes one directory (permissions 0777 less the umask). 0 when it was made or
// a directory of that name exists; status_exists when something else bears the
// name; otherwise the error rule (status_not_found under a missing directory).
status_code plat_mkdir(const char *path);
// Makes every directory along path: each prefix that ends before a "/" (one
// that begins the path excepted) is made first, its result ignored, then the
// whole path as plat_mkdir does, whose result is returned. A path of
// plat_mkdir_p_max or more bytes is refused with status_invalid and nothing is
// made.
constexpr uint64_t plat_mkdir_p_max = 1100;
status_code plat_mkdir_p(const char *path);
// CPUs in the process's affinity mask, at least 1.
uint32_t plat_cpu_count(void);
uint64_t plat_monotonic_ms(void);
// The host name, NUL-terminated within size bytes; status_io_error (buffer
// untouched) when it does not fit, the error rule for other failures.
status_code plat_hostname(char *buf, uint32_t size);
// Text naming the operating system: uname's sysname and release as "%s %s"
// ("Linux 6.1.0-..."), or "unknown" when uname fails. Cut to size - 1
// characters and NUL-terminated; a size of 0 writes nothing. Always 0.
status_code plat_os_name(char *buf, uint64_t size);

// The version record that names a Windows system.
struct plat_os_version {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t product_type; // 1 workstation, 2 domain controller, 3 server
};

// The Windows naming table: writes "%s Build %lu" with the name chosen from
// v ("Windows 11", "Windows 10", "Windows Server 2022+", "Windows Server",
// "Windows") and its build, or "unknown" when v is null, cut and terminated
// as plat_os_name does. Pure; any thread.
void plat_os_name_windows(const plat_os_version *v, char *buf, uint64_t size);
// Bytes free for the calling user on the volume holding path (statvfs
// f_bavail * f_frsize); the error rule on failure.
status_code plat_disk_free(const char *path, uint64_t *out);
void plat_sleep_ms(uint32_t ms);
// Lowers the process's priority; nonzero on success, 0 on failure.
int plat_background_priority(void);
void plat_stub_zero_stats(void *unused, uint64_t stats[3]);
status_code plat_stub_unsupported(void);

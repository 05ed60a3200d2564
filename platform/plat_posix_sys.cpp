// System information and directory helpers on Linux. Calls the OS directly:
// stat, mkdir, sched_getaffinity, uname, statvfs, setpriority.
#include "platform/plat_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/plat_file.h"

int plat_path_exists(const char *path) {
    struct stat st;
    return (path != nullptr && stat(path, &st) == 0) ? 1 : 0;
}

int plat_path_is_stream(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return 0;
    return (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? 1 : 0;
}

status_code plat_mkdir(const char *path) {
    if (mkdir(path, 0777) == 0)
        return status_ok;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        return (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? status_ok : status_exists;
    }
    return plat_status_from_errno(err);
}

status_code plat_mkdir_p(const char *path) {
    // Cutting a long path would make some other directory and report
    // success; refuse it instead.
    size_t n = strnlen(path, plat_mkdir_p_max);
    if (n >= plat_mkdir_p_max)
        return status_invalid;
    char work[plat_mkdir_p_max];
    memcpy(work, path, n + 1);
    // From the second character on, so a leading "/" names no prefix.
    for (size_t i = 1; i < n; i++) {
        if (work[i] != '/')
            continue;
        work[i] = '\0';
        (void)plat_mkdir(work); // a failure shows in the last step
        work[i] = '/';
    }
    return plat_mkdir(work);
}

uint32_t plat_cpu_count(void) {
    // The affinity mask, not the machine: a process limited by taskset or a
    // container's cpuset should not start a worker per absent CPU. The set
    // grows until it holds every CPU the kernel knows.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int rc = sched_getaffinity(0, size, set);
        int err = errno;
        int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0)
            return count > 0 ? static_cast<uint32_t>(count) : 1;
        if (err != EINVAL)
            break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

uint64_t plat_monotonic_ms(void) {
    // BOOTTIME keeps counting through suspend, as the system's uptime does.
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

status_code plat_hostname(char *buf, uint32_t size) {
    // gethostname fills a short buffer before it fails; a local copy keeps
    // the caller's buffer untouched on failure.
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return plat_status_from_errno(errno);
    name[sizeof name - 1] = '\0';
    size_t n = strlen(name);
    if (buf == nullptr || n >= size)
        return status_io_error;
    memcpy(buf, name, n + 1);
    return status_ok;
}

void plat_os_name_windows(const plat_os_version *v, char *buf, uint64_t size) {
    if (v == nullptr) {
        snprintf(buf, size, "unknown");
        return;
    }
    const char *name = "Windows";
    if (v->major == 10 && v->minor == 0) {
        if (v->product_type == 1)
            name = v->build >= 22000 ? "Windows 11" : "Windows 10";
        else
            name = v->build >= 20348 ? "Windows Server 2022+" : "Windows Server";
    }
    snprintf(buf, size, "%s Build %lu", name, static_cast<unsigned long>(v->build));
}

status_code plat_os_name(char *buf, uint64_t size) {
    struct utsname u;
    if (uname(&u) != 0)
        snprintf(buf, size, "unknown");
    else
        snprintf(buf, size, "%s %s", u.sysname, u.release);
    return status_ok;
}

status_code plat_disk_free(const char *path, uint64_t *out) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0)
        return plat_status_from_errno(errno);
    *out = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return status_ok;
}

void plat_sleep_ms(uint32_t ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000),
        static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int plat_background_priority(void) { return setpriority(PRIO_PROCESS, 0, 19) == 0 ? 1 : 0; }

void plat_stub_zero_stats(void *, uint64_t stats[3]) {
    stats[0] = 0;
    stats[1] = 0;
    stats[2] = 0;
}

status_code plat_stub_unsupported(void) { return status_unsupported; }

// The path class and the name work of the POSIX device tables: where a name
// leads through its links, whether it lies in the device namespace (/dev's
// own filesystem), and the identity of a file. Calls the OS directly: stat,
// lstat, readlink, fstat.
#include "platform/dev.h"
#include "platform/dev_int.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

// Links a name chain may pass, as the kernel's own limit (MAXSYMLINKS).
static constexpr int dev_max_links = 40;

int dev_final_name(const char *path, char *out, size_t size) {
    size_t n = strlen(path);
    if (n >= size) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(out, path, n + 1);
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) {
            return 1;
        }
        if (links == dev_max_links) {
            errno = ELOOP;
            return 0;
        }
        char to[PATH_MAX];
        ssize_t len = readlink(out, to, sizeof to - 1);
        if (len <= 0) {
            return 1;
        }
        to[len] = 0;
        // A relative target names a file in the link's own directory: keep
        // the link's name up to its last slash, and put the target after it.
        const char *slash = strrchr(out, '/');
        size_t keep = to[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - out) + 1;
        if (keep + static_cast<size_t>(len) >= size) {
            errno = ENAMETOOLONG;
            return 0;
        }
        memcpy(out + keep, to, static_cast<size_t>(len) + 1);
    }
}

const char *dev_split_name(const char *name, char *dir, size_t size) {
    const char *slash = strrchr(name, '/');
    size_t n = slash == nullptr ? 0 : slash == name ? 1 : static_cast<size_t>(slash - name);
    if (n + 2 > size) {
        return nullptr;
    }
    if (slash == nullptr) {
        dir[n++] = '.';
    } else {
        memcpy(dir, name, n);
    }
    dir[n] = 0;
    return slash == nullptr ? name : slash + 1;
}

int dev_namespace_id(uint64_t *out) {
    // Without the second test a /dev that is a plain directory of the root
    // filesystem (a bare chroot) would put every file there in the namespace.
    struct stat dev_st, root_st;
    if (stat("/dev", &dev_st) != 0 || stat("/", &root_st) != 0 || dev_st.st_dev == root_st.st_dev) {
        return 0;
    }
    *out = static_cast<uint64_t>(dev_st.st_dev);
    return 1;
}

int dev_name_leads_to(const char *name, int fd) {
    struct stat open_st, name_st;
    return fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 && stat(name, &name_st) == 0 &&
                   name_st.st_dev == open_st.st_dev && name_st.st_ino == open_st.st_ino
             ? 1
             : 0;
}

// 1 when the directory of the name that path leads to lies in the device
// namespace. Links are followed first: a link to a missing /dev name is as
// much a device path as the name itself, and must not become a file in the
// memory-backed /dev.
static int dev_in_device_namespace(const char *path) {
    uint64_t ns = 0;
    if (!dev_namespace_id(&ns)) {
        return 0;
    }
    char name[PATH_MAX];
    if (!dev_final_name(path, name, sizeof name)) {
        return 0;
    }
    char dir[PATH_MAX];
    struct stat dir_st;
    return dev_split_name(name, dir, sizeof dir) != nullptr && stat(dir, &dir_st) == 0 &&
                   static_cast<uint64_t>(dir_st.st_dev) == ns
             ? 1
             : 0;
}

int dev_path_is_device(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    if (strncmp(path, "\\\\.\\", 4) == 0) {
        return 1;
    }
    struct stat st;
    if (stat(path, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
        return 1;
    }
    return dev_in_device_namespace(path);
}

status_code dev_file_identity(plat_handle h, dev_file_id *out) {
    struct stat st;
    if (!plat_handle_valid(h) || fstat(static_cast<int>(h), &st) != 0) {
        return plat_status_from_errno(plat_handle_valid(h) ? errno : EBADF);
    }
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return status_ok;
}

status_code dev_path_identity(const char *path, dev_file_id *out) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return plat_status_from_errno(errno);
    }
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return status_ok;
}

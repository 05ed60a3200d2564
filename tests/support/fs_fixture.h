// What the filesystem under a test can do, asked with files of the test's
// own, and a guard for names a test must not leave behind. Header-only, so
// the platform tests (which link only the base library) can use it too.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// true when a file in dir keeps a hole: an 8 MiB file made by ftruncate with
// 4 KiB written in its middle holds far less than 8 MiB. A filesystem that
// allocates every byte (or a probe that cannot be made) gives false. The
// probe file is removed.
inline bool fs_fixture_keeps_holes(const std::string &dir) {
    const off_t size = 8 << 20;
    std::string p = dir + "/hole-probe-" + std::to_string(getpid());
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    char data[4096];
    for (char &c : data)
        c = 'h';
    struct stat st {};
    bool made = ftruncate(fd, size) == 0 && pwrite(fd, data, sizeof data, size / 2) == 4096 &&
                fsync(fd) == 0 && fstat(fd, &st) == 0;
    close(fd);
    unlink(p.c_str());
    return made && uint64_t(st.st_blocks) * 512 < uint64_t(size) / 2;
}

// Removes a regular file at path when the guard goes away, on every way out
// of the test. For names under /dev that a test expects never to be made: a
// regression that creates one would otherwise leave a file there that later
// runs take for a device. A device node or a directory is never touched.
struct fs_fixture_unlink_guard {
    std::string path;
    explicit fs_fixture_unlink_guard(std::string p) : path(std::move(p)) {}
    fs_fixture_unlink_guard(const fs_fixture_unlink_guard &) = delete;
    fs_fixture_unlink_guard &operator=(const fs_fixture_unlink_guard &) = delete;
    ~fs_fixture_unlink_guard() {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(path.c_str());
    }
};

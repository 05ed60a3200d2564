// A loop device for the tests that run against a disk as well as a file,
// made with losetup over a file of the test's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A loop device over a file of size bytes, each 0x11, made with losetup;
// detached and its file removed when the object goes away. dev is empty
// when none can be made here.
struct loop_device {
    std::string file, dev;
    loop_device(const std::string &path, uint64_t size);
    ~loop_device();
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    // Detaches the device; the bytes of its file.
    std::vector<uint8_t> detach();
};

// path, then loop's device when one was made: the targets of a test that
// holds for a file and a disk alike.
std::vector<std::string> loop_device_targets(const std::string &path, const loop_device &loop);

// A loop device for the tests; see loop_device.h.
#include "tests/support/loop_device.h"

#include <cstdio>

#include "tests/support/restore_fixture.h"
#include "tests/support/run_program.h"

loop_device::loop_device(const std::string &path, uint64_t size) : file(path) {
    fixture_write(file, std::vector<uint8_t>(size, 0x11));
    run_result lo;
    // Needs both a started child and exit code 0; otherwise dev stays empty. The printed name is
    // cut at its line feed.
    if (run_program("/sbin/losetup", {"-f", "--show", file}, &lo, 20000) && lo.exit_code == 0)
        dev = lo.out.substr(0, lo.out.find('\n'));
}

std::vector<uint8_t> loop_device::detach() {
    if (!dev.empty()) {
        run_result r;
        run_program("/sbin/losetup", {"-d", dev}, &r, 20000);
    }
    // Makes a later call, such as the destructor's, skip losetup and only read the file again.
    dev.clear();
    return fixture_read(file);
}

loop_device::~loop_device() {
    // Detached first, while the backing file still has its name.
    detach();
    remove(file.c_str());
}

std::vector<std::string> loop_device_targets(const std::string &path, const loop_device &loop) {
    std::vector<std::string> t = {path};
    if (!loop.dev.empty())
        t.push_back(loop.dev);
    return t;
}

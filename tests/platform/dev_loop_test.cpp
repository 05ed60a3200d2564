// Restores blocks onto a real block device: a loop device over a file in the
// build directory. Skipped where no loop device can be made (no root, no loop
// driver, no losetup).
#include "platform/dev.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kDeviceSize = 4 << 20;
constexpr uint32_t kBlock = 65536;
constexpr uint8_t kOld = 0x7e; // the backing file's bytes before the restore

// Runs a shell command; its first output line, or "" when it failed.
std::string run(const std::string &cmd) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return "";
    char line[512] = {};
    std::string out = fgets(line, sizeof line, p) != nullptr ? line : "";
    while (fgets(line, sizeof line, p) != nullptr) {
    }
    int rc = pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return rc == 0 ? out : "error: " + out;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

struct LoopDevice : ::testing::Test {
    std::string backing = std::string(TOLVAR_BUILD_DIR) + "/dev_loop_test.img";
    std::string loop;
    dev_handle target{}, source{};

    void SetUp() override {
        FILE *f = fopen(backing.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> fill(kDeviceSize, kOld);
        ASSERT_EQ(fwrite(fill.data(), 1, fill.size(), f), fill.size());
        fclose(f);
        std::string out = run("losetup --find --show '" + backing + "'");
        if (out.rfind("/dev/", 0) != 0) {
            GTEST_SKIP() << "no loop device can be made here (" << out << ")";
        }
        loop = out;
    }
    void detach() {
        if (!loop.empty()) {
            run("losetup -d '" + loop + "'");
            loop.clear();
        }
    }
    void TearDown() override {
        dev_target_close(&target);
        dev_source_close(&source);
        detach();
        remove(backing.c_str());
    }
};

TEST_F(LoopDevice, RestoresBlocksAndKeepsTheDeviceSize) {
    ASSERT_EQ(dev_path_is_device(loop.c_str()), 1) << loop;
    ASSERT_EQ(dev_target_open(&target, loop.c_str()), status_ok);
    EXPECT_EQ(target.kind, dev_kind_device);
    // A smaller image or one of the device's size changes nothing; a larger
    // one does not fit.
    EXPECT_EQ(dev_target_set_size(&target, 1 << 20), status_ok);
    EXPECT_EQ(dev_target_set_size(&target, kDeviceSize), status_ok);
    EXPECT_EQ(dev_target_set_size(&target, 2 * kDeviceSize), status_invalid);
    char text[dev_failure_text_size];
    ASSERT_EQ(dev_target_take_failure(text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "the restore target " + loop +
                                     " holds 4194304 bytes and the image needs 8388608; nothing "
                                     "was written");

    // Blocks 0..62 whole from four threads, then a short, unaligned last block.
    constexpr uint32_t whole = kDeviceSize / kBlock - 1, last_len = 1000;
    std::vector<uint8_t> want(kDeviceSize, kOld);
    for (uint64_t i = 0; i < uint64_t{whole} * kBlock + last_len; i++) {
        want[i] = static_cast<uint8_t>(i / kBlock * 31 + i % 253);
    }
    std::vector<std::thread> t;
    std::vector<status_code> rc(4, status_ok);
    for (uint32_t w = 0; w < 4; w++) {
        t.emplace_back([&, w] {
            for (uint32_t b = w; b < whole; b += 4) {
                status_code r = dev_target_write_block(&target, b, kBlock,
                    &want[size_t{b} * kBlock], kBlock);
                if (r != status_ok)
                    rc[w] = r;
            }
        });
    }
    for (auto &th : t)
        th.join();
    EXPECT_EQ(rc, std::vector<status_code>(4, status_ok));
    EXPECT_EQ(
        dev_target_write_block(&target, whole, kBlock, &want[size_t{whole} * kBlock], last_len),
        status_ok);
    ASSERT_EQ(dev_target_close_checked(&target), status_ok);

    // Read back through the source side of the same device.
    ASSERT_EQ(dev_source_open(&source, loop.c_str()), status_ok);
    EXPECT_EQ(source.ops.source, &posix_source_device_ops);
    EXPECT_EQ(source.kind, dev_kind_device);
    uint64_t size = 0;
    uint32_t sector = 0;
    ASSERT_EQ(dev_source_size(&source, &size), status_ok);
    EXPECT_EQ(size, kDeviceSize);
    ASSERT_EQ(dev_source_sector_size(&source, &sector), status_ok);
    EXPECT_GE(sector, 512u);
    std::vector<uint8_t> got(kDeviceSize);
    uint64_t n = 0;
    ASSERT_EQ(dev_source_read_at(&source, 0, got.size(), got.data(), &n), status_ok);
    EXPECT_EQ(n, kDeviceSize);
    EXPECT_TRUE(got == want) << "device bytes differ from the blocks written";
    dev_source_close(&source);

    // And the bytes reached the backing file, which kept its size.
    detach();
    std::vector<uint8_t> file = read_file(backing);
    EXPECT_EQ(file.size(), kDeviceSize);
    EXPECT_TRUE(file == want) << "backing file differs from the blocks written";
}

} // namespace

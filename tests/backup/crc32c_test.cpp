/*
 * Holds the ways of computing CRC-32C to one result: the table, the dispatcher and, where the
 * processor offers it, the SSE4.2 instruction. paths() builds that list at run time for the tests
 * that loop over it, and its names label a failure. Published values pin the checksum, and the
 * other tests compare paths or split calls.
 */
#include "backup/crc32c.h"
#include "backup/crc32c_int.h"

#include <gtest/gtest.h>

#include "tests/support/test_bytes.h"

#include <cstring>
#include <vector>

namespace {

typedef uint32_t (*crc_fn)(uint32_t, const void *, uint64_t);

struct crc_path {
    const char *name;
    crc_fn fn;
};

std::vector<crc_path> paths() {
    std::vector<crc_path> p = {{"table", crc32c_update_sw}, {"dispatch", crc32c_update}};
    // Running the instruction on a processor without SSE4.2 would kill the test program, so it
    // joins only after the check.
    if (crc32c_hw_available())
        p.push_back({"instruction", crc32c_update_hw});
    return p;
}

TEST(Crc32c, CheckValuesOnEveryPath) {
    const std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF);
    std::vector<uint8_t> ascending(32);
    for (int i = 0; i < 32; i++)
        ascending[i] = static_cast<uint8_t>(i);
    for (const auto &p : paths()) {
        EXPECT_EQ(p.fn(0, "123456789", 9), 0xE3069283u) << p.name;
        // The iSCSI examples of RFC 3720, B.4.
        EXPECT_EQ(p.fn(0, zeros.data(), 32), 0x8A9136AAu) << p.name;
        EXPECT_EQ(p.fn(0, ones.data(), 32), 0x62A8AB43u) << p.name;
        EXPECT_EQ(p.fn(0, ascending.data(), 32), 0x46DD794Eu) << p.name;
        for (uint32_t x : {0u, 1u, 0xE3069283u, 0xFFFFFFFFu}) {
            EXPECT_EQ(p.fn(x, nullptr, 0), x) << p.name;
            EXPECT_EQ(p.fn(x, "z", 0), x) << p.name;
        }
    }
}

TEST(Crc32c, InstructionPathMatchesTableAtEveryLengthAndAlignment) {
    if (!crc32c_hw_available())
        GTEST_SKIP() << "no SSE4.2 on this processor";
    // The furthest read ends at 7 + 64 = 71 of these 72 bytes.
    const auto data = test_random_bytes(64 + 8, 1);
    for (size_t align = 0; align < 8; align++)
        for (size_t len = 0; len <= 64; len++)
            ASSERT_EQ(crc32c_update_hw(0x1234567u, data.data() + align, len),
                crc32c_update_sw(0x1234567u, data.data() + align, len))
                << "offset " << align << " length " << len;
    // Starting at 3 leaves 4,194,314 bytes, two more than a multiple of eight, so the long run has
    // an odd start and a tail.
    const auto big = test_random_bytes((4u << 20) + 13, 2);
    EXPECT_EQ(crc32c_update_hw(0, big.data() + 3, big.size() - 3),
        crc32c_update_sw(0, big.data() + 3, big.size() - 3));
}

TEST(Crc32c, ChainedPiecesEqualOneCall) {
    const auto data = test_random_bytes(100, 3);
    for (const auto &p : paths()) {
        const uint32_t whole = p.fn(0, data.data(), data.size());
        for (size_t cut = 0; cut <= data.size(); cut++) {
            // The first piece's result seeds the second; cuts 0 and 100 make one piece empty.
            uint32_t c = p.fn(0, data.data(), cut);
            ASSERT_EQ(p.fn(c, data.data() + cut, data.size() - cut), whole)
                << p.name << " cut at " << cut;
        }
    }
}

} // namespace

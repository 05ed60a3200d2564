// Concurrent first use of the processor test and the table, run under
// ThreadSanitizer.
#include "backup/crc32c.h"
#include "backup/crc32c_int.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

TEST(Crc32cMt, ConcurrentFirstUseGivesTheCheckValue) {
    constexpr int n = 8;
    std::latch start(n);
    uint32_t got[n];
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Half take the dispatcher (processor test), half the table path
            // (table build), all at once.
            got[t] = (t % 2 ? crc32c_update_sw : crc32c_update)(0, "123456789", 9);
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < n; t++)
        EXPECT_EQ(got[t], 0xE3069283u) << "thread " << t;
}

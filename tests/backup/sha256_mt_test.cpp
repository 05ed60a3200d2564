// Concurrent first use of the shared digest object, run under ThreadSanitizer.
#include "backup/sha256.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

TEST(Sha256Mt, ConcurrentFirstUseGivesOneAnswer) {
    constexpr int n = 8;
    // The latch holds every thread until all 8 have arrived, so their first digest calls overlap
    // instead of running one after another.
    std::latch start(n);
    uint8_t out[n][32];
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Even threads take the one-shot call and odd threads the streaming calls, so both
            // ways in compete for the first use.
            if (t % 2 == 0) {
                sha256_digest("abc", 3, out[t]);
            } else {
                sha256_ctx h;
                sha256_init(&h);
                sha256_update(&h, "abc", 3);
                sha256_final(&h, out[t]);
            }
        });
    for (auto &th : threads)
        th.join();
    // 64 digits plus the terminator.
    char hex[65];
    for (int t = 0; t < n; t++) {
        sha256_to_hex(out[t], hex);
        EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

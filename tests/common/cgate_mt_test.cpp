// The counting gate under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/cgate.h"
#include "platform/plat_thread.h"

namespace {

// The gate admits no more holders than its count, and what a holder writes is
// seen by the next (ThreadSanitizer checks the hand-over). In each round the
// test holds every place itself until all threads sleep on the gate, so
// every one of them must be woken by a leave: a lost wake-up leaves a thread
// asleep for ever, and ctest's time limit fails the hang.
TEST(Cgate, AdmitsItsCountAndLosesNoWakeUp) {
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        cgate g;
        cgate_init(&g, count);
        constexpr uint32_t threads = 16, rounds = 50;
        struct arg {
            cgate *g;
            uint32_t count;
            std::atomic<uint32_t> go{0}, passed{0}, inside{0}, most{0};
            uint64_t passes = 0; // changed only by holders of a gate of one
        } a;
        a.g = &g;
        a.count = count;
        auto wait_until = [](const std::atomic<uint32_t> &v, uint32_t at_least) {
            while (v.load() < at_least)
                plat_thread_yield();
        };
        std::vector<plat_thread> t(threads);
        for (plat_thread &th : t)
            ASSERT_EQ(plat_thread_create(
                          &th,
                          [](void *p) {
                              arg *a = static_cast<arg *>(p);
                              for (uint32_t r = 1; r <= rounds; r++) {
                                  while (a->go.load() < r)
                                      plat_thread_yield();
                                  cgate_enter(a->g);
                                  uint32_t n = a->inside.fetch_add(1) + 1;
                                  uint32_t m = a->most.load();
                                  while (n > m && !a->most.compare_exchange_weak(m, n)) {
                                  }
                                  if (a->count == 1)
                                      a->passes++;
                                  a->inside.fetch_sub(1);
                                  cgate_leave(a->g);
                                  a->passed.fetch_add(1);
                              }
                              return 0;
                          },
                          &a),
                0);
        for (uint32_t r = 1; r <= rounds; r++) {
            for (uint32_t i = 0; i < count; i++)
                cgate_enter(&g);
            a.go.store(r);
            wait_until(g.sleepers, threads);
            for (uint32_t i = 0; i < count; i++)
                cgate_leave(&g);
            wait_until(a.passed, r * threads);
        }
        for (plat_thread &th : t)
            plat_thread_join(&th);
        cgate_destroy(&g);
        EXPECT_LE(a.most.load(), count);
        if (count == 1) {
            EXPECT_EQ(a.passes, uint64_t(threads) * rounds);
        }
    }
}

} // namespace

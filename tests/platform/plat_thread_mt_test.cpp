// Threads, locks and condition variables: start and join, refused starts,
// and waiters released by broadcast and by signal.
#include "platform/plat_thread.h"
#include "platform/plat_thread_int.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

int return_at_once(void *arg) {
    *static_cast<int *>(arg) = 1;
    return 7;
}

TEST(Thread, ImmediateReturnJoinsWithZero) {
    int ran = 0;
    plat_thread t;
    ASSERT_EQ(plat_thread_create(&t, return_at_once, &ran), 0);
    EXPECT_EQ(plat_thread_join(&t), 0);
    EXPECT_EQ(ran, 1); // the join orders the thread's write before this read
}

int refuse_start(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

TEST(Thread, RefusedStartReturnsMinusOneAndLeavesTheOutParameter) {
    plat_thread t;
    t.id = static_cast<pthread_t>(12345);
    int ran = 0;
    EXPECT_EQ(plat_thread_create_via(refuse_start, &t, return_at_once, &ran), -1);
    EXPECT_EQ(t.id, static_cast<pthread_t>(12345));
    EXPECT_EQ(ran, 0); // the start record was freed, not run (LeakSanitizer sees a leak)
}

// Two waiters on one condition. Each counts itself as waiting (so the main
// thread knows it sits in the wait), then waits for a ticket.
struct waiters {
    plat_mutex m;
    plat_cond wake;     // waiters sleep here
    plat_cond progress; // the main thread sleeps here
    int waiting = 0;
    int tickets = 0;
    int woken = 0; // plain int: only ever touched under m
    int held_on_return = 0;
};

int waiter(void *arg) {
    waiters *w = static_cast<waiters *>(arg);
    plat_mutex_lock(&w->m);
    w->waiting++;
    plat_cond_signal(&w->progress);
    while (w->tickets == 0)
        plat_cond_wait(&w->wake, &w->m);
    // Back from the wait the mutex is ours again: trying it must fail.
    if (pthread_mutex_trylock(&w->m.m) == EBUSY)
        w->held_on_return++;
    w->tickets--;
    w->woken++;
    plat_cond_signal(&w->progress);
    plat_mutex_unlock(&w->m);
    return 0;
}

class WaitTest : public testing::Test {
protected:
    void SetUp() override {
        plat_mutex_init(&w.m);
        plat_cond_init(&w.wake);
        plat_cond_init(&w.progress);
        for (plat_thread &t : threads)
            ASSERT_EQ(plat_thread_create(&t, waiter, &w), 0);
        plat_mutex_lock(&w.m);
        while (w.waiting < 2)
            plat_cond_wait(&w.progress, &w.m);
        // Both waiters hold the mutex until their wait releases it, so both
        // are now asleep on the condition.
    }
    void await_woken(int n) {
        while (w.woken < n)
            plat_cond_wait(&w.progress, &w.m);
    }
    void TearDown() override {
        for (plat_thread &t : threads)
            EXPECT_EQ(plat_thread_join(&t), 0);
        EXPECT_EQ(w.woken, 2);
        EXPECT_EQ(w.held_on_return, 2);
        plat_cond_destroy(&w.wake);
        plat_cond_destroy(&w.progress);
        plat_mutex_destroy(&w.m);
    }
    waiters w;
    plat_thread threads[2];
};

TEST_F(WaitTest, OneBroadcastReleasesBothWaiters) {
    w.tickets = 2;
    plat_cond_broadcast(&w.wake);
    await_woken(2);
    plat_mutex_unlock(&w.m);
}

TEST_F(WaitTest, OneSignalReleasesOneWaiter) {
    w.tickets = 1;
    plat_cond_signal(&w.wake);
    await_woken(1);
    EXPECT_EQ(w.woken, 1); // one ticket: the other waiter went back to sleep
    w.tickets = 1;
    plat_cond_signal(&w.wake);
    await_woken(2);
    plat_mutex_unlock(&w.m);
}

} // namespace

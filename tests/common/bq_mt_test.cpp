/*
 * Tests a bounded blocking queue of pointers, first from one thread and then with threads that
 * wait on it. Push returns 0, or -1 once the queue is closed; pop returns 1 with an item, or 0
 * when the queue is closed and drained. The fixture owns one queue, which each test opens with the
 * capacity it needs. In the threaded tests the order of pop, close and join matters, because a
 * waiting thread ends only when an item, a free slot or a close releases it.
 */
#include "common/bq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Turns a small number into a pointer that serves only as a label; it must never be dereferenced.
void *item(uintptr_t v) { return reinterpret_cast<void *>(v); }

struct Queue : ::testing::Test {
    // Zeroed so that slots stays null until open() succeeds; TearDown relies on this to destroy
    // only a queue that was made.
    bq_queue q{};
    void SetUp() override {}
    void open(uint64_t cap) { ASSERT_EQ(bq_init(&q, cap), 0); }
    void TearDown() override {
        if (q.slots != nullptr)
            bq_destroy(&q);
    }
    uintptr_t pop_value() {
        // A failed pop leaves null here and so yields 0, a value that the tests never push.
        void *p = nullptr;
        EXPECT_EQ(bq_pop(&q, &p), 1);
        return reinterpret_cast<uintptr_t>(p);
    }
};

TEST_F(Queue, CountsAndWrapsAroundInPushOrder) {
    open(4);
    EXPECT_EQ(bq_count(&q), 0u);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(bq_push(&q, item(i)), 0);
    for (uintptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(pop_value(), i);
    // head and tail now sit at slot 3: the next four items cross the end.
    for (uintptr_t i = 10; i < 14; i++)
        ASSERT_EQ(bq_push(&q, item(i)), 0);
    // A full queue has head equal to tail, here (3 + 4) % 4 = 3, just like an empty one, so only
    // count tells the two apart.
    EXPECT_EQ(bq_count(&q), 4u);
    EXPECT_EQ(pop_value(), 10u);
    EXPECT_EQ(pop_value(), 11u);
    ASSERT_EQ(bq_push(&q, item(14)), 0);
    EXPECT_EQ(bq_count(&q), 3u);
    for (uintptr_t i = 12; i <= 14; i++)
        EXPECT_EQ(pop_value(), i);
    // After 8 pushes and 8 pops both indexes are back at slot 0 and count is 0.
    EXPECT_EQ(q.tail, (q.head + q.count) % q.capacity);
}

TEST_F(Queue, ClosedQueueRefusesPushesAndDrainsOldestFirst) {
    open(8);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(bq_push(&q, item(i)), 0);
    bq_close(&q);
    bq_close(&q); // a second close changes nothing
    EXPECT_EQ(bq_push(&q, item(99)), -1);
    EXPECT_EQ(bq_count(&q), 3u);
    for (uintptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(pop_value(), i);
    // A non-null start value shows whether the pop that returns 0 writes to its output.
    void *out = item(7);
    EXPECT_EQ(bq_pop(&q, &out), 0);
    EXPECT_EQ(out, item(7)); // not written
}

TEST_F(Queue, CapacityOnePushWaitsForPop) {
    open(1);
    ASSERT_EQ(bq_push(&q, item(1)), 0);
    // rc starts at -2, which push does not return, so a result that was never stored cannot pass
    // for success.
    std::atomic<int> entered{0}, done{0}, rc{-2};
    std::thread producer([&] {
        entered = 1;
        rc = bq_push(&q, item(2));
        done = 1;
    });
    // The flag is set just before the push, so the yields that follow give the producer time to
    // reach its wait. A queue that blocks correctly passes however the threads are scheduled.
    while (!entered)
        std::this_thread::yield();
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    EXPECT_EQ(done.load(), 0) << "push to a full queue returned without a pop";
    EXPECT_EQ(bq_count(&q), 1u);
    EXPECT_EQ(pop_value(), 1u);
    // Joining is possible only now: without the pop above, the producer would wait for ever.
    producer.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(pop_value(), 2u);
}

TEST_F(Queue, CloseReleasesWaitersOnBothSides) {
    // The fixture does not know this second queue, so the test destroys it itself, after the
    // consumers have been joined.
    bq_queue empty{};
    ASSERT_EQ(bq_init(&empty, 2), 0);
    open(1);
    ASSERT_EQ(bq_push(&q, item(1)), 0);
    std::atomic<int> pop_rc{-2}, push_rc{-2};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; i++) {
        consumers.emplace_back([&] {
            void *p = nullptr;
            pop_rc = bq_pop(&empty, &p);
        });
    }
    std::thread producer([&] { push_rc = bq_push(&q, item(2)); });
    // A thread may already be waiting or may call only after the close. Both orders must end
    // alike, since one queue stays empty and the other stays full.
    bq_close(&empty);
    bq_close(&q);
    for (auto &t : consumers)
        t.join();
    producer.join();
    EXPECT_EQ(pop_rc.load(), 0);
    EXPECT_EQ(push_rc.load(), -1);
    EXPECT_EQ(bq_count(&q), 1u); // the refused item was not queued
    bq_destroy(&empty);
}

// Every item arrives exactly once, and the items of one producer reach any one
// consumer in the order they were pushed.
TEST_F(Queue, ManyProducersManyConsumers) {
    constexpr int producers = 4, consumers = 4;
    constexpr uintptr_t per_producer = 5000;
    open(8);
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::atomic<int> order_faults{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (uintptr_t i = 0; i < per_producer; i++) {
                // +1 so that no item is the null pointer.
                ASSERT_EQ(bq_push(&q, item(p * per_producer + i + 1)), 0);
            }
        });
    }
    std::vector<std::thread> takers;
    for (int c = 0; c < consumers; c++) {
        takers.emplace_back([&] {
            // Last position seen per producer, private to each taker, because order can be judged
            // only within one consumer. Positions count from 1, so 0 means none yet.
            std::vector<uintptr_t> last(producers, 0);
            void *out = nullptr;
            while (bq_pop(&q, &out) == 1) {
                // Undoes the coding of the producers. Item 5 of producer 2 is pushed as 10006, so
                // v is 10005, p is 2 and i is 6.
                uintptr_t v = reinterpret_cast<uintptr_t>(out) - 1;
                uintptr_t p = v / per_producer, i = v % per_producer + 1;
                if (i <= last[p])
                    order_faults++;
                last[p] = i;
                seen[v]++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Closing must wait until the producers are joined, or their remaining pushes would be
    // refused. The takers then drain what is left and stop on 0.
    bq_close(&q);
    for (auto &t : takers)
        t.join();
    EXPECT_EQ(order_faults.load(), 0);
    for (size_t v = 0; v < seen.size(); v++)
        ASSERT_EQ(seen[v].load(), 1) << "item " << v;
    EXPECT_EQ(bq_count(&q), 0u);
}

} // namespace

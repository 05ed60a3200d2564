// A bounded blocking first-in-first-out queue of pointers that can be closed.
// Producers wait while it is full, consumers while it is empty; closing ends
// the waiting on both sides. The queue never looks at or frees its items.
//
// Threads: after bq_init, bq_push, bq_pop, bq_close and bq_count may be called
// from any number of threads at once; bq_destroy once no thread uses it.
// Waiting has no time limit.
#pragma once

#include <cstdint>

#include "platform/plat_thread.h"

// The record belongs to the caller; the queue owns only slots. Every field is
// guarded by lock; invariant tail == (head + count) % capacity.
struct bq_queue {
    void **slots;      // ring of capacity items, allocated zeroed by bq_init
    uint64_t capacity; // fixed at bq_init, at least 1 (the caller's duty)
    uint64_t head;     // slot of the oldest item, the next to pop
    uint64_t tail;     // slot the next pushed item takes
    uint64_t count;    // queued items, 0 to capacity
    plat_mutex lock;
    plat_cond not_empty; // signalled (one waiter) by each push
    plat_cond not_full;  // signalled (one waiter) by each pop
    int32_t closed;      // 0 while open, 1 after bq_close; never set back
};

// Sets up an empty open queue of capacity slots. 0, or -1 when the slots
// cannot be allocated: then slots is NULL, nothing else is set up, and the
// queue is neither used nor destroyed.
int bq_init(bq_queue *q, uint64_t capacity);

// Frees the slots (slots becomes NULL) and destroys the lock and conditions.
// Takes no lock, wakes nobody, frees no queued item: the owner drains first.
void bq_destroy(bq_queue *q);

// Appends item, waiting while the queue is full. 0 when queued; -1 when the
// queue is closed (also with free slots, and for a producer woken by the
// close): the item then stays the caller's.
int bq_push(bq_queue *q, void *item);

// Takes the oldest item into *out, waiting while the queue is empty and open.
// 1 with an item; 0 when the queue is closed and empty (*out not written).
// A closed queue still hands out what it holds, oldest first.
int bq_pop(bq_queue *q, void **out);

// Closes the queue and wakes every waiting producer and consumer. Closing
// again changes nothing.
void bq_close(bq_queue *q);

// The number of queued items.
uint64_t bq_count(bq_queue *q);

// The bounded queue: one lock and two conditions around a ring of slots.
#include "common/bq.h"

#include <cstdlib>

int bq_init(bq_queue *q, uint64_t capacity) {
    q->slots = static_cast<void **>(calloc(capacity, sizeof(void *)));
    if (q->slots == nullptr) {
        return -1;
    }
    q->capacity = capacity;
    q->head = 0;
    q->tail = 0;
    q->count = 0;
    q->closed = 0;
    plat_mutex_init(&q->lock);
    plat_cond_init(&q->not_empty);
    plat_cond_init(&q->not_full);
    return 0;
}

void bq_destroy(bq_queue *q) {
    free(q->slots);
    q->slots = nullptr;
    plat_mutex_destroy(&q->lock);
    plat_cond_destroy(&q->not_empty);
    plat_cond_destroy(&q->not_full);
}

int bq_push(bq_queue *q, void *item) {
    plat_mutex_lock(&q->lock);
    // closed is tested on every pass, so a producer woken by bq_close gives up
    // even though a consumer may have made room meanwhile.
    while (q->closed == 0 && q->count == q->capacity) {
        plat_cond_wait(&q->not_full, &q->lock);
    }
    if (q->closed != 0) {
        plat_mutex_unlock(&q->lock);
        return -1;
    }
    q->slots[q->tail] = item;
    q->count++;
    // The index wraps at the end: with capacity 4, tail goes from 3 to 0.
    q->tail = (q->tail + 1) % q->capacity;
    plat_cond_signal(&q->not_empty);
    plat_mutex_unlock(&q->lock);
    return 0;
}

int bq_pop(bq_queue *q, void **out) {
    plat_mutex_lock(&q->lock);
    while (q->count == 0) {
        // Tested only once the ring is empty, so items queued before the close are still handed
        // out.
        if (q->closed != 0) {
            plat_mutex_unlock(&q->lock);
            return 0;
        }
        plat_cond_wait(&q->not_empty, &q->lock);
    }
    *out = q->slots[q->head];
    q->count--;
    q->head = (q->head + 1) % q->capacity;
    plat_cond_signal(&q->not_full);
    plat_mutex_unlock(&q->lock);
    return 1;
}

void bq_close(bq_queue *q) {
    plat_mutex_lock(&q->lock);
    q->closed = 1;
    // A single signal could leave other waiting consumers asleep for good, since no push succeeds
    // after a close.
    plat_cond_broadcast(&q->not_empty);
    plat_cond_broadcast(&q->not_full);
    plat_mutex_unlock(&q->lock);
}

uint64_t bq_count(bq_queue *q) {
    plat_mutex_lock(&q->lock);
    uint64_t n = q->count;
    plat_mutex_unlock(&q->lock);
    return n;
}

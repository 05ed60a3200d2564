// A counting gate: admits at most the count it was made with at once, for
// short stretches of work that too many threads at a time would slow down.
// A free place is taken without a lock; a thread that finds none yields a
// few times and then sleeps on the gate's lock and condition, where a
// leaving thread wakes it (no lost wake-ups: see cgate_leave).
//
// Threads: after cgate_init, cgate_enter and cgate_leave may be called from
// any number of threads at once; cgate_destroy once no thread uses it.
// Waiting has no time limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/plat_thread.h"

// The record belongs to the caller.
struct cgate {
    std::atomic<uint32_t> free;
    std::atomic<uint32_t> sleepers; // threads between their count under lock and their wake
    plat_mutex lock;
    plat_cond freed;
};

// Sets up a gate with count free places.
void cgate_init(cgate *g, uint32_t count);
// Destroys the lock and the condition; no thread may be inside or waiting.
void cgate_destroy(cgate *g);
// Waits, without a time limit, until a place is free, and takes it.
void cgate_enter(cgate *g);
// Gives back the place taken by cgate_enter; wakes one waiter.
void cgate_leave(cgate *g);

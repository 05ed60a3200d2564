// The counting gate: a lock-free take of a free place, and a sleep on the
// gate's condition only after a few yields.
#include "common/cgate.h"

namespace {

bool gate_take(cgate *g) {
    uint32_t n = g->free.load();
    while (n > 0)
        if (g->free.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

} // namespace

void cgate_init(cgate *g, uint32_t count) {
    g->free.store(count);
    g->sleepers.store(0);
    plat_mutex_init(&g->lock);
    plat_cond_init(&g->freed);
}

void cgate_destroy(cgate *g) {
    plat_cond_destroy(&g->freed);
    plat_mutex_destroy(&g->lock);
}

void cgate_enter(cgate *g) {
    // The work a gate admits is short: sleeping and being woken for each
    // pass costs more than the work itself (twice a restore's time at 4 KiB
    // blocks), so a waiter yields a few times before it sleeps.
    for (int i = 0; i < 16; i++) {
        if (gate_take(g))
            return;
        plat_thread_yield();
    }
    plat_mutex_lock(&g->lock);
    g->sleepers.fetch_add(1);
    while (!gate_take(g))
        plat_cond_wait(&g->freed, &g->lock);
    g->sleepers.fetch_sub(1);
    plat_mutex_unlock(&g->lock);
}

void cgate_leave(cgate *g) {
    // Sequentially consistent: either the sleeper's take (after its count)
    // sees this place, or this load sees its count and the signal, sent
    // under the lock the sleeper holds until it waits, reaches it.
    g->free.fetch_add(1);
    if (g->sleepers.load() == 0)
        return;
    plat_mutex_lock(&g->lock);
    plat_cond_signal(&g->freed);
    plat_mutex_unlock(&g->lock);
}

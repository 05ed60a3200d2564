// Threads, locks and condition variables on pthreads.
#include "platform/plat_thread.h"
#include "platform/plat_thread_int.h"
#include "platform/plat_posix_int.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sched.h>

namespace {

// What passes from the starting thread to the new one; the new thread owns
// it from the moment it exists.
struct plat_thread_start {
    plat_thread_fn fn;
    void *arg;
};

// pthreads wants a pointer result, so the int exit code is widened through intptr_t to pointer
// size; plat_thread_join passes nullptr and drops it.
void *start_routine(void *start_record) {
    int rc = plat_thread_trampoline(start_record);
    return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
}

} // namespace

int plat_thread_trampoline(void *start_record) {
    plat_thread_start *rec = static_cast<plat_thread_start *>(start_record);
    // Both fields are copied out before the free, and the record goes before the entry runs, so an
    // entry that ends its thread without returning leaks nothing.
    plat_thread_fn fn = rec->fn;
    void *arg = rec->arg;
    free(rec);
    return fn(arg);
}

int plat_thread_create_via(plat_pthread_create_fn create, plat_thread *out, plat_thread_fn fn,
    void *arg) {
    plat_thread_start *rec = static_cast<plat_thread_start *>(malloc(sizeof *rec));
    if (rec == nullptr)
        return -1;
    rec->fn = fn;
    rec->arg = arg;
    pthread_t id;
    int err = create(&id, nullptr, start_routine, rec);
    if (err != 0) {
        free(rec);
        // pthread_create answers with its error instead of setting errno;
        // the caller's record reads the reason from errno.
        errno = err;
        return -1;
    }
    out->id = id;
    return 0;
}

int plat_thread_create(plat_thread *out, plat_thread_fn fn, void *arg) {
    return plat_thread_create_via(plat_test_hooks.pthread_create, out, fn, arg);
}

int plat_thread_join(plat_thread *t) {
    (void)pthread_join(t->id, nullptr);
    return 0;
}

void plat_thread_yield() { (void)sched_yield(); }

void plat_mutex_init(plat_mutex *m) { pthread_mutex_init(&m->m, nullptr); }

void plat_mutex_destroy(plat_mutex *m) { pthread_mutex_destroy(&m->m); }

void plat_mutex_lock(plat_mutex *m) { pthread_mutex_lock(&m->m); }

void plat_mutex_unlock(plat_mutex *m) { pthread_mutex_unlock(&m->m); }

void plat_cond_init(plat_cond *c) { pthread_cond_init(&c->c, nullptr); }

void plat_cond_destroy(plat_cond *) {}

int plat_cond_wait(plat_cond *c, plat_mutex *m) {
    // pthread_cond_wait gives 0 on success; the result is inverted to 1.
    return pthread_cond_wait(&c->c, &m->m) == 0 ? 1 : 0;
}

void plat_cond_signal(plat_cond *c) { pthread_cond_signal(&c->c); }

void plat_cond_broadcast(plat_cond *c) { pthread_cond_broadcast(&c->c); }

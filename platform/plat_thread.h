// Threads, locks and condition variables: thin wrappers over pthreads.
#pragma once

#include <pthread.h>

// A thread's entry: takes the argument, returns the thread's exit code
// (which nobody reads).
typedef int (*plat_thread_fn)(void *arg);

struct plat_thread {
    pthread_t id;
};

struct plat_mutex {
    pthread_mutex_t m;
};

struct plat_cond {
    pthread_cond_t c;
};

// Starts fn(arg) on a new thread. 0, or -1 when no thread was started (the
// out-parameter is then left as it was, errno the system's reason). Each started thread is joined
// once.
int plat_thread_create(plat_thread *out, plat_thread_fn fn, void *arg);

// Waits without a time limit for the thread to end and releases it. Always 0.
int plat_thread_join(plat_thread *t);

// Gives the processor to another ready thread, if any (a short wait that
// spins without burning it). Any thread.
void plat_thread_yield();

void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_mutex_lock(plat_mutex *m);
void plat_mutex_unlock(plat_mutex *m);

void plat_cond_init(plat_cond *c);
// Does nothing: a condition needs no release.
void plat_cond_destroy(plat_cond *c);
// Releases m and sleeps on c in one step, without a time limit; holds m again
// on return. May wake without a signal: callers loop on their predicate.
// Returns nonzero on a normal wake; every caller ignores it.
int plat_cond_wait(plat_cond *c, plat_mutex *m);
void plat_cond_signal(plat_cond *c);
void plat_cond_broadcast(plat_cond *c);

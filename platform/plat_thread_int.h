// Internal to threads: only platform/*_posix*.cpp and tests include this.
#pragma once

#include <pthread.h>

#include "platform/plat_thread.h"

// Test seam: plat_thread_create with create in place of pthread_create, so a
// test can make the system refuse the thread.
typedef int (*plat_pthread_create_fn)(pthread_t *id, const pthread_attr_t *attr,
    void *(*routine)(void *), void *arg);
int plat_thread_create_via(plat_pthread_create_fn create, plat_thread *out, plat_thread_fn fn,
    void *arg);

// The new thread's start routine: frees the start record, runs the entry.
int plat_thread_trampoline(void *start_record);

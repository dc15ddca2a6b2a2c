// The library's two locks, a shutdown-aware sleep, and threads.
//
// The process lock guards the library's shared state and is recursive. The
// machine lock "Global\qel_lock" guards what several processes share; it is
// only ever taken together with the process lock, and released first.
// No caller ever sees a lock failure: it is fatal.
#pragma once
#include <cstdint>

void qel_lock_process();
void qel_unlock_process();
void qel_lock_process_and_global();
void qel_unlock_process_and_global();

// Sleeps through the shutdown event: true when the whole time passed, false
// when a shutdown request ended it. Above 4294967 s the wait has no limit.
bool qel_sleep(uint32_t seconds);

typedef uint32_t (*qel_thread_fn)(void* arg);
typedef struct plat_object* qel_thread;
qel_thread qel_thread_create(qel_thread_fn fn, void* arg);
uint32_t qel_thread_join(qel_thread thread);

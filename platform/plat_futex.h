// Internal to the waits: sleeps on wake words (futexes) by the road the
// kernel and any system call filter allow. futex_waitv sleeps on all the
// words at once; without it a wait on one word uses FUTEX_WAIT, and a wait
// on several sleeps with FUTEX_WAIT on one word of this process that every
// change bumps (a change another process makes is seen at growing steps);
// without either, a wait looks at its words at growing steps. A call that
// fails, or that answers at once without sleeping (EAGAIN with no word
// changed, ETIMEDOUT before the time, EINTR again and again at once: a
// filter may answer anything), moves the process to the next road for good.
#pragma once
#include <cstdint>
#include <linux/futex.h>

// A word of this process alone (an unnamed object's): waited on and woken
// as a private futex.
enum { plat_futex_local = FUTEX_32 | FUTEX_PRIVATE_FLAG, plat_futex_shared = FUTEX_32 };

// Sleeps until a word differs from its value, the deadline (microseconds
// of plat_futex_now_us; -1 none) passes or the sleep ends early. 0 when
// woken; -1 with errno EAGAIN (a word differs), ETIMEDOUT or EINTR (look
// again). *steps counts the looks of one wait (start at 0).
long plat_futex_sleep(struct futex_waitv* words, uint32_t n, int64_t deadline_us, uint32_t* steps);

// Bumps a word of an unnamed object and wakes every waiter on it.
void plat_wake_local_word(uint32_t* word);

int64_t plat_futex_now_us();
// A step that starts at 1 ms and doubles up to 100 ms: how long a wait
// sleeps before it looks again at what nothing can wake it for.
int64_t plat_backoff_us(uint32_t* steps);

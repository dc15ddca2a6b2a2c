// Futex sleeps and the roads without them (see plat_futex.h).
#include "platform/plat_futex.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/plat_sync.h"

enum { k_futex_look = 0, k_futex_wait = 1, k_futex_waitv = 2 };
static std::atomic<int> g_futex_level{k_futex_waitv};

// Bumped by every change of a wake word in this process, for waits on
// several words that can only sleep on one; g_change_sleepers counts them,
// so that a change wakes the word only while one sleeps.
static uint32_t g_changes;
static std::atomic<uint32_t> g_change_sleepers{0};

// The first refusal, for the one-time note: which call, its answer, and
// whether it came at once instead of a sleep.
static std::mutex g_note_lock;
static bool g_noted;
static char g_note[160];

int64_t plat_futex_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t plat_backoff_us(uint32_t* steps) {
  int64_t ms = *steps >= 7 ? 100 : 1 << *steps;
  if (*steps < 7) ++*steps;
  return ms * 1000;
}

static void changes_bump() {
  __atomic_add_fetch(&g_changes, 1, __ATOMIC_SEQ_CST);
  if (g_change_sleepers.load() > 0) syscall(SYS_futex, &g_changes, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void plat_wake_word(uint32_t* word) {
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  changes_bump();
}

void plat_wake_local_word(uint32_t* word) {
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  changes_bump();
}

static bool words_changed(const struct futex_waitv* words, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (__atomic_load_n((uint32_t*)(uintptr_t)words[i].uaddr, __ATOMIC_SEQ_CST) != (uint32_t)words[i].val)
      return true;
  return false;
}

// EINTRs in a row that came at once with nothing changed, per thread.
static thread_local uint32_t t_instant = 0;

static void note_refusal(const char* call, int err, bool at_once) {
  std::lock_guard<std::mutex> guard(g_note_lock);
  if (g_noted) return;
  g_noted = true;
  snprintf(g_note, sizeof g_note, "%s %s (%s)", call, at_once ? "answered at once without sleeping" : "refused",
           strerror(err));
}

// Whether a sleep that returned r (errno err) after began_us was refused:
// an error other than the three ends of a sleep, or one of those where the
// kernel could not have given it. *instant counts EINTRs in a row that came
// at once with nothing changed (a signal now and then is no refusal).
static bool refused(long r, int err, const struct futex_waitv* words, uint32_t n, int64_t deadline_us,
                    int64_t began_us, uint32_t* instant, bool* at_once) {
  *at_once = false;
  if (r >= 0) return false;
  int64_t now = plat_futex_now_us();
  bool changed = words_changed(words, n);
  if (err == EAGAIN) return *at_once = !changed;
  if (err == ETIMEDOUT) return *at_once = deadline_us < 0 || now < deadline_us;
  if (err != EINTR) return true;
  if (changed || now - began_us >= 1000) {
    *instant = 0;
    return false;
  }
  return *at_once = ++*instant >= 3;
}

static void step_down(int below, const char* call, int err, bool at_once) {
  note_refusal(call, err, at_once);
  int level = g_futex_level.load();
  while (level >= below && !g_futex_level.compare_exchange_weak(level, below - 1)) {
  }
}

static struct timespec* abs_time(int64_t deadline_us, struct timespec* ts) {
  if (deadline_us < 0) return nullptr;
  *ts = {(time_t)(deadline_us / 1000000), (long)(deadline_us % 1000000) * 1000};
  return ts;
}

// One FUTEX_WAIT on word for value, until the deadline.
static long futex_wait_one(uint32_t* word, uint32_t value, bool local, int64_t deadline_us) {
  struct timespec ts;
  return syscall(SYS_futex, word, FUTEX_WAIT_BITSET | (local ? FUTEX_PRIVATE_FLAG : 0), value,
                 abs_time(deadline_us, &ts), nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Several words without futex_waitv: sleeps on the change word, read
// before the words are compared so that no change after the comparison is
// missed; a word another process may change is looked at again at
// growing steps. Without FUTEX_WAIT, only those looks. Always -1 with
// EINTR (look at the objects again) or 0 (a word changed).
static long sleep_on_changes(const struct futex_waitv* words, uint32_t n, int64_t deadline_us, uint32_t* steps) {
  uint32_t seen = __atomic_load_n(&g_changes, __ATOMIC_SEQ_CST);
  if (words_changed(words, n)) return 0;
  bool all_local = true;
  for (uint32_t i = 0; i < n; i++) all_local = all_local && (words[i].flags & FUTEX_PRIVATE_FLAG);
  int64_t until = deadline_us;
  if (!all_local || g_futex_level.load() < k_futex_wait) {
    int64_t soon = plat_futex_now_us() + plat_backoff_us(steps);
    if (until < 0 || soon < until) until = soon;
  }
  errno = EINTR;
  if (g_futex_level.load() >= k_futex_wait) {
    struct futex_waitv change = {seen, (uint64_t)(uintptr_t)&g_changes, plat_futex_local, 0};
    g_change_sleepers++;
    int64_t began = plat_futex_now_us();
    long r = futex_wait_one(&g_changes, seen, true, until);
    int err = errno;
    g_change_sleepers--;
    bool at_once = false;
    errno = EINTR;
    if (!refused(r, err, &change, 1, until, began, &t_instant, &at_once)) return -1;
    step_down(k_futex_wait, "FUTEX_WAIT", err, at_once);
  }
  int64_t left_us = until - plat_futex_now_us();
  if (left_us > 0) poll(nullptr, 0, (int)((left_us + 999) / 1000));
  errno = EINTR;
  return -1;
}

long plat_futex_sleep(struct futex_waitv* words, uint32_t n, int64_t deadline_us, uint32_t* steps) {
  bool at_once = false;
  if (g_futex_level.load(std::memory_order_relaxed) >= k_futex_waitv) {
    struct timespec ts;
    int64_t began = plat_futex_now_us();
    long r = syscall(SYS_futex_waitv, words, n, 0, abs_time(deadline_us, &ts), CLOCK_MONOTONIC);
    int err = errno;
    if (!refused(r, err, words, n, deadline_us, began, &t_instant, &at_once)) {
      errno = err;
      return r;
    }
    step_down(k_futex_waitv, "futex_waitv", err, at_once);
  }
  if (n == 1 && g_futex_level.load(std::memory_order_relaxed) >= k_futex_wait) {
    int64_t began = plat_futex_now_us();
    long r = futex_wait_one((uint32_t*)(uintptr_t)words[0].uaddr, (uint32_t)words[0].val,
                            words[0].flags & FUTEX_PRIVATE_FLAG, deadline_us);
    int err = errno;
    if (!refused(r, err, words, n, deadline_us, began, &t_instant, &at_once)) {
      errno = err;
      return r;
    }
    step_down(k_futex_wait, "FUTEX_WAIT", err, at_once);
  }
  return sleep_on_changes(words, n, deadline_us, steps);
}

bool plat_wait_check(char* out, size_t size) {
  // Sleeps of 1 ms on words nothing changes: one over two words, one over one.
  uint32_t a = 0, b = 0, steps = 0;
  struct futex_waitv words[2] = {{0, (uint64_t)(uintptr_t)&a, plat_futex_local, 0},
                                 {0, (uint64_t)(uintptr_t)&b, plat_futex_local, 0}};
  for (uint32_t n : {2u, 1u}) {
    for (int i = 0; i < 3; i++) {
      int64_t deadline = plat_futex_now_us() + 1000;
      while (plat_futex_sleep(words, n, deadline, &steps) < 0 && errno == EINTR && plat_futex_now_us() < deadline) {
      }
    }
  }
  std::lock_guard<std::mutex> guard(g_note_lock);
  if (size) snprintf(out, size, "%s", g_noted ? g_note : "");
  return !g_noted;
}

// Handles and waits. Every waitable object offers a file descriptor that
// becomes readable when its state may have changed (eventfd, pidfd), or a
// word that every change bumps (a futex; for named objects in a mapping
// that several processes share). A wait tests the objects, then sleeps until
// one of them changes: poll() over the fds, futex_waitv() over the words,
// and both at once through a short-lived thread that sleeps on the words
// while the waiting thread polls. It wakes at once, uses no CPU while it
// waits and holds no kernel object per waiter, so any number of processes
// and threads can wait at once; only a change of the objects waited on, or
// the end of a mutex's holder, wakes it (or, for a holder it cannot watch,
// a look now and then).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_sync.h"

static const uint32_t k_object_magic = 0x4F424A54;

struct plat_object {
  uint32_t magic;
  uint32_t id;
  const plat_object_ops* ops;
  int fd;
  const plat_wake_source* wake;
  void* data;
};

static bool object_valid(plat_handle h) { return h && h->magic == k_object_magic; }

plat_handle plat_object_new(const plat_object_ops* ops, int fd, const plat_wake_source* wake,
                            void* data) {
  static std::atomic<uint32_t> next_id{0x100};
  plat_object* o = new (std::nothrow) plat_object{k_object_magic, 0, ops, fd, wake, data};
  if (!o) return nullptr;
  o->id = next_id.fetch_add(4);
  return o;
}

plat_handle plat_object_new_eventfd(const plat_object_ops* ops, void* data, int* efd) {
  if ((*efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return nullptr;
  }
  plat_handle h = plat_object_new(ops, *efd, nullptr, data);
  if (!h) {
    close(*efd);
    *efd = -1;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

void* plat_object_data(plat_handle h, const plat_object_ops* ops) {
  return object_valid(h) && h->ops == ops ? h->data : nullptr;
}

uint32_t plat_handle_id(plat_handle h) { return object_valid(h) ? h->id : 0; }

bool plat_close(plat_handle h) {
  if (!object_valid(h)) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  if (h->ops->close) h->ops->close(h);
  h->magic = 0;
  delete h;
  return true;
}

void plat_wake_word(uint32_t* word) {
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds left before the deadline for poll(), rounded up so that a
// wait never ends before its time-out: -1 without limit.
static int remaining_ms(int64_t deadline_us) {
  if (deadline_us < 0) return -1;
  int64_t left = deadline_us - now_us();
  if (left <= 0) return 0;
  left = (left + 999) / 1000;
  return left > INT_MAX ? INT_MAX : (int)left;
}

void plat_sleep_ms(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == PLAT_INFINITE) {
    for (;;) pause();
  }
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// What one sleep of a wait watches, each entry tagged with the index of
// its object: fds to poll (the objects' own and pidfds of mutex holders in
// other processes) and wake words with the values read before the test.
struct sleep_set {
  struct pollfd fds[130];
  uint32_t fd_obj[130];
  nfds_t nfds;
  struct futex_waitv words[65];
  uint32_t word_obj[65];
  uint32_t nwords;
  int pidfds[64];
  uint32_t npidfds;
  uint64_t unwatched;  // objects (bits) held by a holder whose end no fd tells
};

static void sleep_add_fd(sleep_set* s, int fd, uint32_t obj) {
  s->fds[s->nfds] = {fd, POLLIN, 0};
  s->fd_obj[s->nfds++] = obj;
}

// A holder in another process is watched through a pidfd. One that has not
// recorded itself yet, or whose pidfd cannot be had (pidfd_open refused, no
// descriptor left, a pid of no process), leaves the object unwatched: the
// wait then looks at it again now and then (a holder that ended has freed
// it, its lock went with it).
static void sleep_add_holder(sleep_set* s, plat_handle h, uint32_t obj) {
  uint32_t pid = h->wake->holder(h);
  if (pid == 0 || pid == plat_current_process_id()) return;
  int pfd = pid == UINT32_MAX ? -1 : plat_pidfd_open((pid_t)pid);
  if (pfd < 0) {
    s->unwatched |= 1ull << obj;
    return;
  }
  s->pidfds[s->npidfds++] = pfd;
  sleep_add_fd(s, pfd, obj);
}

// Reads what the objects will be tested against; runs before the test, so
// that no change made after it can be missed.
static void sleep_prepare(sleep_set* s, uint32_t count, const plat_handle* handles) {
  s->nfds = 0;
  s->nwords = 0;
  s->npidfds = 0;
  s->unwatched = 0;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    if (o->fd >= 0) sleep_add_fd(s, o->fd, i);
    if (!o->wake) continue;
    uint32_t* word = o->wake->word;
    s->words[s->nwords] = {__atomic_load_n(word, __ATOMIC_SEQ_CST), (uint64_t)(uintptr_t)word, FUTEX_32, 0};
    s->word_obj[s->nwords++] = i;
    if (o->wake->holder) sleep_add_holder(s, handles[i], i);
  }
}

static void sleep_release(sleep_set* s) {
  for (uint32_t i = 0; i < s->npidfds; i++) close(s->pidfds[i]);
  s->npidfds = 0;
}

// Keeps only the entries of object obj (the pidfds stay for release).
static void sleep_keep(sleep_set* s, uint32_t obj) {
  nfds_t nf = 0;
  for (nfds_t i = 0; i < s->nfds; i++)
    if (s->fd_obj[i] == obj) s->fds[nf++] = s->fds[i];
  s->nfds = nf;
  uint32_t nw = 0;
  for (uint32_t i = 0; i < s->nwords; i++)
    if (s->word_obj[i] == obj) s->words[nw++] = s->words[i];
  s->nwords = nw;
  s->unwatched &= 1ull << obj;
}

// Which futex sleeps the kernel grants: futex_waitv (5.16), else
// FUTEX_WAIT on one word, else none. A call refused in any way (an older
// kernel: ENOSYS; a seccomp filter: EPERM or whatever it answers) moves the
// process down for good; without either a wait looks at its words every
// few milliseconds, so that it still sleeps rather than fails or spins.
enum { k_futex_look = 0, k_futex_wait = 1, k_futex_waitv = 2 };
static std::atomic<int> g_futex_level{k_futex_waitv};

// True when r is a refusal rather than an end of the sleep.
static bool futex_refused(long r) {
  if (r >= 0 || errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR) return false;
  return true;
}

static void futex_step_down(int below) {
  int level = g_futex_level.load();
  while (level >= below && !g_futex_level.compare_exchange_weak(level, below - 1)) {
  }
}

// Looks at the words, and sleeps a few milliseconds when none changed
// (EINTR: look again).
static long futex_look(struct futex_waitv* words, uint32_t n, int64_t deadline_us) {
  for (uint32_t i = 0; i < n; i++)
    if (__atomic_load_n((uint32_t*)(uintptr_t)words[i].uaddr, __ATOMIC_SEQ_CST) != (uint32_t)words[i].val) return 0;
  int left = remaining_ms(deadline_us);
  if (left == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  poll(nullptr, 0, left < 0 || left > 5 ? 5 : left);
  errno = EINTR;
  return -1;
}

static long futex_waitv_until(struct futex_waitv* words, uint32_t n, int64_t deadline_us) {
  struct timespec ts, *tp = nullptr;
  if (deadline_us >= 0) {
    ts = {(time_t)(deadline_us / 1000000), (long)(deadline_us % 1000000) * 1000};
    tp = &ts;
  }
  if (g_futex_level.load(std::memory_order_relaxed) >= k_futex_waitv) {
    long r = syscall(SYS_futex_waitv, words, n, 0, tp, CLOCK_MONOTONIC);
    if (!futex_refused(r)) return r;
    futex_step_down(k_futex_waitv);
  }
  if (n == 1 && g_futex_level.load(std::memory_order_relaxed) >= k_futex_wait) {
    long r = syscall(SYS_futex, (uint32_t*)(uintptr_t)words[0].uaddr,
                     FUTEX_WAIT_BITSET | (words[0].flags & FUTEX_PRIVATE_FLAG), (uint32_t)words[0].val, tp,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
    if (!futex_refused(r)) return r;
    futex_step_down(k_futex_wait);
  }
  return futex_look(words, n, deadline_us);
}

// A thread that sleeps on the words (and a word of its own that cancels
// it) and then makes an eventfd readable, for a waiter that polls fds.
struct word_bridge {
  struct futex_waitv words[66];
  uint32_t n;
  uint32_t cancel;
  int efd;
  pthread_t thread;
};

static void* bridge_main(void* arg) {
  word_bridge* b = (word_bridge*)arg;
  while (futex_waitv_until(b->words, b->n, -1) < 0 && errno == EINTR) {
  }
  uint64_t one = 1;
  if (write(b->efd, &one, sizeof one) != (ssize_t)sizeof one) {
    // An eventfd does not fill up at 1.
  }
  return nullptr;
}

static bool bridge_start(word_bridge* b, const sleep_set* s) {
  memcpy(b->words, s->words, s->nwords * sizeof s->words[0]);
  b->cancel = 0;
  b->words[s->nwords] = {0, (uint64_t)(uintptr_t)&b->cancel, FUTEX_32 | FUTEX_PRIVATE_FLAG, 0};
  b->n = s->nwords + 1;
  if ((b->efd = eventfd(0, EFD_CLOEXEC)) < 0) return false;
  if (pthread_create(&b->thread, nullptr, bridge_main, b) == 0) return true;
  close(b->efd);
  return false;
}

static void bridge_stop(word_bridge* b) {
  __atomic_store_n(&b->cancel, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, &b->cancel, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  pthread_join(b->thread, nullptr);
  close(b->efd);
}

// How long a wait sleeps before it looks again at an object whose holder
// it cannot watch: 1 ms at first (a holder about to record itself), then
// twice as long each time up to 100 ms, so that it never spins.
static int64_t recheck_us(uint32_t* rechecks) {
  int64_t ms = *rechecks >= 7 ? 100 : 1 << *rechecks;
  if (*rechecks < 7) ++*rechecks;
  return ms * 1000;
}

// Sleeps until something in the set changes or the deadline passes (or
// earlier, which the caller's loop absorbs); false when the sleep failed.
static bool sleep_on(sleep_set* s, int64_t deadline, uint32_t* rechecks) {
  if (s->unwatched) {
    int64_t soon = now_us() + recheck_us(rechecks);
    if (deadline < 0 || soon < deadline) deadline = soon;
  }
  int left = remaining_ms(deadline);
  if (s->nwords == 0) return poll(s->fds, s->nfds, left) >= 0 || errno == EINTR;
  if (s->nfds == 0) {
    if (futex_waitv_until(s->words, s->nwords, deadline) >= 0) return true;
    return errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR;
  }
  word_bridge b;
  bool bridged = bridge_start(&b, s);
  if (bridged) sleep_add_fd(s, b.efd, UINT32_MAX);
  else if (left < 0 || left > 10) left = 10;  // no thread to spare: look again soon
  int r = poll(s->fds, s->nfds, left);
  int saved = errno;
  if (bridged) {
    s->nfds--;
    bridge_stop(&b);
  }
  return r >= 0 || saved == EINTR;
}

static void watch_all(uint32_t count, const plat_handle* handles, bool on) {
  for (uint32_t i = 0; i < count; i++)
    if (handles[i]->ops->watch) handles[i]->ops->watch(handles[i], on);
}

// Which objects may be signalled: all but those that only an fd wakes
// (no wake word, no watch operation) and whose fd is not readable, told by
// one poll() for all of them, so that testing many idle ones costs one
// system call instead of theirs.
static void may_be_signalled(uint32_t count, const plat_handle* handles, bool* may) {
  struct pollfd fds[64];
  uint32_t at[64], n = 0;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    may[i] = count == 1 || o->fd < 0 || o->wake || o->ops->watch;
    if (may[i]) continue;
    fds[n] = {o->fd, POLLIN, 0};
    at[n++] = i;
  }
  if (n > 0 && poll(fds, n, 0) < 0) {
    for (uint32_t k = 0; k < n; k++) may[at[k]] = true;
    return;
  }
  for (uint32_t k = 0; k < n; k++) may[at[k]] = fds[k].revents != 0;
}

// The set counts of the objects that keep one (manual-reset events), read
// as a wait begins.
static void read_sets(uint32_t count, const plat_handle* handles, uint32_t* sets) {
  for (uint32_t i = 0; i < count; i++) {
    const plat_wake_source* w = handles[i]->wake;
    sets[i] = w && w->sets ? w->sets(handles[i]) : 0;
  }
}

// Set since the wait began, though maybe reset again: a set releases every
// thread waiting at that moment.
static bool set_since(plat_handle h, uint32_t sets) {
  const plat_wake_source* w = h->wake;
  return w && w->sets && w->sets(h) != sets;
}

// Tests the objects in index order: the first result that is not a
// time-out, offset by its index.
static uint32_t try_any(uint32_t count, const plat_handle* handles, const uint32_t* sets) {
  bool may[64];
  may_be_signalled(count, handles, may);
  for (uint32_t i = 0; i < count; i++) {
    if (!may[i]) continue;
    if (set_since(handles[i], sets[i])) return PLAT_WAIT_OBJECT_0 + i;
    uint32_t r = handles[i]->ops->try_wait(handles[i]);
    if (r != PLAT_WAIT_TIMEOUT) return r == PLAT_WAIT_FAILED ? r : r + i;
  }
  return PLAT_WAIT_TIMEOUT;
}

static void untake_first(const plat_handle* handles, uint32_t n) {
  while (n-- > 0)
    if (handles[n]->ops->untake) handles[n]->ops->untake(handles[n]);
}

// Takes every object or none, in index order; when one is not free, gives
// back exactly what it took and tells which one blocked (*blocked).
static uint32_t try_all(uint32_t count, const plat_handle* handles, uint32_t* blocked) {
  uint32_t abandoned = UINT32_MAX;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t r = handles[i]->ops->try_wait(handles[i]);
    if (r == PLAT_WAIT_ABANDONED_0 && abandoned == UINT32_MAX) abandoned = i;
    if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) continue;
    untake_first(handles, i);
    *blocked = i;
    return r;
  }
  return abandoned == UINT32_MAX ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_ABANDONED_0 + abandoned;
}

// wait-any: the lowest signalled index. wait-all: all objects or none;
// while one is not free it sleeps on that one alone and holds nothing, so
// no order in which other threads or processes take them can deadlock it,
// and a wait that times out leaves every object as it found it.
static uint32_t wait_objects(uint32_t count, const plat_handle* handles, bool all, int64_t deadline) {
  uint32_t sets[64], blocked = 0, rechecks = 0;
  read_sets(count, handles, sets);
  uint32_t result = all ? try_all(count, handles, &blocked) : try_any(count, handles, sets);
  if (result != PLAT_WAIT_TIMEOUT || deadline == 0) return result;
  watch_all(count, handles, true);
  sleep_set s;
  for (;;) {
    sleep_prepare(&s, count, handles);
    result = all ? try_all(count, handles, &blocked) : try_any(count, handles, sets);
    if (result != PLAT_WAIT_TIMEOUT || remaining_ms(deadline) == 0) break;
    if (all) sleep_keep(&s, blocked);
    if (!sleep_on(&s, deadline, &rechecks)) {
      plat_set_last_error(plat_error_from_errno(errno));
      result = PLAT_WAIT_FAILED;
      break;
    }
    sleep_release(&s);
  }
  sleep_release(&s);
  watch_all(count, handles, false);
  return result;
}

uint32_t plat_wait_multiple(uint32_t count, const plat_handle* handles, bool wait_all_flag,
                            uint32_t ms) {
  if (count == 0 || count > 64 || !handles) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return PLAT_WAIT_FAILED;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!object_valid(handles[i])) {
      plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
      return PLAT_WAIT_FAILED;
    }
  }
  int64_t deadline = ms == PLAT_INFINITE ? -1 : ms == 0 ? 0 : now_us() + (int64_t)ms * 1000;
  return wait_objects(count, handles, wait_all_flag, deadline);
}

uint32_t plat_wait(plat_handle h, uint32_t ms) { return plat_wait_multiple(1, &h, false, ms); }

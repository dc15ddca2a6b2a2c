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
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/plat_futex.h"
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

static int64_t now_us() { return plat_futex_now_us(); }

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
  int look_ms;         // the soonest an object asks to be tested again though its fd tells nothing; -1: none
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
  s->look_ms = -1;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    int look = plat_proc_look_ms(handles[i]);
    if (look >= 0 && (s->look_ms < 0 || look < s->look_ms)) s->look_ms = look;
    if (o->fd >= 0) sleep_add_fd(s, o->fd, i);
    if (!o->wake) continue;
    uint32_t* word = o->wake->word;
    s->words[s->nwords] = {__atomic_load_n(word, __ATOMIC_SEQ_CST), (uint64_t)(uintptr_t)word,
                           o->wake->local ? (uint32_t)plat_futex_local : (uint32_t)plat_futex_shared, 0};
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
  uint32_t steps = 0;
  while (plat_futex_sleep(b->words, b->n, -1, &steps) < 0 && errno == EINTR) {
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
  b->words[s->nwords] = {0, (uint64_t)(uintptr_t)&b->cancel, plat_futex_local, 0};
  b->n = s->nwords + 1;
  if ((b->efd = eventfd(0, EFD_CLOEXEC)) < 0) return false;
  if (pthread_create(&b->thread, nullptr, bridge_main, b) == 0) return true;
  close(b->efd);
  return false;
}

static void bridge_stop(word_bridge* b) {
  plat_wake_local_word(&b->cancel);
  pthread_join(b->thread, nullptr);
  close(b->efd);
}

// Sleeps until something in the set changes or the deadline passes (or
// earlier, which the caller's loop absorbs); false when the sleep failed.
static bool sleep_on(sleep_set* s, int64_t deadline, uint32_t* rechecks, uint32_t* looks) {
  if (s->unwatched) {
    // A holder it cannot watch: look again at growing steps.
    int64_t soon = now_us() + plat_backoff_us(rechecks);
    if (deadline < 0 || soon < deadline) deadline = soon;
  }
  if (s->look_ms >= 0) {
    // An object whose fd does not tell all (a process without a pidfd).
    int64_t soon = now_us() + (int64_t)s->look_ms * 1000;
    if (deadline < 0 || soon < deadline) deadline = soon;
  }
  int left = remaining_ms(deadline);
  if (s->nwords == 0) return poll(s->fds, s->nfds, left) >= 0 || errno == EINTR;
  if (s->nfds == 0) {
    if (plat_futex_sleep(s->words, s->nwords, deadline, looks) >= 0) return true;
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
// (no wake word, no watch operation, no process whose fd does not tell
// all) and whose fd is not readable, told by one poll() for all of them,
// so that testing many idle ones costs one system call instead of theirs.
static void may_be_signalled(uint32_t count, const plat_handle* handles, bool* may) {
  struct pollfd fds[64];
  uint32_t at[64], n = 0;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    may[i] = count == 1 || o->fd < 0 || o->wake || o->ops->watch || plat_proc_look_ms(handles[i]) >= 0;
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
  uint32_t sets[64], blocked = 0, rechecks = 0, looks = 0;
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
    if (!sleep_on(&s, deadline, &rechecks, &looks)) {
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

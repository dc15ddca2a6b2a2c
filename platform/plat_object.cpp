// Handles and waits. Every waitable object offers a file descriptor that
// becomes readable when its state may have changed, or a file whose changes
// inotify reports (named objects shared between processes). A wait tests
// the objects, then sleeps in poll() until one of them changes: it wakes at
// once and uses no CPU while it waits. Each thread keeps one inotify
// instance for all its waits (closing one costs the kernel milliseconds)
// and watches only the files of its current wait.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/plat_sync.h"

static const uint32_t k_object_magic = 0x4F424A54;
static const uint32_t k_watch_mask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF;

struct plat_object {
  uint32_t magic;
  uint32_t id;
  const plat_object_ops* ops;
  int fd;
  char* watch_path;
  void* data;
};

static bool object_valid(plat_handle h) { return h && h->magic == k_object_magic; }

plat_handle plat_object_new(const plat_object_ops* ops, int fd, const char* watch_path,
                            void* data) {
  static std::atomic<uint32_t> next_id{0x100};
  plat_object* o = new (std::nothrow) plat_object{k_object_magic, 0, ops, fd, nullptr, data};
  if (!o) return nullptr;
  if (watch_path && !(o->watch_path = strdup(watch_path))) {
    delete o;
    return nullptr;
  }
  o->id = next_id.fetch_add(4);
  return o;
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
  free(h->watch_path);
  delete h;
  return true;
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

// The calling thread's inotify instance, made at its first wait on a named
// object and closed when the thread ends.
struct thread_inotify {
  int fd = -1;
  ~thread_inotify() {
    if (fd >= 0) close(fd);
  }
};
static thread_local thread_inotify t_inotify;

static int thread_inotify_fd() {
  if (t_inotify.fd < 0) t_inotify.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return t_inotify.fd;
}

static void inotify_drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

struct wait_set {
  struct pollfd fds[65];
  nfds_t nfds;
  int inotify_fd;
  int watches[64];
  uint32_t nwatches;
  uint32_t count;
  const plat_handle* handles;
};

static void wait_set_free(wait_set* ws) {
  for (uint32_t i = 0; i < ws->nwatches; i++) inotify_rm_watch(ws->inotify_fd, ws->watches[i]);
  for (uint32_t i = 0; i < ws->count; i++)
    if (ws->handles[i]->ops->watch) ws->handles[i]->ops->watch(ws->handles[i], false);
}

// Sets up the descriptors to poll before the next test, so that no change
// made after that test can be missed.
static bool wait_set_init(wait_set* ws, uint32_t count, const plat_handle* handles) {
  *ws = {};
  ws->inotify_fd = -1;
  ws->handles = handles;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    if (o->ops->watch) o->ops->watch(handles[i], true);
    ws->count = i + 1;
    if (o->fd >= 0) ws->fds[ws->nfds++] = {o->fd, POLLIN, 0};
    if (!o->watch_path) continue;
    if (ws->inotify_fd < 0) {
      if ((ws->inotify_fd = thread_inotify_fd()) < 0) return false;
      ws->fds[ws->nfds++] = {ws->inotify_fd, POLLIN, 0};
    }
    int wd = inotify_add_watch(ws->inotify_fd, o->watch_path, k_watch_mask);
    if (wd < 0) return false;
    ws->watches[ws->nwatches++] = wd;
  }
  return true;
}

// Tests the objects in index order: the first result that is not a
// time-out, offset by its index.
static uint32_t try_any(uint32_t count, const plat_handle* handles) {
  for (uint32_t i = 0; i < count; i++) {
    uint32_t r = handles[i]->ops->try_wait(handles[i]);
    if (r != PLAT_WAIT_TIMEOUT) return r == PLAT_WAIT_FAILED ? r : r + i;
  }
  return PLAT_WAIT_TIMEOUT;
}

static uint32_t wait_any(uint32_t count, const plat_handle* handles, int64_t deadline) {
  uint32_t result = try_any(count, handles);
  if (result != PLAT_WAIT_TIMEOUT || deadline == 0) return result;
  wait_set ws;
  if (!wait_set_init(&ws, count, handles)) {
    plat_set_last_error(plat_error_from_errno(errno));
    wait_set_free(&ws);
    return PLAT_WAIT_FAILED;
  }
  for (;;) {
    if (ws.inotify_fd >= 0) inotify_drain(ws.inotify_fd);  // also what earlier waits left
    if ((result = try_any(count, handles)) != PLAT_WAIT_TIMEOUT) break;
    int left = remaining_ms(deadline);
    if (left == 0) break;
    if (poll(ws.fds, ws.nfds, left) < 0 && errno != EINTR) {
      plat_set_last_error(plat_error_from_errno(errno));
      result = PLAT_WAIT_FAILED;
      break;
    }
  }
  wait_set_free(&ws);
  return result;
}

static void untake_first(const plat_handle* handles, uint32_t n) {
  while (n-- > 0)
    if (handles[n]->ops->untake) handles[n]->ops->untake(handles[n]);
}

// Takes every object or none: tests them in index order without blocking;
// when one is not free, gives back what it took and sleeps until that one
// is free, then tries again. So it never holds one object while it sleeps
// on another, and no order in which other threads or processes take them
// can deadlock it. Meant for mutexes (the process lock and the machine
// lock); an abandoned one is reported once all are taken.
static uint32_t wait_all(uint32_t count, const plat_handle* handles, int64_t deadline) {
  uint32_t abandoned = UINT32_MAX;
  for (;;) {
    uint32_t i = 0, r = PLAT_WAIT_OBJECT_0;
    for (; i < count; i++) {
      r = handles[i]->ops->try_wait(handles[i]);
      if (r == PLAT_WAIT_ABANDONED_0 && abandoned == UINT32_MAX) abandoned = i;
      if (r != PLAT_WAIT_OBJECT_0 && r != PLAT_WAIT_ABANDONED_0) break;
    }
    if (i == count) return abandoned == UINT32_MAX ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_ABANDONED_0 + abandoned;
    untake_first(handles, i);
    if (r == PLAT_WAIT_FAILED) return r;
    if (remaining_ms(deadline) == 0) return PLAT_WAIT_TIMEOUT;
    r = wait_any(1, &handles[i], deadline);
    if (r == PLAT_WAIT_ABANDONED_0 && abandoned == UINT32_MAX) abandoned = i;
    if (r != PLAT_WAIT_OBJECT_0 && r != PLAT_WAIT_ABANDONED_0) return r;
    untake_first(&handles[i], 1);
  }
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
  return wait_all_flag ? wait_all(count, handles, deadline) : wait_any(count, handles, deadline);
}

uint32_t plat_wait(plat_handle h, uint32_t ms) { return plat_wait_multiple(1, &h, false, ms); }

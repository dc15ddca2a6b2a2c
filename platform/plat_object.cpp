// Handles and waits. Every waitable object offers a file descriptor that
// becomes readable when its state may have changed, or a file whose changes
// inotify reports (named objects shared between processes). A wait tests
// the objects, then sleeps in poll() until one of them changes: it wakes at
// once and uses no CPU while it waits.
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

static int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before the deadline for poll(): -1 without limit.
static int remaining_ms(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - now_ms();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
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

struct wait_set {
  struct pollfd fds[65];
  nfds_t nfds;
  int inotify_fd;
};

// Sets up the descriptors to poll before the first test, so that no change
// made after a test can be missed.
static bool wait_set_init(wait_set* ws, uint32_t count, const plat_handle* handles) {
  ws->nfds = 0;
  ws->inotify_fd = -1;
  for (uint32_t i = 0; i < count; i++) {
    const plat_object* o = handles[i];
    if (o->fd >= 0) ws->fds[ws->nfds++] = {o->fd, POLLIN, 0};
    if (!o->watch_path) continue;
    if (ws->inotify_fd < 0) {
      ws->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (ws->inotify_fd < 0) return false;
      ws->fds[ws->nfds++] = {ws->inotify_fd, POLLIN, 0};
    }
    if (inotify_add_watch(ws->inotify_fd, o->watch_path, k_watch_mask) < 0) return false;
  }
  return true;
}

static void wait_set_drain(wait_set* ws) {
  if (ws->inotify_fd < 0) return;
  char buf[4096];
  while (read(ws->inotify_fd, buf, sizeof buf) > 0) {
  }
}

static void wait_set_free(wait_set* ws) {
  if (ws->inotify_fd >= 0) close(ws->inotify_fd);
}

static uint32_t wait_any(uint32_t count, const plat_handle* handles, int64_t deadline) {
  wait_set ws;
  uint32_t result = PLAT_WAIT_FAILED;
  if (!wait_set_init(&ws, count, handles)) {
    plat_set_last_error(plat_error_from_errno(errno));
    wait_set_free(&ws);
    return result;
  }
  for (;;) {
    wait_set_drain(&ws);
    uint32_t i = 0, r = PLAT_WAIT_TIMEOUT;
    for (; i < count && r == PLAT_WAIT_TIMEOUT; i++) r = handles[i]->ops->try_wait(handles[i]);
    if (r != PLAT_WAIT_TIMEOUT) {
      result = r == PLAT_WAIT_FAILED ? r : r + i - 1;
      break;
    }
    int left = remaining_ms(deadline);
    if (left == 0) {
      result = PLAT_WAIT_TIMEOUT;
      break;
    }
    if (poll(ws.fds, ws.nfds, left) < 0 && errno != EINTR) {
      plat_set_last_error(plat_error_from_errno(errno));
      break;
    }
  }
  wait_set_free(&ws);
  return result;
}

// Takes the objects one after the other in index order; on a time-out or
// failure gives back what was taken. Meant for mutexes, which are always
// taken in the same order, so that no two waiters deadlock.
static uint32_t wait_all(uint32_t count, const plat_handle* handles, int64_t deadline) {
  uint32_t result = PLAT_WAIT_OBJECT_0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t r = wait_any(1, &handles[i], deadline);
    if (r == PLAT_WAIT_ABANDONED_0 && result == PLAT_WAIT_OBJECT_0)
      result = PLAT_WAIT_ABANDONED_0 + i;
    if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) continue;
    while (i-- > 0)
      if (handles[i]->ops->untake) handles[i]->ops->untake(handles[i]);
    return r;
  }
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
  int64_t deadline = ms == PLAT_INFINITE ? -1 : now_ms() + ms;
  return wait_all_flag ? wait_all(count, handles, deadline) : wait_any(count, handles, deadline);
}

uint32_t plat_wait(plat_handle h, uint32_t ms) { return plat_wait_multiple(1, &h, false, ms); }

// Events. An unnamed event is an eventfd that holds 1 while the event is
// signalled. A named event is a file under objects/: byte 0 is its state
// ('1' signalled), byte 1 its kind ('M' manual reset, 'A' automatic); a set
// or reset rewrites byte 0, which wakes every waiter's inotify watch.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/plat_named.h"
#include "platform/plat_sync.h"

struct local_event {
  std::mutex lock;
  int efd;
  bool manual;
  bool set;
};

struct named_event {
  int fd;
  bool manual;
  char path[4096];
};

// ---- unnamed events ----

static void local_event_signal(local_event* ev, bool on) {
  uint64_t v = 1;
  if (on && !ev->set && write(ev->efd, &v, sizeof v) == (ssize_t)sizeof v) ev->set = true;
  if (!on && ev->set && read(ev->efd, &v, sizeof v) == (ssize_t)sizeof v) ev->set = false;
}

static uint32_t local_event_try(plat_handle h);
static void local_event_close(plat_handle h);
static const plat_object_ops k_local_event_ops = {"event", local_event_try, nullptr,
                                                  local_event_close, nullptr};

static uint32_t local_event_try(plat_handle h) {
  local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops);
  std::lock_guard<std::mutex> guard(ev->lock);
  if (!ev->set) return PLAT_WAIT_TIMEOUT;
  if (!ev->manual) local_event_signal(ev, false);
  return PLAT_WAIT_OBJECT_0;
}

static void local_event_close(plat_handle h) {
  local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops);
  close(ev->efd);
  delete ev;
}

static plat_handle local_event_create(bool manual_reset, bool initially_set) {
  local_event* ev = new (std::nothrow) local_event();
  if (!ev || (ev->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    plat_set_last_error(ev ? plat_error_from_errno(errno) : PLAT_ERROR_NOT_ENOUGH_MEMORY);
    delete ev;
    return nullptr;
  }
  ev->manual = manual_reset;
  if (initially_set) local_event_signal(ev, true);
  plat_handle h = plat_object_new(&k_local_event_ops, ev->efd, nullptr, ev);
  if (!h) {
    close(ev->efd);
    delete ev;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

// ---- named events ----

static uint32_t named_event_try(plat_handle h);
static void named_event_close(plat_handle h);
static const plat_object_ops k_named_event_ops = {"event", named_event_try, nullptr,
                                                  named_event_close, nullptr};

static bool named_event_write(const named_event* ev, char state) {
  return pwrite(ev->fd, &state, 1, 0) == 1;
}

static uint32_t named_event_try(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  char state = '0';
  if (ev->manual) return pread(ev->fd, &state, 1, 0) == 1 && state == '1' ? (uint32_t)PLAT_WAIT_OBJECT_0 : (uint32_t)PLAT_WAIT_TIMEOUT;
  // Automatic reset: test and clear as one step among all processes.
  plat_named_lock_byte(ev->fd, 0);
  bool taken = pread(ev->fd, &state, 1, 0) == 1 && state == '1' && named_event_write(ev, '0');
  plat_named_unlock_byte(ev->fd, 0);
  return taken ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_TIMEOUT;
}

static void named_event_close(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  plat_named_close(ev->fd, ev->path);
  delete ev;
}

struct named_event_init {
  bool manual;
  bool set;
};

static void named_event_fresh(int fd, void* arg) {
  const named_event_init* in = (const named_event_init*)arg;
  char bytes[2] = {in->set ? '1' : '0', in->manual ? 'M' : 'A'};
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes, 2, 0) != 2) {
    // Left short: the kind then reads as manual and the state as unset.
  }
}

static plat_handle named_event_open(const char* name, bool create, bool manual, bool set,
                                    bool* existed) {
  named_event* ev = new (std::nothrow) named_event();
  if (!ev) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uint32_t err = plat_named_path(name, ".event", ev->path, sizeof ev->path);
  named_event_init init = {manual, set};
  bool was = false;
  if (!err) ev->fd = plat_named_open(ev->path, create, named_event_fresh, &init, &was, &err);
  char kind = 'M';
  if (!err && pread(ev->fd, &kind, 1, 1) != 1) kind = 'M';
  ev->manual = kind != 'A';
  plat_handle h = err ? nullptr : plat_object_new(&k_named_event_ops, -1, ev->path, ev);
  if (!h) {
    if (!err) plat_named_close(ev->fd, ev->path);
    delete ev;
    plat_set_last_error(err ? err : PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (existed) *existed = was;
  plat_set_last_error(was ? (uint32_t)PLAT_ERROR_ALREADY_EXISTS : 0u);
  return h;
}

// ---- the interface ----

plat_handle plat_event_create(const char* name, bool manual_reset, bool initially_set,
                              bool* existed) {
  if (existed) *existed = false;
  if (!name || !*name) {
    plat_handle h = local_event_create(manual_reset, initially_set);
    if (h) plat_set_last_error(0);
    return h;
  }
  return named_event_open(name, true, manual_reset, initially_set, existed);
}

plat_handle plat_event_open(const char* name) {
  if (!name || !*name) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return named_event_open(name, false, true, false, nullptr);
}

static bool event_signal(plat_handle h, bool on) {
  if (local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops)) {
    std::lock_guard<std::mutex> guard(ev->lock);
    local_event_signal(ev, on);
    return true;
  }
  if (named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops)) {
    if (named_event_write(ev, on ? '1' : '0')) return true;
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
  return false;
}

bool plat_event_set(plat_handle event) { return event_signal(event, true); }

bool plat_event_reset(plat_handle event) { return event_signal(event, false); }

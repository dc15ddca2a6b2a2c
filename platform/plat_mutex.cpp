// Mutexes, owned by a thread and recursive for it.
//
// Unnamed: plain fields under a std::mutex, so taking and releasing a free
// mutex makes no system call. Waits that find it held count themselves as
// waiters and poll its eventfd; a release with waiters writes the eventfd,
// and the next taker reads it back, so the fd is readable only while the
// mutex is free and someone waits.
//
// Named: a file under objects/, owned through flock(LOCK_EX), which the
// kernel drops when the holder dies. Byte 0 is '1' while held: a new holder
// that finds '1' knows the last one died holding it (abandoned). A release
// rewrites byte 1 after unlocking, which wakes the waiters' inotify watches;
// a holder's death wakes them by closing its descriptor. All handles of one
// name in this process share one descriptor, since flock belongs to it.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/plat_named.h"
#include "platform/plat_sync.h"

static thread_local const char t_self = 0;
// The calling thread, as owner of a mutex.
static const void* self() { return &t_self; }

struct local_mutex {
  std::mutex lock;
  int efd;
  const void* owner;
  uint32_t count;
  uint32_t waiters;
  bool signalled;  // the eventfd holds a wake-up
};

struct named_mutex {
  named_mutex* next;
  uint32_t refs;
  int fd;
  const void* owner;
  uint32_t count;
  std::string acl;
  char path[4096];
};

// Named mutexes open in this process, and the lock over their fields.
static std::mutex g_named_lock;
static named_mutex* g_named;

// ---- unnamed ----

static uint32_t local_mutex_try(plat_handle h);
static void local_mutex_untake(plat_handle h);
static void local_mutex_close(plat_handle h);
static void local_mutex_watch(plat_handle h, bool on);
static const plat_object_ops k_local_mutex_ops = {"mutex", local_mutex_try, local_mutex_untake,
                                                  local_mutex_close, local_mutex_watch};

static uint32_t local_mutex_try(plat_handle h) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->owner == self()) {
    m->count++;
    return PLAT_WAIT_OBJECT_0;
  }
  if (m->owner) return PLAT_WAIT_TIMEOUT;
  uint64_t v;
  if (m->signalled && read(m->efd, &v, sizeof v) == (ssize_t)sizeof v) m->signalled = false;
  m->owner = self();
  m->count = 1;
  return PLAT_WAIT_OBJECT_0;
}

static bool local_mutex_release(local_mutex* m) {
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->owner != self()) return false;
  if (--m->count > 0) return true;
  m->owner = nullptr;
  uint64_t v = 1;
  if (m->waiters > 0 && !m->signalled)
    m->signalled = write(m->efd, &v, sizeof v) == (ssize_t)sizeof v;
  return true;
}

static void local_mutex_watch(plat_handle h, bool on) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  std::lock_guard<std::mutex> guard(m->lock);
  m->waiters += on ? 1 : -1;
}

static void local_mutex_untake(plat_handle h) {
  local_mutex_release((local_mutex*)plat_object_data(h, &k_local_mutex_ops));
}

static void local_mutex_close(plat_handle h) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  close(m->efd);
  delete m;
}

static plat_handle local_mutex_create() {
  local_mutex* m = new (std::nothrow) local_mutex();
  if (!m || (m->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    plat_set_last_error(m ? plat_error_from_errno(errno) : PLAT_ERROR_NOT_ENOUGH_MEMORY);
    delete m;
    return nullptr;
  }
  plat_handle h = plat_object_new(&k_local_mutex_ops, m->efd, nullptr, m);
  if (!h) {
    close(m->efd);
    delete m;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

// ---- named ----

static uint32_t named_mutex_try(plat_handle h);
static void named_mutex_untake(plat_handle h);
static void named_mutex_close(plat_handle h);
static const plat_object_ops k_named_mutex_ops = {"mutex", named_mutex_try, named_mutex_untake,
                                                  named_mutex_close, nullptr};

static uint32_t named_mutex_try(plat_handle h) {
  named_mutex* m = (named_mutex*)plat_object_data(h, &k_named_mutex_ops);
  std::lock_guard<std::mutex> guard(g_named_lock);
  if (m->owner == self()) {
    m->count++;
    return PLAT_WAIT_OBJECT_0;
  }
  if (m->owner) return PLAT_WAIT_TIMEOUT;
  if (flock(m->fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK || errno == EINTR ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
  char held = '0';
  bool abandoned = pread(m->fd, &held, 1, 0) == 1 && held == '1';
  if (pwrite(m->fd, "1", 1, 0) != 1) {
    flock(m->fd, LOCK_UN);
    plat_set_last_error(plat_error_from_errno(errno));
    return PLAT_WAIT_FAILED;
  }
  m->owner = self();
  m->count = 1;
  return abandoned ? PLAT_WAIT_ABANDONED_0 : PLAT_WAIT_OBJECT_0;
}

static bool named_mutex_release(named_mutex* m) {
  std::lock_guard<std::mutex> guard(g_named_lock);
  if (m->owner != self()) return false;
  if (--m->count > 0) return true;
  m->owner = nullptr;
  bool ok = pwrite(m->fd, "0", 1, 0) == 1;
  ok = flock(m->fd, LOCK_UN) == 0 && ok;
  // The wake-up for waiters; written after the unlock so that a waiter that
  // wakes finds the lock free.
  return pwrite(m->fd, "w", 1, 1) == 1 && ok;
}

static void named_mutex_untake(plat_handle h) {
  named_mutex_release((named_mutex*)plat_object_data(h, &k_named_mutex_ops));
}

// Drops one reference to the record; the last closes the object file.
static void named_mutex_drop(named_mutex* m) {
  std::lock_guard<std::mutex> guard(g_named_lock);
  if (--m->refs > 0) return;
  for (named_mutex** p = &g_named; *p; p = &(*p)->next) {
    if (*p == m) {
      *p = m->next;
      break;
    }
  }
  plat_named_close(m->fd, m->path);  // closing drops a flock still held
  delete m;
}

static void named_mutex_close(plat_handle h) {
  named_mutex_drop((named_mutex*)plat_object_data(h, &k_named_mutex_ops));
}

static void named_mutex_fresh(int fd, void* arg) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, "0w", 2, 0) != 2) {
    // A short file reads as not held.
  }
}

// The process's record of a name, opened (and the object made) when new.
// Keyed by the object file, so that a process that changes its system root
// (tests do) gets the mutex of the machine it now belongs to.
static named_mutex* named_mutex_get(const char* name, bool* existed, uint32_t* err) {
  char path[sizeof(named_mutex::path)];
  if ((*err = plat_named_path(name, ".mutex", path, sizeof path)) != 0) return nullptr;
  for (named_mutex* m = g_named; m; m = m->next) {
    if (strcmp(m->path, path) == 0) {
      m->refs++;
      *existed = true;
      return m;
    }
  }
  named_mutex* m = new (std::nothrow) named_mutex();
  if (!m) {
    *err = PLAT_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  memcpy(m->path, path, sizeof path);
  m->fd = plat_named_open(m->path, true, named_mutex_fresh, nullptr, existed, err);
  if (*err) {
    delete m;
    return nullptr;
  }
  m->refs = 1;
  m->next = g_named;
  g_named = m;
  return m;
}

static plat_handle named_mutex_create(const char* name, const plat_security_descriptor* sd,
                                      bool* existed) {
  std::unique_lock<std::mutex> guard(g_named_lock);
  uint32_t err = 0;
  bool was = false;
  named_mutex* m = named_mutex_get(name, &was, &err);
  if (!m) {
    plat_set_last_error(err);
    return nullptr;
  }
  if (!was && sd && sd->dacl_present && sd->dacl) {
    char text[1024];
    plat_acl_format(sd->dacl, text, sizeof text);
    m->acl = text;
  }
  guard.unlock();
  plat_handle h = plat_object_new(&k_named_mutex_ops, -1, m->path, m);
  if (!h) {
    named_mutex_drop(m);
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (existed) *existed = was;
  plat_set_last_error(was ? (uint32_t)PLAT_ERROR_ALREADY_EXISTS : 0u);
  return h;
}

// ---- the interface ----

plat_handle plat_mutex_create(const char* name, const plat_security_descriptor* sd,
                              bool* existed) {
  if (existed) *existed = false;
  if (name && *name) return named_mutex_create(name, sd, existed);
  plat_handle h = local_mutex_create();
  if (h) plat_set_last_error(0);
  return h;
}

bool plat_mutex_release(plat_handle mutex) {
  bool ok;
  if (local_mutex* m = (local_mutex*)plat_object_data(mutex, &k_local_mutex_ops)) {
    ok = local_mutex_release(m);
  } else if (named_mutex* m = (named_mutex*)plat_object_data(mutex, &k_named_mutex_ops)) {
    ok = named_mutex_release(m);
  } else {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  if (!ok) plat_set_last_error(PLAT_ERROR_NOT_OWNER);
  return ok;
}

uint32_t plat_mutex_get_dacl_text(plat_handle mutex, char* out, size_t size) {
  if (!out || size == 0) return PLAT_ERROR_INVALID_PARAMETER;
  std::string acl;
  if (named_mutex* m = (named_mutex*)plat_object_data(mutex, &k_named_mutex_ops)) {
    std::lock_guard<std::mutex> guard(g_named_lock);
    acl = m->acl;
  } else if (!plat_object_data(mutex, &k_local_mutex_ops)) {
    return PLAT_ERROR_INVALID_HANDLE;
  }
  if (acl.size() >= size) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  memcpy(out, acl.c_str(), acl.size() + 1);
  return 0;
}

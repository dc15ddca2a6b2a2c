// Mutexes, owned by a thread and recursive for it. A thread is known by a
// number that no other thread of the process gets; when a thread ends
// holding mutexes, each is abandoned: freed, and the next taker gets
// PLAT_WAIT_ABANDONED_0.
//
// Unnamed: plain fields under a std::mutex, so taking and releasing a free
// mutex makes no system call. Waits that find it held count themselves as
// waiters and poll its eventfd; a release with waiters writes the eventfd,
// and the next taker reads it back, so the fd is readable only while the
// mutex is free and someone waits.
//
// Named: a file under objects/, owned through flock(LOCK_EX), which the
// kernel drops when the holder dies. Its page holds 1 while held and the
// holder's process id: a new holder that finds 1 knows the last one ended
// holding it (abandoned). A release bumps the page's wake word; waiters in
// other processes also watch the holder's process, whose death frees it
// without a release. All handles of one name in this process share one
// descriptor, since flock belongs to it.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "platform/plat_named.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"

struct local_mutex {
  local_mutex* next;
  std::mutex lock;
  int efd;
  uint64_t owner;
  uint32_t count;
  uint32_t waiters;
  bool signalled;       // the eventfd holds a wake-up
  bool abandoned;       // freed by the end of its owner, not yet taken
  bool took_abandoned;  // the take that made the owner's count 1 found it abandoned
};

struct named_mutex {
  named_mutex* next;
  uint32_t refs;
  int fd;
  plat_named_page* page;
  plat_wake_source wake;
  uint64_t owner;
  uint32_t count;
  bool took_abandoned;
  std::string acl;
  char path[4096];
};

// Every mutex of this process, for the end of a thread: unnamed ones under
// g_local_lock (then each one's own lock), named ones under g_named_lock,
// which also guards their fields.
static std::mutex g_local_lock;
static local_mutex* g_local;
static std::mutex g_named_lock;
static named_mutex* g_named;

static void abandon_held(uint64_t owner);

// The calling thread as owner; its end abandons what it still holds.
struct thread_owner {
  uint64_t id = 0;
  ~thread_owner() {
    if (id) abandon_held(id);
  }
};
static thread_local thread_owner t_owner;

// A forked child's thread is another thread: it owns nothing its parent
// holds, and its end abandons nothing of the parent's.
static void forget_owner() { t_owner.id = 0; }

static uint64_t self() {
  static std::atomic<uint64_t> next_id{1};
  static const int registered = pthread_atfork(nullptr, nullptr, forget_owner);
  (void)registered;
  if (!t_owner.id) t_owner.id = next_id.fetch_add(1);
  return t_owner.id;
}

// ---- unnamed ----

static uint32_t local_mutex_try(plat_handle h);
static void local_mutex_untake(plat_handle h);
static void local_mutex_close(plat_handle h);
static void local_mutex_watch(plat_handle h, bool on);
static const plat_object_ops k_local_mutex_ops = {"mutex", local_mutex_try, local_mutex_untake,
                                                  local_mutex_close, local_mutex_watch};

static uint32_t local_mutex_try(plat_handle h) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  uint64_t me = self();
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->owner == me) {
    m->count++;
    return PLAT_WAIT_OBJECT_0;
  }
  if (m->owner) return PLAT_WAIT_TIMEOUT;
  uint64_t v;
  if (m->signalled && read(m->efd, &v, sizeof v) == (ssize_t)sizeof v) m->signalled = false;
  m->owner = me;
  m->count = 1;
  m->took_abandoned = m->abandoned;
  m->abandoned = false;
  return m->took_abandoned ? PLAT_WAIT_ABANDONED_0 : PLAT_WAIT_OBJECT_0;
}

// Frees the mutex (m->lock held) and wakes a waiter.
static void local_mutex_free(local_mutex* m, bool abandoned) {
  m->owner = 0;
  m->count = 0;
  m->abandoned = abandoned;
  uint64_t v = 1;
  if (m->waiters > 0 && !m->signalled)
    m->signalled = write(m->efd, &v, sizeof v) == (ssize_t)sizeof v;
}

// untake: give back the take just made, abandoned mark included.
static bool local_mutex_release(local_mutex* m, bool untake) {
  uint64_t me = self();
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->owner != me) return false;
  if (--m->count == 0) local_mutex_free(m, untake && m->took_abandoned);
  return true;
}

static void local_mutex_watch(plat_handle h, bool on) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  std::lock_guard<std::mutex> guard(m->lock);
  m->waiters += on ? 1 : -1;
}

static void local_mutex_untake(plat_handle h) {
  local_mutex_release((local_mutex*)plat_object_data(h, &k_local_mutex_ops), true);
}

static void local_mutex_close(plat_handle h) {
  local_mutex* m = (local_mutex*)plat_object_data(h, &k_local_mutex_ops);
  {
    std::lock_guard<std::mutex> guard(g_local_lock);
    for (local_mutex** p = &g_local; *p; p = &(*p)->next) {
      if (*p == m) {
        *p = m->next;
        break;
      }
    }
  }
  close(m->efd);
  delete m;
}

static plat_handle local_mutex_create() {
  local_mutex* m = new (std::nothrow) local_mutex();
  if (!m) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  plat_handle h = plat_object_new_eventfd(&k_local_mutex_ops, m, &m->efd);
  if (!h) {
    delete m;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_local_lock);
  m->next = g_local;
  g_local = m;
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
  uint64_t me = self();
  std::lock_guard<std::mutex> guard(g_named_lock);
  if (m->owner == me) {
    m->count++;
    return PLAT_WAIT_OBJECT_0;
  }
  if (m->owner) return PLAT_WAIT_TIMEOUT;
  if (flock(m->fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK || errno == EINTR ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
  bool abandoned = __atomic_load_n(&m->page->state, __ATOMIC_SEQ_CST) == 1;
  __atomic_store_n(&m->page->holder, plat_current_process_id(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&m->page->state, 1u, __ATOMIC_SEQ_CST);
  m->owner = me;
  m->count = 1;
  m->took_abandoned = abandoned;
  return abandoned ? PLAT_WAIT_ABANDONED_0 : PLAT_WAIT_OBJECT_0;
}

// Frees the mutex (g_named_lock held): the page keeps 1 when abandoned, so
// that the next holder, in any process, learns it; then waiters wake.
static bool named_mutex_free(named_mutex* m, bool abandoned) {
  m->owner = 0;
  m->count = 0;
  __atomic_store_n(&m->page->state, abandoned ? 1u : 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&m->page->holder, 0u, __ATOMIC_SEQ_CST);
  bool ok = flock(m->fd, LOCK_UN) == 0;
  plat_wake_word(&m->page->wake);
  return ok;
}

static bool named_mutex_release(named_mutex* m, bool untake) {
  uint64_t me = self();
  std::lock_guard<std::mutex> guard(g_named_lock);
  if (m->owner != me) return false;
  return --m->count > 0 || named_mutex_free(m, untake && m->took_abandoned);
}

static void named_mutex_untake(plat_handle h) {
  named_mutex_release((named_mutex*)plat_object_data(h, &k_named_mutex_ops), true);
}

// The process holding the mutex, for waiters elsewhere; UINT32_MAX while a
// holder may not have recorded itself yet.
static uint32_t named_mutex_holder(plat_handle h) {
  named_mutex* m = (named_mutex*)plat_object_data(h, &k_named_mutex_ops);
  uint32_t pid = __atomic_load_n(&m->page->holder, __ATOMIC_SEQ_CST);
  return pid ? pid : UINT32_MAX;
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
  plat_named_close(m->fd, m->page, m->path);  // closing drops a flock still held
  delete m;
}

static void named_mutex_close(plat_handle h) {
  named_mutex_drop((named_mutex*)plat_object_data(h, &k_named_mutex_ops));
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
  m->fd = plat_named_open(m->path, true, nullptr, nullptr, existed, &m->page, err);
  if (*err) {
    delete m;
    return nullptr;
  }
  m->wake = {&m->page->wake, named_mutex_holder, nullptr, false};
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
  plat_handle h = plat_object_new(&k_named_mutex_ops, -1, &m->wake, m);
  if (!h) {
    named_mutex_drop(m);
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (existed) *existed = was;
  plat_set_last_error(was ? (uint32_t)PLAT_ERROR_ALREADY_EXISTS : 0u);
  return h;
}

// ---- the end of a thread ----

static void abandon_held(uint64_t owner) {
  {
    std::lock_guard<std::mutex> guard(g_local_lock);
    for (local_mutex* m = g_local; m; m = m->next) {
      std::lock_guard<std::mutex> one(m->lock);
      if (m->owner == owner) local_mutex_free(m, true);
    }
  }
  std::lock_guard<std::mutex> guard(g_named_lock);
  for (named_mutex* m = g_named; m; m = m->next)
    if (m->owner == owner) named_mutex_free(m, true);
}

void plat_mutex_abandon_held() {
  if (t_owner.id) abandon_held(t_owner.id);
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
    ok = local_mutex_release(m, false);
  } else if (named_mutex* m = (named_mutex*)plat_object_data(mutex, &k_named_mutex_ops)) {
    ok = named_mutex_release(m, false);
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

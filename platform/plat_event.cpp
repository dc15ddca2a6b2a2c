// Events. An unnamed event is a state under a lock and a wake word that
// every set bumps. A named event lives in the page of its file under
// objects/ that every process using it maps: its state (1 signalled), its
// kind (manual or automatic reset) and the wake word that a set bumps. For
// a manual-reset event the wake word also counts its sets, so that a wait
// that began before a set is released by it even when a reset follows at
// once.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

#include "platform/plat_futex.h"
#include "platform/plat_named.h"
#include "platform/plat_sync.h"

// State of an unnamed event: lock guards set and manual, wake is bumped on each set so sleepers
// re-check, and source hands the object layer a pointer to wake plus local_event_sets.
struct local_event {
  std::mutex lock;
  uint32_t wake;
  plat_wake_source source;
  bool manual;
  bool set;
};

// A named event's handle data: fd and page come from plat_named_open, path from plat_named_path.
// All three are kept so that close can give them back to plat_named_close.
struct named_event {
  int fd;
  plat_named_page* page;
  plat_wake_source wake;
  char path[4096];
};

// ---- unnamed events ----

// ev->lock held.
static void local_event_signal(local_event* ev, bool on) {
  // The flag is stored before the wake, so a waiter woken by the bump finds set already true. A
  // reset stores false without waking anyone.
  ev->set = on;
  if (on) plat_wake_local_word(&ev->wake);
}

static uint32_t local_event_sets(plat_handle h);

static uint32_t local_event_try(plat_handle h);
static void local_event_untake(plat_handle h);
static void local_event_close(plat_handle h);
// One table serves every unnamed event. event_signal tells local from named handles by which table
// plat_object_data accepts.
static const plat_object_ops k_local_event_ops = {"event", local_event_try, local_event_untake,
                                                  local_event_close, nullptr};

// The test and the clear happen under one lock, so an automatic-reset event releases one taker per
// set. A manual-reset event stays set for every taker.
static uint32_t local_event_try(plat_handle h) {
  local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops);
  std::lock_guard<std::mutex> guard(ev->lock);
  if (!ev->set) return PLAT_WAIT_TIMEOUT;
  if (!ev->manual) local_event_signal(ev, false);
  return PLAT_WAIT_OBJECT_0;
}

// An automatic-reset event that a wait-all took and gave back is set again.
static void local_event_untake(plat_handle h) {
  // Giving back re-sets only an automatic-reset event, since only that kind was cleared by
  // local_event_try.
  local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops);
  std::lock_guard<std::mutex> guard(ev->lock);
  if (!ev->manual) local_event_signal(ev, true);
}

// An automatic-reset event reports 0. A manual one reports its wake word, which grows by one on
// each set (for example 7 before a set, 8 after). This holds even if a reset follows at once.
static uint32_t local_event_sets(plat_handle h) {
  local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops);
  return ev->manual ? __atomic_load_n(&ev->wake, __ATOMIC_SEQ_CST) : 0;
}

static void local_event_close(plat_handle h) {
  delete (local_event*)plat_object_data(h, &k_local_event_ops);
}

// If plat_object_new fails, the handle never took ev, so it is freed here. In both failure cases
// the caller gets null with NOT_ENOUGH_MEMORY.
static plat_handle local_event_create(bool manual_reset, bool initially_set) {
  local_event* ev = new (std::nothrow) local_event();
  if (!ev) {
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ev->manual = manual_reset;
  ev->set = initially_set;
  ev->source = {&ev->wake, nullptr, local_event_sets, true};
  plat_handle h = plat_object_new(&k_local_event_ops, -1, &ev->source, ev);
  if (!h) {
    delete ev;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

// ---- named events ----

static uint32_t named_event_try(plat_handle h);
static void named_event_untake(plat_handle h);
static void named_event_close(plat_handle h);
static const plat_object_ops k_named_event_ops = {"event", named_event_try, named_event_untake,
                                                  named_event_close, nullptr};

// As with unnamed events, state is published before the wake word is bumped, so a process woken by
// plat_wake_word sees state 1.
static void named_event_store(named_event* ev, bool on) {
  __atomic_store_n(&ev->page->state, on ? 1u : 0u, __ATOMIC_SEQ_CST);
  if (on) plat_wake_word(&ev->page->wake);
}

static uint32_t named_event_try(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  plat_named_page* page = ev->page;
  if (__atomic_load_n(&page->manual, __ATOMIC_SEQ_CST))
    return __atomic_load_n(&page->state, __ATOMIC_SEQ_CST) == 1 ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_TIMEOUT;
  // Automatic reset: test and clear as one step among all processes.
  uint32_t set = 1;
  // Compare-and-swap from 1 to 0: if two processes race on a set page, one sees 1 and takes the
  // event, and the other finds 0 and gets WAIT_TIMEOUT.
  return __atomic_compare_exchange_n(&page->state, &set, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? PLAT_WAIT_OBJECT_0
             : PLAT_WAIT_TIMEOUT;
}

static uint32_t named_event_sets(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  plat_named_page* page = ev->page;
  return __atomic_load_n(&page->manual, __ATOMIC_SEQ_CST) ? __atomic_load_n(&page->wake, __ATOMIC_SEQ_CST) : 0;
}

static void named_event_untake(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  if (!__atomic_load_n(&ev->page->manual, __ATOMIC_SEQ_CST)) named_event_store(ev, true);
}

static void named_event_close(plat_handle h) {
  named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops);
  plat_named_close(ev->fd, ev->page, ev->path);
  delete ev;
}

struct named_event_init {
  bool manual;
  bool set;
};

// Writes the kind and the initial state into a page when plat_named_open calls it with init.
static void named_event_fresh(plat_named_page* page, void* arg) {
  const named_event_init* in = (const named_event_init*)arg;
  page->manual = in->manual ? 1 : 0;
  page->state = in->set ? 1 : 0;
}

// Either a path error or an open error leaves err set and h null. The page is closed only when it
// was opened, and the error reported is err or, failing that, NOT_ENOUGH_MEMORY.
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
  if (!err) ev->fd = plat_named_open(ev->path, create, named_event_fresh, &init, &was, &ev->page, &err);
  // With an error, ev->page was never set, so the wake word pointer stays null instead of pointing
  // into nothing.
  ev->wake = {err ? nullptr : &ev->page->wake, nullptr, named_event_sets, false};
  plat_handle h = err ? nullptr : plat_object_new(&k_named_event_ops, -1, &ev->wake, ev);
  if (!h) {
    if (!err) plat_named_close(ev->fd, ev->page, ev->path);
    delete ev;
    plat_set_last_error(err ? err : PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (existed) *existed = was;
  // Success also sets the last error: ALREADY_EXISTS when the file was there before, otherwise 0.
  plat_set_last_error(was ? (uint32_t)PLAT_ERROR_ALREADY_EXISTS : 0u);
  return h;
}

// ---- the interface ----

plat_handle plat_event_create(const char* name, bool manual_reset, bool initially_set,
                              bool* existed) {
  // Cleared first, so the unnamed path and every failure report false.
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
  // create is false here. The manual and set values reach the page only through named_event_fresh.
  return named_event_open(name, false, true, false, nullptr);
}

// Returns false with INVALID_HANDLE when the handle is neither kind of event. A reset of an
// automatic-reset event clears it just as a take does.
static bool event_signal(plat_handle h, bool on) {
  if (local_event* ev = (local_event*)plat_object_data(h, &k_local_event_ops)) {
    std::lock_guard<std::mutex> guard(ev->lock);
    local_event_signal(ev, on);
    return true;
  }
  if (named_event* ev = (named_event*)plat_object_data(h, &k_named_event_ops)) {
    named_event_store(ev, on);
    return true;
  }
  plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
  return false;
}

bool plat_event_set(plat_handle event) { return event_signal(event, true); }

bool plat_event_reset(plat_handle event) { return event_signal(event, false); }

// Threads: detached pthreads whose handle is signalled (an eventfd that
// turns readable) when the thread function has returned and the mutexes it
// still held are abandoned; the handle keeps the exit code. The record is shared by the thread and its handle and freed by
// whichever of the two lets go last.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "platform/plat_process.h"
#include "platform/plat_sync.h"

struct thread_rec {
  std::atomic<int> refs;
  std::atomic<bool> done;
  std::atomic<uint32_t> exit_code;
  int efd;
  plat_thread_fn fn;
  void* arg;
};

static void thread_unref(thread_rec* t) {
  if (t->refs.fetch_sub(1) != 1) return;
  close(t->efd);
  delete t;
}

static uint32_t thread_try(plat_handle h);
static void thread_close(plat_handle h);
static const plat_object_ops k_thread_ops = {"thread", thread_try, nullptr, thread_close, nullptr};

static uint32_t thread_try(plat_handle h) {
  thread_rec* t = (thread_rec*)plat_object_data(h, &k_thread_ops);
  return t->done.load() ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_TIMEOUT;
}

static void thread_close(plat_handle h) {
  thread_unref((thread_rec*)plat_object_data(h, &k_thread_ops));
}

static void* thread_main(void* p) {
  thread_rec* t = (thread_rec*)p;
  t->exit_code.store(t->fn(t->arg));
  plat_mutex_abandon_held();  // before the handle tells anyone the thread ended
  t->done.store(true);
  uint64_t one = 1;
  if (write(t->efd, &one, sizeof one) != (ssize_t)sizeof one) {
    // The eventfd cannot overflow at 1; nothing to do.
  }
  thread_unref(t);
  return nullptr;
}

static uint32_t thread_start(thread_rec* t) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return plat_thread_error(rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  return rc == 0 ? 0 : plat_thread_error(rc);
}

uint32_t plat_thread_error(int rc) {
  // Every thread counts against the process limits (a pids cgroup,
  // RLIMIT_NPROC), and the system answers EAGAIN when one is reached.
  return rc == EAGAIN ? (uint32_t)PLAT_ERROR_NO_PROC_SLOTS : plat_error_from_errno(rc);
}

uint32_t plat_thread_create(plat_handle* out, plat_thread_fn fn, void* arg) {
  if (!out || !fn) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  thread_rec* t = new (std::nothrow) thread_rec();
  if (!t) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  t->fn = fn;
  t->arg = arg;
  t->refs.store(2);
  plat_handle h = plat_object_new_eventfd(&k_thread_ops, t, &t->efd);
  if (!h) {
    delete t;
    return plat_last_error();
  }
  if (uint32_t err = thread_start(t)) {
    plat_close(h);    // the handle's reference
    thread_unref(t);  // the reference the thread would have dropped
    plat_set_last_error(err);
    return err;
  }
  *out = h;
  return 0;
}

bool plat_thread_exit_code(plat_handle thread, uint32_t* code) {
  thread_rec* t = (thread_rec*)plat_object_data(thread, &k_thread_ops);
  if (!t || !code) {
    plat_set_last_error(t ? PLAT_ERROR_INVALID_PARAMETER : PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  *code = t->done.load() ? t->exit_code.load() : PLAT_STILL_ACTIVE;
  return true;
}

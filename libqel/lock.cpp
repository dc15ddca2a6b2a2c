// The process lock and the machine lock, the shutdown-aware sleep, threads.
#include "libqel/lock.h"

#include "libqel/alloc.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"

[[noreturn]] static void sync_failure() {
  qel_die(1, "Bad thread synchronization state: %s", wnq_system_strerror(plat_last_error()));
}

static bool wait_took(uint32_t result, uint32_t count) {
  return result < PLAT_WAIT_OBJECT_0 + count ||
         (result >= PLAT_WAIT_ABANDONED_0 && result < PLAT_WAIT_ABANDONED_0 + count);
}

// Before the Windows layer is set up the process has a single thread and no
// lock exists yet (the logger may run that early): locking is then skipped.
void qel_lock_process() {
  plat_handle lock = wnq_system_process_lock();
  if (!lock) return;
  if (!wait_took(plat_wait(lock, PLAT_INFINITE), 1)) sync_failure();
}

void qel_unlock_process() {
  plat_handle lock = wnq_system_process_lock();
  if (lock && !plat_mutex_release(lock)) sync_failure();
}

// Without the machine lock (a command that only reads a read-only root)
// the process lock alone is taken.
void qel_lock_process_and_global() {
  plat_handle both[2] = {wnq_system_process_lock(), wnq_system_machine_lock()};
  if (both[0] && !both[1]) return qel_lock_process();
  if (!both[0] || !both[1]) return;
  if (!wait_took(plat_wait_multiple(2, both, true, PLAT_INFINITE), 2)) sync_failure();
}

void qel_unlock_process_and_global() {
  plat_handle process = wnq_system_process_lock(), machine = wnq_system_machine_lock();
  if (process && !machine) return qel_unlock_process();
  if (!process || !machine) return;
  if (!plat_mutex_release(machine)) sync_failure();
  if (!plat_mutex_release(process)) sync_failure();
}

bool qel_sleep(uint32_t seconds) {
  uint32_t ms = seconds > 4294967u ? PLAT_INFINITE : seconds * 1000u;
  return wnq_system_sleep(ms);
}

qel_thread qel_thread_create(qel_thread_fn fn, void* arg) {
  plat_handle thread = nullptr;
  uint32_t err = wnq_system_create_thread(&thread, fn, arg);
  if (err) qel_die(1, "Bad thread synchronization state: %s", wnq_system_strerror(err));
  return thread;
}

uint32_t qel_thread_join(qel_thread thread) {
  uint32_t code = 0;
  uint32_t r = plat_wait(thread, PLAT_INFINITE);
  if ((r != PLAT_WAIT_OBJECT_0 && r != PLAT_WAIT_ABANDONED_0) || !plat_thread_exit_code(thread, &code)) {
    if (plat_last_error()) sync_failure();
  }
  plat_close(thread);
  return code;
}

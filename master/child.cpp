// Child processes of the supervisor over the Windows process layer.
#include "master/child.h"

#include <cerrno>

#include "libqel/log.h"
#include "platform/plat_checked.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"

// The service runs as root: a file that another user could have put or
// changed there would run with its rights.
bool master_child_trusted(const char* path, plat_checked_kind kind, const char* doing) {
  plat_checked_clear();
  if (plat_checked_path(path, kind) == 0) return true;
  int err = errno;
  qel_log_write("master_child_trusted", QEL_LOG_ERROR, "QMS00630", 0, false,
                "Refusing to %s %s; what the service runs or trusts must belong to root or the "
                "service's user and be writable by no one else, nor the folders above it",
                doing, plat_checked_failure());
  errno = err;  // what the check answered, for callers that tell a refusal from a look that lacked resources
  return false;
}

bool master_child_start(const char* path, const char* const* args, int32_t argc, int32_t priority,
                        wnq_process* out) {
  if (!master_child_trusted(path, PLAT_CHECKED_FILE, "start")) return false;
  return wnq_system_create_process(path, args, argc, nullptr, priority, false, -1, -1, -1, out);
}

bool master_child_status(const wnq_process* p, uint32_t timeout_s, uint32_t* code) {
  return p->process && wnq_system_process_status_timed(timeout_s, p, code);
}

bool master_child_wait_ms(const wnq_process* p, uint32_t ms) {
  return p->process && plat_wait(p->process, ms) == PLAT_WAIT_OBJECT_0;
}

void master_child_terminate(const wnq_process* p) {
  if (p->job) plat_job_terminate(p->job, WNQ_KILL_EXIT_CODE);
  if (p->process) plat_process_terminate(p->process, WNQ_KILL_EXIT_CODE);
}

static uint32_t s_end_wait_ms = MASTER_END_WAIT_MS;

uint32_t master_child_end_wait_ms() { return s_end_wait_ms; }
void master_child_set_end_wait_ms(uint32_t ms) { s_end_wait_ms = ms; }

bool master_child_release(wnq_process* p, uint32_t ms) {
  uint32_t r = p->process ? plat_wait(p->process, ms) : PLAT_WAIT_OBJECT_0;
  if (r != PLAT_WAIT_OBJECT_0) {
    // A time-out sets no error: only a failed wait has one of its own.
    qel_log_write(__func__, QEL_LOG_ERROR, "QMS00341", r == PLAT_WAIT_FAILED ? (int)plat_last_error() : 0, true,
                  "Process %u has not ended %u ms after it was terminated", p->pid, ms);
    return false;
  }
  if (p->process) plat_close(p->process);
  if (p->job) plat_close(p->job);
  *p = wnq_process{};
  return true;
}

bool master_child_end(wnq_process* p) {
  master_child_terminate(p);
  return master_child_release(p, s_end_wait_ms);
}

// The Windows errors of creations that fail before the program runs: the
// one mapping of a creation's errno values, and what a keeper's early end
// means.
#include <cerrno>
#include <sys/wait.h>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"

uint32_t plat_creation_error(int err) {
  switch (err) {
    case EAGAIN: return PLAT_ERROR_NO_PROC_SLOTS;  // a process limit (pids cgroup, RLIMIT_NPROC)
    case ENOEXEC: return PLAT_ERROR_BAD_EXE_FORMAT;
    default: return plat_error_from_errno(err);
  }
}

uint32_t plat_keeper_failure(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return PLAT_ERROR_REVISION_MISMATCH;  // arguments not understood
  return PLAT_ERROR_DLL_INIT_FAILED;
}

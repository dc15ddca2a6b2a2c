// The process record shared by a process's handles and the jobs it is in.
// Only plat_process.cpp and plat_job.cpp use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "platform/keeper/keeper_protocol.h"
#include "platform/plat_types.h"

struct plat_proc {
  std::mutex lock;
  int refs;
  pid_t pid;      // the program
  int pidfd;      // the program's: signals go through it
  int keeper_fd;  // our end of the keeper's socket; the wait object
  int gate_fd;    // write end of the start gate; -1 once resumed
  int err_fd;     // read end of the exec-error pipe; -1 once read
  bool exited;    // the keeper sent the program's status, or is gone
  uint32_t exit_code;
  bool terminated;  // the stand-in ended it: term_code is its exit code
  uint32_t term_code;
};

// The record behind a process handle (NULL for another kind of handle).
plat_proc* plat_proc_of(plat_handle process);
void plat_proc_ref(plat_proc* p);
void plat_proc_unref(plat_proc* p);
// Notes code as the exit code and sends SIGKILL; false when it had ended.
bool plat_proc_kill(plat_proc* p, uint32_t code);
// Sends one of the KEEPER_ orders to the program's keeper.
void plat_proc_tell_keeper(plat_proc* p, char what);

// The keeper a creator runs (plat_keeper.cpp): the path of the image this
// program carries, or the Windows error when it cannot be made ready.
uint32_t plat_keeper_path(std::string* path);
// Drops the ready image, so that the next creation makes it again (tests).
void plat_keeper_forget();
// The Windows error of a creation that failed with errno err before the
// program ran: 89 for a process limit, 193 for a file that is no program,
// else the general mapping.
uint32_t plat_creation_error(int err);
// The Windows error when the keeper ended (wait status) before it answered:
// 1306 for arguments it did not understand (a keeper of another build),
// else 1114 (it could not set itself up).
uint32_t plat_keeper_failure(int status);

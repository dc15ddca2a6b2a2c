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
  pid_t pid;         // the program
  int pidfd;         // the program's: signals go through it, its end is seen through it
  pid_t keeper_pid;  // the keeper, our child
  int keeper_pidfd;  // the keeper's: it is reaped through it
  int keeper_fd;     // our end of the keeper's socket
  int wait_fd;       // epoll over pidfd and, while the keeper lives, keeper_fd: the wait object
  int gate_fd;       // write end of the start gate; -1 once resumed
  int err_fd;        // read end of the exec-error pipe; -1 once read
  bool keeper_gone;  // its socket closed: only the program's pidfd is left
  bool exited;       // the program has ended and exit_code holds how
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
// Ends the program's process group (what it started there, also after its
// keeper died) and has its keeper end everything else it left.
void plat_proc_end_job(plat_proc* p);
// Sends one of the KEEPER_ orders to the program's keeper.
void plat_proc_tell_keeper(plat_proc* p, char what);

// The creator's side of its keepers (plat_keeper.cpp).
// The keeper's last packet, peeked at: 1 when it is there, 0 while the
// keeper lives and has not sent it, -1 when the keeper is gone.
int keeper_peek_status(int sock, keeper_status* st);
// Waits a short while for the last packet of a keeper that has just reaped
// its program; false when it did not come.
bool keeper_await_status(int sock, keeper_status* st);
// The wait status of a program that has ended and that its keeper has not
// reaped yet (a zombie whose parent is the keeper); false when there is none.
bool keeper_zombie_status(pid_t program, pid_t keeper, int* status);
// Sends SIGKILL to every process of the group that the program leads, by
// its pidfd, also when the program itself has ended.
void keeper_end_group(int program_pidfd, pid_t program);
// The keeper's first packet (the program's pid, or -errno) within a bound:
// 0 with it, else the Windows error (PLAT_ERROR_TIMEOUT when it never came).
uint32_t keeper_first_answer(int sock, int32_t* got);
// The wait status of a keeper that has ended (or ends within a short
// while), left for its reaper; false while it runs.
bool keeper_ended_status(int keeper_pidfd, int* status);
// Reaps the keeper through its pidfd once it has ended, now or later (one
// thread of this process watches the keepers that outlive their handles),
// and closes the pidfd.
void keeper_reap_later(int keeper_pidfd);

// The keeper a creator runs (plat_keeper_image.cpp): the path of the image this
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

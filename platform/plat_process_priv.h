// The process record shared by a process's handles and the jobs it is in,
// and the keeper that is each program's parent (plat_keeper.cpp). Only
// plat_process.cpp, plat_job.cpp and plat_keeper.cpp use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "platform/plat_types.h"

struct plat_proc {
  std::mutex lock;
  int refs;
  pid_t pid;         // the program
  int pidfd;         // the program's: signals, and the wait object
  int keeper_fd;     // our end of the keeper's socket
  int keeper_pidfd;  // the keeper is our child: reaped through this
  int gate_fd;       // write end of the start gate; -1 once resumed
  int err_fd;        // read end of the exec-error pipe; -1 once read
  bool exited;       // the keeper sent the program's status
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
// Tells the keeper to end the program and everything it left, now
// (KEEPER_END) or when the creator lets go of it (KEEPER_ARM, undone by
// KEEPER_DISARM).
enum : char { KEEPER_ARM = 'A', KEEPER_DISARM = 'D', KEEPER_END = 'T' };
void plat_proc_tell_keeper(plat_proc* p, char what);

// What the forked program does before exec; prepared before the fork.
struct child_plan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  bool use_std;
  int std_src[3];
  const int* keep;  // sorted, from 3 up; the gate and error pipe included
  size_t keep_count;
  const int* inherit;  // the kept descriptors the program gets
  size_t inherit_count;
  int gate_fd, err_fd;
  bool set_nice;
  int nice;
  pid_t parent;  // the keeper
};
[[noreturn]] void plat_child_main(const child_plan* c);

// The keeper's first packet: the program's pid, or -errno when its fork
// failed. Its last: the program's status.
struct keeper_status {
  int32_t exited;  // 1: value is the exit status; 0: the signal that ended it
  int32_t value;
};
// Runs in the keeper (forked by the creator): forks the program, reports
// it on sock and looks after it; never returns.
[[noreturn]] void keeper_main(child_plan* plan, int sock);

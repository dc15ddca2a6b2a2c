// What the files of process creation share. Only platform/plat_*.cpp use it.
//
//   plat_process.cpp        the process record behind its handles: creation
//                           in order, resume, waits, exit codes, termination
//   plat_command_line.cpp   the command line split into arguments, and the
//                           program it names looked up
//   plat_keeper.cpp         the creator's side of a keeper: starting it and
//                           reading what it says
//   plat_keeper_image.cpp   the keeper image each program carries, and its
//                           start-up check
//   plat_creation_error.cpp the Windows errors of creations that fail
//   plat_program.cpp        reaching a program without its keeper (stopped
//                           or gone): its end, its status, its group
//   plat_reaper.cpp         reaping keepers that outlive their handles
//   plat_proc_fd.cpp        pidfds, and waiting on one descriptor with a bound
//   plat_job.cpp            job objects
//   plat_proc_attr.cpp      thread attribute lists (the handle list)
//   plat_module.cpp         the always-loaded modules and their exports
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/keeper/keeper_protocol.h"
#include "platform/plat_types.h"

// ---- pidfds and bounded polls (plat_proc_fd.cpp) ----

// A pidfd of pid (close-on-exec), or -1 with errno: a kernel without them
// (ENOSYS), a filter that forbids them (EPERM), no descriptor left.
int plat_pidfd_open(pid_t pid);
// pidfd_send_signal; -1 with errno.
int plat_pidfd_signal(int pidfd, int sig, unsigned flags);
// Whether fd becomes readable within ms, across interruptions.
bool plat_fd_readable_within(int fd, int ms);
// Whether a child of ours has ended (now or within ms); it is left for
// its reaper. Seen through its pidfd, or looked at in growing steps
// (1 ms up to 50 ms) where pidfd is -1.
bool plat_child_ended_within(pid_t pid, int pidfd, int ms);
// Whether a child of ours is stopped by a signal now (no descriptor
// needed; the stop is left to be seen again).
bool plat_child_stopped(pid_t pid, int pidfd);
// The wait status of a child of ours that has ended, left for its reaper;
// false while it runs.
bool plat_child_status(pid_t pid, int pidfd, int* status);
// A close-on-exec copy of fd numbered 3 or more (fd itself when it is),
// so that a child's rearranging of 0-2 never touches it; fd is closed.
int plat_fd_above_std(int fd);

// ---- a program, reached without its keeper (plat_program.cpp) ----

// A process we reach: its pidfd where the system gives one, else its pid
// and its start time, which tells it from a later process under the same
// pid.
struct plat_program {
  pid_t pid;
  int pidfd;         // -1: none
  uint64_t started;  // clock ticks after boot (/proc/<pid>/stat), 0: not known (yet)
};
// Fills prog for pid (a pidfd when one can be had, else the start time,
// where it can be read now). False when the process is gone already.
bool program_open(pid_t pid, plat_program* prog);
// Reads the start time that program_open could not, while the process
// under the pid is a child of its keeper (which has not reaped it).
void program_pin(plat_program* prog, pid_t keeper);
// Whether a process runs: 1; 0 when it does not (stopped, frozen: 'D',
// ended, gone); -1 when that cannot be told now (no descriptor left).
int process_runs(pid_t pid);
// Whether the program has ended (a zombie counts): 1 on a sure sign, 0
// while it runs, -1 when that cannot be told now (a look that failed for
// lack of resources, a program whose start time is not known and that is
// no child of its keeper any more): look again later.
int program_ended(const plat_program& prog, pid_t keeper);
// Sends sig through the program's pidfd; false without one (its keeper
// sends it then).
bool program_signal(const plat_program& prog, int sig);
// Sends SIGKILL to every process of the group the program leads, through
// its pidfd, also when the program itself has ended.
void program_end_group(const plat_program& prog);
// The wait status of the program, ended and not reaped by its parent
// (keeper) yet: 1 with it, 0 when there is no such zombie (or it cannot be
// told now), -1 when there is one whose status this process may not read
// (no ptrace rights: the system shows 0 then, which is no exit status).
int program_zombie_status(const plat_program& prog, pid_t parent, int* status);

// ---- the process record (plat_process.cpp) ----

struct plat_proc {
  std::mutex lock;
  int refs;
  plat_program program;
  pid_t keeper_pid;  // the keeper, our child
  int keeper_pidfd;  // -1 where none could be had: reaped by pid then
  int keeper_fd;     // our end of the keeper's socket
  int wait_fd;       // epoll over what tells the program's end: the wait object
  int tick_fd;       // without a program pidfd: a timer by which waits look again; -1 otherwise
  int tick_ms;       // its next step while waits look at the program
  bool tick_watch;   // it runs at those steps (the keeper stopped or gone), not the long one
  int gate_fd;       // our end of the start gate; -1 once resumed
  int err_read;      // the exec-error pipe, read end; -1 once read
  int err_write;     // its write end, sent to the program with the gate's byte
  bool keeper_gone;  // its socket closed: only the program itself is left
  bool ended;        // the program has ended
  bool settled;      // a wait gave its keeper a moment to report it
  bool exited;       // ... and exit_code holds how, for good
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
// keeper died) and has its keeper end everything else it left, also a
// keeper that was stopped.
void plat_proc_end_job(plat_proc* p);
// Sends one of the KEEPER_ orders to the program's keeper.
void plat_proc_tell_keeper(plat_proc* p, char what);
// The same, under p->lock already.
void plat_proc_send_keeper(plat_proc* p, char what);

// ---- the creator's side of a keeper (plat_keeper.cpp) ----

// What the keeper is told; its arguments are read by qx_keeper.cpp.
struct keeper_plan {
  std::string path;  // the program, resolved
  std::vector<std::string> args;
  const char* cwd;
  bool use_std;
  int std_src[3];
  std::vector<int> inherit;
  int gate_fd;
  bool set_nice;
  int nice;
};
// What keeper_start gives: the keeper and the program it started.
struct keeper_started {
  int sock;
  pid_t keeper;
  int keeper_pidfd;  // -1 where none could be had
  plat_program program;
};
// Starts the keeper, which starts the program: 0, or the Windows error
// with nothing left running.
uint32_t keeper_start(const keeper_plan& k, keeper_started* out);
// The keeper's last packet, peeked at: 1 when it is there, 0 while the
// keeper lives and has not sent it, -1 when the keeper is gone.
int keeper_peek_status(int sock, keeper_status* st);
// Lets a stopped keeper go on, so that it hears what it was told.
void keeper_continue(pid_t keeper, int keeper_pidfd);

// ---- reaping (plat_reaper.cpp) ----

// Reaps the keeper once it has ended, now or later (one thread of this
// process watches the keepers that outlive their handles; where none can
// be started, each later call looks again), and closes its pidfd.
void keeper_reap_later(pid_t keeper, int keeper_pidfd);

// ---- the keeper image (plat_keeper_image.cpp) ----

// The path of the image this program carries, or the Windows error when it
// cannot be made ready.
uint32_t plat_keeper_path(std::string* path);
// Drops the ready image, so that the next creation makes it again (tests).
void plat_keeper_forget();

// ---- creation errors (plat_creation_error.cpp) ----

enum : uint32_t { PLAT_ERROR_PROCESS_ABORTED = 1067 };
// The Windows error of a creation that failed with errno err before the
// program ran: 89 for a process limit, 193 for a file that is no program,
// else the general mapping.
uint32_t plat_creation_error(int err);
// The Windows error when the keeper ended (wait status) before it answered:
// 1306 for arguments it did not understand (a keeper of another build),
// else 1114 (it could not set itself up).
uint32_t plat_keeper_failure(int status);

// ---- command line and program (plat_command_line.cpp) ----

// The run-time's split of a command line; the first element is the program.
std::vector<std::string> plat_split_command_line(const char* line);
// The program a name stands for: 0 with its path, else the Windows error.
uint32_t plat_resolve_program(const std::string& name, std::string* out);

// ---- thread attribute lists (plat_proc_attr.cpp) ----

// The handles of a list (nothing when it has no handle list); false for a
// record that is no list.
bool plat_proc_attr_handles(const struct plat_proc_attr_list* list, const uint32_t** handles,
                            size_t* count);

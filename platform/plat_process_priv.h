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
//   plat_program.cpp        processes reached (program, keeper): their pin,
//                           the one look at them, signals only where sure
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
// The wait status of a child of ours that has ended, left for its reaper;
// false while it runs.
bool plat_child_status(pid_t pid, int pidfd, int* status);
// A close-on-exec copy of fd numbered 3 or more (fd itself when it is),
// so that a child's rearranging of 0-2 never touches it; fd is closed.
int plat_fd_above_std(int fd);

// ---- processes reached (plat_program.cpp) ----

// A process we reach: the program or its keeper. It is pinned when what it
// holds names this process and no later one under its pid: a pidfd; the
// program's /proc/<pid>/stat held open (stat_fd); for the keeper, our
// child, its pid until we reap it (child). A program not pinned yet is
// known unpinned: it had started by born_by, so a process under its pid
// that started later is another one. Signals go only where pinned by a
// pidfd or as our child, never by a number alone.
struct plat_pidref {
  pid_t pid;
  int pidfd;         // -1: none
  int stat_fd;       // the program's /proc/<pid>/stat, held where it has no pidfd; -1: none (yet)
  uint64_t born_by;  // clock ticks after boot (as /proc shows start times) by which it had started
  bool child;        // our child, not reaped yet (the keeper)
};

// What one look at a process answers.
enum pidref_look {
  PIDREF_RUNS,          // it has not ended (stopped or frozen count as running)
  PIDREF_ENDED,         // it has ended and is a zombie; its wait status with it where it may be read
  PIDREF_GONE,          // it has ended and is reaped, or a later process holds its pid
  PIDREF_NOT_KNOWN_NOW  // the look failed for lack of resources (plat_errno_answer): look again later
};
struct pidref_seen {
  pidref_look look;
  bool status_known;  // PIDREF_ENDED: status holds its wait status
  int status;
};

// The clock ticks after boot now, as /proc shows start times.
uint64_t plat_boot_ticks();
// Fills r for the program under pid, started by born_by: pinned by its
// pidfd, else by its stat file where it can be opened now, else unpinned
// (pinned by a later look). False when it is gone already.
bool pidref_open_program(pid_t pid, uint64_t born_by, plat_pidref* r);
// The one look at a process; an unpinned program may become pinned by it.
pidref_seen pidref_look_at(plat_pidref* r);
// Sends sig (with pidfd_send_signal's flags) where that is sure to reach
// this process: through its pidfd, or by pid to our child (flags 0). False
// when it was not sent (no such way, or the system refused: errno).
bool pidref_signal(const plat_pidref& r, int sig, unsigned flags);
// Sends SIGKILL to every process of the group the program leads, through
// its pidfd, also when the program itself has ended.
void pidref_end_group(const plat_pidref& r);
// Closes the program's pidfd and stat file.
void pidref_close(plat_pidref* r);

// ---- the process record (plat_process.cpp) ----

// The record's life. It only moves forward (running, then ended with its
// code pending, then ended with its code; or straight to the last), and
// proc_move in plat_process.cpp is its only writer.
enum proc_life { PROC_RUNNING, PROC_ENDED_CODE_PENDING, PROC_ENDED_WITH_CODE };

// The record behind a process's two handles. Invariants:
// - the wait object is signalled exactly when life is PROC_ENDED_WITH_CODE;
//   exit_code is set only by that move and never changes after it;
// - every reader (a wait, the exit-code query, terminate) first makes the
//   same look (proc_look) and answers from life alone;
// - wait_fd watches the program's pidfd only while life is PROC_RUNNING (a
//   pidfd stays readable once its process has ended), and the keeper's
//   socket while the keeper holds its other end;
// - how soon a wait looks again is derived from life and the program's
//   pin at each look (plat_proc_look_ms), never stored.
struct plat_proc {
  std::mutex lock;
  int refs;
  plat_pidref program;
  plat_pidref keeper;  // our child; its pidfd is -1 where none could be had
  int keeper_fd;       // our end of the keeper's socket
  int wait_fd;         // epoll over what tells the program's end
  int gate_fd;         // our end of the start gate; -1 once resumed
  int err_read;        // the exec-error pipe, read end; -1 once read
  int err_write;       // its write end, sent to the program with the gate's byte
  proc_life life;
  uint32_t exit_code;  // PROC_ENDED_WITH_CODE only
  bool term_sent;      // a terminate sent its kill: an end by a signal after it has term_code
  uint32_t term_code;
};

// The record behind a process handle (NULL for another kind of handle).
plat_proc* plat_proc_of(plat_handle process);
void plat_proc_ref(plat_proc* p);
void plat_proc_unref(plat_proc* p);
// Notes code as the exit code and ends the program; false when it had
// ended, or when nothing could reach it (no pidfd, its keeper gone).
bool plat_proc_kill(plat_proc* p, uint32_t code);
// Ends the program's process group (what it started there, also after its
// keeper died) and has its keeper end everything else it left, also a
// keeper that was stopped.
void plat_proc_end_job(plat_proc* p);
// Sends one of the KEEPER_ orders to the program's keeper.
void plat_proc_tell_keeper(plat_proc* p, char what);
// How soon a wait that sleeps should test h again although its descriptor
// tells nothing: -1 when the descriptor tells (or h is no process), 0 when
// the record holds its code, else a step in ms. Derived from the record now.
int plat_proc_look_ms(plat_handle h);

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
  plat_pidref keeper;
  plat_pidref program;
};
// Starts the keeper, which starts the program: 0, or the Windows error
// with nothing left running.
uint32_t keeper_start(const keeper_plan& k, keeper_started* out);
// What the keeper's socket tells, its last packet only peeked at (so the
// socket stays readable): the program's status, nothing yet (also when
// that cannot be told now), or the keeper's end without it.
enum keeper_said { KEEPER_SAID_STATUS, KEEPER_SAID_NOTHING_YET, KEEPER_SAID_GONE };
keeper_said keeper_peek_status(int sock, keeper_status* st);
// Sends one of the KEEPER_ orders over the keeper's socket.
void keeper_send(int sock, char what);
// Whether the keeper's end of its socket is closed: a keeper closes it
// only as it ends, so it is ending (or gone) then.
bool keeper_hung_up(int sock);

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

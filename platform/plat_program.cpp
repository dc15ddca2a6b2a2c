// Reaching a program without its keeper: whether it has ended, its status
// while its keeper (stopped) has not reaped it, signals to it and to its
// process group. Signals go through the program's pidfd only: without one
// the keeper, which alone reaps the program, sends them, so that no look
// and signal by number leaves a window in which the pid is another's.
// Looks without a pidfd go by pid, checked against the program's start
// time; only a sure sign (no process under the pid, another start time, a
// zombie) ends a program, never a look that could not be made.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/plat_answer.h"
#include "platform/plat_process_priv.h"

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1u << 2)
#endif

// What /proc/<pid>/stat tells of a process.
struct stat_line {
  char state;
  pid_t parent;
  uint64_t started;
  int exit_code;
};

// Field n (1-based, n >= 3) of a /proc/<pid>/stat line.
static const char* stat_field(const char* line, int n) {
  const char* at = strrchr(line, ')');
  if (!at || !at[1]) return nullptr;
  at += 2;  // field 3
  for (int i = 3; i < n && at; i++) {
    at = strchr(at, ' ');
    if (at) at++;
  }
  return at;
}

// What a look at /proc/<pid>/stat found: the line, no process under the
// pid, or nothing that can be told now (no descriptor or memory left, an
// interruption, a line that could not be parsed), which is looked at again
// later and never taken for an end.
enum look { LOOK_UNKNOWN = -1, LOOK_GONE = 0, LOOK_SEEN = 1 };

static look look_failed(int err) { return plat_errno_answer(err) == PLAT_GONE ? LOOK_GONE : LOOK_UNKNOWN; }

static look read_stat(pid_t pid, stat_line* out) {
  char path[64], line[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return look_failed(errno);
  ssize_t n;
  while ((n = read(fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
  }
  int err = errno;
  close(fd);
  if (n < 0) return look_failed(err);
  if (n == 0) return LOOK_UNKNOWN;
  line[n] = 0;
  const char* state = stat_field(line, 3);
  const char* parent = stat_field(line, 4);
  const char* started = stat_field(line, 22);
  const char* code = stat_field(line, 52);
  if (!state || !parent || !started) return LOOK_UNKNOWN;
  *out = stat_line{*state, (pid_t)atoi(parent), strtoull(started, nullptr, 10), code ? atoi(code) : 0};
  return LOOK_SEEN;
}

// The program's line: LOOK_GONE also when a later process holds the pid
// (another start time). A program whose start time is not known is only
// recognised as the child of its keeper.
static look program_stat(const plat_program& prog, pid_t keeper, stat_line* st) {
  look l = read_stat(prog.pid, st);
  if (l != LOOK_SEEN) return l;
  if (prog.started) return st->started == prog.started ? LOOK_SEEN : LOOK_GONE;
  return st->parent == keeper ? LOOK_SEEN : LOOK_UNKNOWN;
}

static bool is_ended_state(char state) { return state == 'Z' || state == 'X'; }

int process_runs(pid_t pid) {
  stat_line st{};
  look l = read_stat(pid, &st);
  if (l != LOOK_SEEN) return l == LOOK_GONE ? 0 : -1;
  return st.state == 'T' || st.state == 't' || st.state == 'D' || is_ended_state(st.state) ? 0 : 1;
}

bool program_open(pid_t pid, plat_program* prog) {
  *prog = plat_program{pid, plat_pidfd_open(pid), 0};
  if (prog->pidfd >= 0) return true;
  stat_line st{};
  look l = read_stat(pid, &st);
  if (l == LOOK_SEEN) prog->started = st.started;
  return l != LOOK_GONE;  // a start time unknown: pinned later (program_pin), never signalled by number
}

void program_pin(plat_program* prog, pid_t keeper) {
  stat_line st{};
  if (prog->pidfd < 0 && prog->started == 0 && read_stat(prog->pid, &st) == LOOK_SEEN && st.parent == keeper)
    prog->started = st.started;
}

int program_ended(const plat_program& prog, pid_t keeper) {
  if (prog.pidfd >= 0) {
    pollfd p = {prog.pidfd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    return r < 0 ? -1 : r;
  }
  stat_line st{};
  look l = program_stat(prog, keeper, &st);
  if (l != LOOK_SEEN) return l == LOOK_GONE ? 1 : -1;
  return is_ended_state(st.state) ? 1 : 0;
}

bool program_signal(const plat_program& prog, int sig) {
  return prog.pidfd >= 0 && plat_pidfd_signal(prog.pidfd, sig, 0) == 0;
}

void program_end_group(const plat_program& prog) {
  // A kernel before 6.9 (EINVAL) has no signal to a pidfd's group: the
  // keeper, which alone reaps the program, ends the group then.
  if (prog.pidfd >= 0) plat_pidfd_signal(prog.pidfd, SIGKILL, PIDFD_SIGNAL_PROCESS_GROUP);
}

int program_zombie_status(const plat_program& prog, pid_t parent, int* status) {
  stat_line st{};
  if (program_stat(prog, parent, &st) != LOOK_SEEN || st.state != 'Z' || st.parent != parent) return 0;
  if (st.exit_code == 0) {
    // The system shows 0 to a reader without ptrace rights over the
    // process; such a reader is refused the link of its executable too.
    char path[64], target[16];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)prog.pid);
    if (readlink(path, target, sizeof target) < 0 && errno == EACCES) return -1;
  }
  *status = st.exit_code;
  return 1;
}

// Reaching a program without its keeper: whether it has ended, its status
// while its keeper (stopped) has not reaped it, signals to it and to its
// process group. Through the program's pidfd where the system gives one;
// else by pid, checked against the program's start time, so that a later
// process under the same pid is never hit.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

// False when the process is gone (or its line cannot be read).
static bool read_stat(pid_t pid, stat_line* out) {
  char path[64], line[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  while ((n = read(fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n <= 0) return false;
  line[n] = 0;
  const char* state = stat_field(line, 3);
  const char* parent = stat_field(line, 4);
  const char* started = stat_field(line, 22);
  const char* code = stat_field(line, 52);
  if (!state || !parent || !started) return false;
  *out = stat_line{*state, (pid_t)atoi(parent), strtoull(started, nullptr, 10), code ? atoi(code) : 0};
  return true;
}

// The program's line, when the pid is still the program's (ended or not).
static bool program_stat(const plat_program& prog, stat_line* st) {
  return read_stat(prog.pid, st) && (prog.started == 0 || st->started == prog.started);
}

static bool is_ended_state(char state) { return state == 'Z' || state == 'X'; }

bool pid_stopped(pid_t pid) {
  stat_line st{};
  return read_stat(pid, &st) && (st.state == 'T' || st.state == 't');
}

bool program_open(pid_t pid, plat_program* prog) {
  *prog = plat_program{pid, plat_pidfd_open(pid), 0};
  stat_line st{};
  if (prog->pidfd >= 0) return true;
  if (read_stat(pid, &st)) prog->started = st.started;
  else if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  return true;  // a start time unknown: the pid stays the program's until its keeper reaps it
}

bool program_ended(const plat_program& prog) {
  if (prog.pidfd >= 0) {
    pollfd p = {prog.pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  stat_line st{};
  return !program_stat(prog, &st) || is_ended_state(st.state);
}

void program_signal(const plat_program& prog, int sig) {
  if (prog.pidfd >= 0) {
    plat_pidfd_signal(prog.pidfd, sig, 0);
    return;
  }
  stat_line st{};
  if (program_stat(prog, &st) && !is_ended_state(st.state)) kill(prog.pid, sig);
}

void program_end_group(const plat_program& prog) {
  if (prog.pidfd >= 0) {
    if (plat_pidfd_signal(prog.pidfd, SIGKILL, PIDFD_SIGNAL_PROCESS_GROUP) == 0) return;
    if (errno != EINVAL) return;  // ESRCH: no process left in the group
  }
  // By number: the group's number is sure to be the program's while the
  // program's pid is held (it runs, or is a zombie not reaped yet).
  stat_line st{};
  if (prog.pidfd >= 0 ? !program_ended(prog) : program_stat(prog, &st)) kill(-prog.pid, SIGKILL);
}

int program_zombie_status(const plat_program& prog, pid_t parent, int* status) {
  stat_line st{};
  if (!program_stat(prog, &st) || st.state != 'Z' || st.parent != parent) return 0;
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

// Processes we reach (a program, its keeper): what each is pinned by, one
// look that answers runs / ended with its status / gone / not known now,
// and signals only through what names that process and no later one
// under its pid. A program is pinned by its pidfd, else by its
// /proc/<pid>/stat held open (which reads ESRCH once it is reaped, never
// another process's line); until that file could be opened it is known
// unpinned, and a look tells it from a later process under the pid by its
// start time: it had started by born_by, the moment its pid reached us,
// while it held the pid, so a process there that started later is another
// one. (Within the clock tick of born_by a later process could pass for
// it only had it ended at its start gate within that tick; it would then
// read as running, never as ended, and is never signalled by number.)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// A failed call's answer for a look: gone (ENOENT, ESRCH), else not known now.
static pidref_look look_failed(int err) {
  return plat_errno_answer(err) == PLAT_GONE ? PIDREF_GONE : PIDREF_NOT_KNOWN_NOW;
}

// Reads and parses a stat file from its start: PIDREF_RUNS stands for "a
// line was read" here.
static pidref_look read_stat_fd(int fd, stat_line* out) {
  char line[1024];
  ssize_t n;
  while ((n = pread(fd, line, sizeof line - 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return look_failed(errno);
  if (n == 0) return PIDREF_NOT_KNOWN_NOW;
  line[n] = 0;
  const char* state = stat_field(line, 3);
  const char* started = stat_field(line, 22);
  const char* code = stat_field(line, 52);
  if (!state || !started) return PIDREF_NOT_KNOWN_NOW;
  *out = stat_line{*state, strtoull(started, nullptr, 10), code ? atoi(code) : 0};
  return PIDREF_RUNS;
}

// Opens /proc/<pid>/stat (-1 with errno).
static int open_stat(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  return open(path, O_RDONLY | O_CLOEXEC);
}

// A look at the line of whatever process holds pid now, through a stat
// file opened for it; the file is kept in *fd when keep says so.
static pidref_look read_stat_pid(pid_t pid, stat_line* out, int* kept) {
  int fd = open_stat(pid);
  if (fd < 0) return look_failed(errno);
  pidref_look l = read_stat_fd(fd, out);
  if (kept && l == PIDREF_RUNS) *kept = fd;
  else close(fd);
  return l;
}

uint64_t plat_boot_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return (uint64_t)ts.tv_sec * (uint64_t)hz + (uint64_t)ts.tv_nsec / (1000000000ull / (uint64_t)hz);
}

// The program's line, by what pins it; an unpinned program is pinned here
// when the process under its pid is shown to be it.
static pidref_look program_line(plat_pidref* r, stat_line* st) {
  if (r->stat_fd >= 0) return read_stat_fd(r->stat_fd, st);
  if (r->pidfd >= 0 || r->child) {
    pidref_look l = read_stat_pid(r->pid, st, nullptr);
    // A pidfd's process not reaped after the read: the line was its own.
    if (l == PIDREF_RUNS && r->pidfd >= 0 && plat_pidfd_signal(r->pidfd, 0, 0) != 0)
      return look_failed(errno);
    return l;
  }
  int fd = -1;
  pidref_look l = read_stat_pid(r->pid, st, &fd);
  if (l != PIDREF_RUNS) return l;
  if (st->started > r->born_by) {
    close(fd);
    return PIDREF_GONE;  // a later process under the pid: the program has ended
  }
  r->stat_fd = fd;
  return PIDREF_RUNS;
}

bool pidref_open_program(pid_t pid, uint64_t born_by, plat_pidref* r) {
  *r = plat_pidref{pid, plat_pidfd_open(pid), -1, born_by, false};
  if (r->pidfd >= 0) return true;
  stat_line st{};
  return program_line(r, &st) != PIDREF_GONE;  // not pinned now: pinned by a later look
}

// Whether this process may read a zombie's exit status: the system shows
// 0 to a reader without ptrace rights over it, who is refused the link of
// its executable too.
static bool status_readable(pid_t pid, int shown) {
  if (shown != 0) return true;
  char path[64], target[16];
  snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
  return !(readlink(path, target, sizeof target) < 0 && errno == EACCES);
}

pidref_seen pidref_look_at(plat_pidref* r) {
  if (r->pidfd >= 0) {
    pollfd p = {r->pidfd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0) return {look_failed(errno), false, 0};
    if (n == 0) return {PIDREF_RUNS, false, 0};
  }
  stat_line st{};
  pidref_look l = program_line(r, &st);
  if (l != PIDREF_RUNS) return {l, false, 0};
  if (st.state != 'Z' && st.state != 'X') {
    // A pidfd that was readable belongs to a process that has exited.
    return {r->pidfd >= 0 ? PIDREF_ENDED : PIDREF_RUNS, false, 0};
  }
  bool known = st.state == 'Z' && status_readable(r->pid, st.exit_code);
  return {PIDREF_ENDED, known, known ? st.exit_code : 0};
}

bool pidref_signal(const plat_pidref& r, int sig, unsigned flags) {
  if (r.pidfd >= 0) return plat_pidfd_signal(r.pidfd, sig, flags) == 0;
  return r.child && flags == 0 && kill(r.pid, sig) == 0;  // our child, not reaped yet: the pid is its own
}

void pidref_end_group(const plat_pidref& r) {
  // A kernel before 6.9 (EINVAL) has no signal to a pidfd's group: the
  // keeper, which alone reaps the program, ends the group then.
  if (r.pidfd >= 0) plat_pidfd_signal(r.pidfd, SIGKILL, PIDFD_SIGNAL_PROCESS_GROUP);
}

void pidref_close(plat_pidref* r) {
  for (int* fd : {&r->pidfd, &r->stat_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Descriptors that stand for processes (pidfds), and waiting on one
// descriptor, or on one child of ours, with a bound.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_time.h"

#ifndef P_PIDFD
// For headers that do not define this waitid id type.
#define P_PIDFD 3
#endif

int plat_pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

int plat_pidfd_signal(int pidfd, int sig, unsigned flags) {
  return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags);
}

// Opens a pidfd for this very process to learn whether the system offers them: 0 when it does,
// else the error, with its text in why.
uint32_t plat_process_pidfd_check(char* why, size_t size) {
  int fd = plat_pidfd_open(getpid());
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  int err = errno;
  if (why && size) snprintf(why, size, "pidfd_open: %s", strerror(err));
  return plat_error_from_errno(err);
}

// A signal that interrupts poll() starts it again with only the time left, so the whole wait stays
// within ms; ms of zero or less polls once without sleeping.
bool plat_fd_readable_within(int fd, int ms) {
  int64_t until = plat_perf_counter_ms() + ms;
  for (;;) {
    int64_t left = until - plat_perf_counter_ms();
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? (int)left : 0);
    if (r >= 0) return r == 1;
    if (errno != EINTR) return false;
  }
}

// waitid without taking the status: 1 ended (info in si), 0 runs, -1 error.
static int child_peek(pid_t pid, int pidfd, siginfo_t* si) {
  *si = siginfo_t{};
  // WNOWAIT leaves the child unreaped, so its status can still be collected later; WNOHANG returns
  // at once with si_pid zero while it runs.
  int rc = pidfd >= 0 ? waitid((idtype_t)P_PIDFD, (id_t)pidfd, si, WEXITED | WNOHANG | WNOWAIT)
                      : waitid(P_PID, (id_t)pid, si, WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0) return -1;
  return si->si_pid != 0 ? 1 : 0;
}

bool plat_child_ended_within(pid_t pid, int pidfd, int ms) {
  if (pidfd >= 0) return plat_fd_readable_within(pidfd, ms);
  siginfo_t si;
  int64_t until = plat_perf_counter_ms() + ms;
  // Without a pidfd the child is looked at after 1, 2, 4, 8, 16, 32, then every 50 ms, each pause
  // cut to the time left.
  for (long step = 1;; step = step < 50 ? step * 2 : 50) {
    if (child_peek(pid, pidfd, &si) != 0) return true;  // ended, or no child of ours to wait for
    int64_t left = until - plat_perf_counter_ms();
    if (left <= 0) return false;
    timespec pause = {0, (left < step ? left : step) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

bool plat_child_status(pid_t pid, int pidfd, int* status) {
  siginfo_t si;
  if (child_peek(pid, pidfd, &si) != 1) return false;
  *status = si.si_code == CLD_EXITED ? (si.si_status & 0xff) << 8 : si.si_status & 0x7f;
  return true;
}

int plat_fd_above_std(int fd) {
  // A descriptor at 0-2 is moved to 3 or above and the original closed; if the move fails the
  // result is -1.
  if (fd < 0 || fd >= 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// The keeper: a small process forked for every created process, which
// forks the program itself and so is its parent. It is a child subreaper:
// whatever the program starts and leaves behind, also through setsid or a
// double fork, becomes the keeper's child when its own parent ends. So
// ending a job ends every process that came from it, found among the
// keeper's own children rather than among all the machine's processes.
//
// The keeper talks to its creator over a packet socket. It sends the
// program's pid once it is forked, and the program's wait status when it
// has reaped it. It receives KEEPER_ARM / KEEPER_DISARM (end everything
// when the creator lets go: the job's kill on close) and KEEPER_END (end
// everything now). The end of the socket means the creator closed its last
// handle or died: armed, the keeper ends everything and exits; else it
// waits for the program and exits. It makes system calls only, since it
// is the child of a threaded process.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_process_priv.h"

static void close_all_but(int a, int b) {
  int lo = a < b ? a : b, hi = a < b ? b : a;
  if (lo > 0) close_range(0, (unsigned)lo - 1, 0);
  if (hi > lo + 1) close_range((unsigned)lo + 1, (unsigned)hi - 1, 0);
  close_range((unsigned)hi + 1, ~0u, 0);
}

struct keeper {
  int sock, sigfd;
  pid_t program;
  bool program_reaped;
};

static void send_status(const keeper* k, int status) {
  keeper_status msg;
  msg.exited = WIFEXITED(status);
  msg.value = msg.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  send(k->sock, &msg, sizeof msg, MSG_NOSIGNAL);
}

// Reaps every child that has ended; false when there are none left.
static bool reap(keeper* k) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0) return errno != ECHILD;
    if (pid == 0) return true;
    if (pid == k->program && !k->program_reaped) {
      k->program_reaped = true;
      send_status(k, status);
    }
  }
}

// Sends SIGKILL to each child listed in /proc/self/task/<pid>/children. A
// listed pid is a child of ours that only we reap, so it cannot be reused.
static void kill_children(pid_t self) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (pid_t v = self; v > 0 && n < 15; v /= 10) digits[n++] = (char)('0' + v % 10);
  int at = 16;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/children";
  for (size_t i = 0; i < sizeof tail; i++) path[at++] = tail[i];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long pid = 0;
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        continue;
      }
      if (pid > 0) kill((pid_t)pid, SIGKILL);
      pid = 0;
    }
  }
  if (pid > 0) kill((pid_t)pid, SIGKILL);
  close(fd);
}

// Ends the program and everything it left: each round kills our children,
// whose own children then come to us, until none is left.
static void end_everything(keeper* k) {
  pid_t self = getpid();
  for (;;) {
    kill_children(self);
    if (!reap(k)) return;
    struct pollfd p = {k->sigfd, POLLIN, 0};
    poll(&p, 1, 10);
    struct signalfd_siginfo si;
    while (read(k->sigfd, &si, sizeof si) > 0) {
    }
  }
}

[[noreturn]] static void keeper_loop(keeper* k) {
  bool armed = false, attached = true;
  for (;;) {
    struct pollfd fds[2] = {{k->sigfd, POLLIN, 0}, {k->sock, POLLIN, 0}};
    if (poll(fds, attached ? 2 : 1, -1) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents) {
      struct signalfd_siginfo si;
      while (read(k->sigfd, &si, sizeof si) > 0) {
      }
      reap(k);
    }
    if (attached && fds[1].revents) {
      char c = 0;
      ssize_t n = recv(k->sock, &c, 1, MSG_DONTWAIT);
      if (n == 1 && c == KEEPER_END) end_everything(k);
      else if (n == 1) armed = c == KEEPER_ARM;
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) attached = false;
      if (!attached && armed) {
        end_everything(k);
        _exit(0);
      }
    }
    if (!attached && k->program_reaped) _exit(0);
  }
}

void keeper_main(child_plan* plan, int sock) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  setpgid(0, 0);
  signal(SIGCHLD, SIG_DFL);  // children must not be reaped by the system
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  keeper k = {sock, signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK), 0, false};
  plan->parent = getpid();
  pid_t pid = k.sigfd < 0 ? -1 : fork();
  if (pid == 0) plat_child_main(plan);
  int32_t msg = pid < 0 ? -errno : (int32_t)pid;
  close_all_but(k.sock, k.sigfd < 0 ? k.sock : k.sigfd);
  send(k.sock, &msg, sizeof msg, MSG_NOSIGNAL);
  if (pid < 0) _exit(1);
  // Set only now: the program must not inherit them.
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  k.program = pid;
  keeper_loop(&k);
}

// qx-keeper: the small program that stands between a creator and each
// program it creates (plat_keeper.cpp starts it with posix_spawn, so the
// creator is never copied). The keeper is the creator's child, which reaps
// it through its pidfd. It is a child subreaper and starts the program with
// vfork (no copy of the keeper either): whatever the program starts and
// leaves behind, also through setsid or a double fork, becomes the
// keeper's child when its own parent ends. So ending a job ends every
// process that came from it, found among the keeper's own children rather
// than among all the machine's processes. The program leads a process
// group of its own: what it sends to its group never reaches its keeper,
// and a creator can end that group without the keeper.
//
// The keeper talks to its creator over a packet socket. The program sends
// its own pid first, from before its start gate (the keeper itself waits
// in vfork until the program execs or ends), or the keeper sends -errno
// when it could not be started; the keeper sends the program's wait status
// when it has reaped it; that is the last packet, which the creator reads
// without taking it, so the socket stays readable from then on. It receives
// KEEPER_ARM / KEEPER_DISARM (end everything when the creator lets go: the
// job's kill on close), KEEPER_END (end everything now, the program's
// process group first) and KEEPER_KILL (end the program); SIGTERM is
// KEEPER_END too. Only the keeper reaps the program, so while it has not
// the pid and the group's number are the program's: a creator without
// pidfds has the keeper send its signals, which no later process under
// that pid can receive. The end of the socket means the creator closed its last
// handle or died: armed, the keeper ends everything and exits; else it
// waits for the program and exits. A keeper that was stopped is continued
// when its creator dies, so that it does so too.
//
// The program waits at its gate for one byte, which comes with the write
// end of the exec-error pipe: only the program ever holds it, so a
// successful exec tells the creator at once, whatever its keeper does.
//
// Arguments: "--probe" alone (exit 0 at once: a creator's check that the
// keeper runs), or SOCK GATE USE_STD STDIN STDOUT STDERR NICE CWD COUNT FD...
// PATH NAME ARG... (NICE "-" for none, CWD "" for none, COUNT descriptors the
// program inherits, a standard source -1 for none).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/keeper/keeper_protocol.h"
#include "platform/plat_children.h"

namespace {

struct plan {
  int sock, gate_fd;
  bool use_std;
  int std_src[3];
  bool set_nice;
  int nice;
  const char* cwd;
  int* keep;  // sorted: the inherited descriptors, the gate and the error pipe
  int keep_count;
  const int* inherit;
  int inherit_count;
  const char* path;  // the program
  char** argv;       // its arguments, its name first
  pid_t parent;
};



int fd_arg(const char* s) {
  char* end;
  long v = strtol(s, &end, 10);
  return *s && !*end && v >= -1 && v < 1 << 30 ? (int)v : -2;
}

void add_keep(plan* p, int fd) {
  int i = p->keep_count++;
  while (i > 0 && p->keep[i - 1] > fd) {
    p->keep[i] = p->keep[i - 1];
    i--;
  }
  p->keep[i] = fd;
}

// False when the arguments are not what plat_keeper.cpp passes.
bool parse(int argc, char** argv, plan* p) {
  if (argc < 12) return false;
  p->sock = fd_arg(argv[1]);
  p->gate_fd = fd_arg(argv[2]);
  p->use_std = strcmp(argv[3], "1") == 0;
  for (int i = 0; i < 3; i++) p->std_src[i] = fd_arg(argv[4 + i]);
  p->set_nice = strcmp(argv[7], "-") != 0;
  p->nice = p->set_nice ? atoi(argv[7]) : 0;
  p->cwd = *argv[8] ? argv[8] : nullptr;
  int count = fd_arg(argv[9]);
  if (p->sock < 3 || p->gate_fd < 3 || count < 0 || argc < 12 + count) return false;
  int* inherit = (int*)malloc(sizeof(int) * ((size_t)count + 1));
  // Twice the room: main's list of the keeper's own descriptors follows.
  p->keep = (int*)malloc(sizeof(int) * ((size_t)count + 6) * 2);
  if (!inherit || !p->keep) return false;
  p->keep_count = 0;
  for (int i = 0; i < count; i++) {
    inherit[i] = fd_arg(argv[10 + i]);
    if (inherit[i] < 3) return false;
    add_keep(p, inherit[i]);
  }
  add_keep(p, p->gate_fd);
  p->inherit = inherit;
  p->inherit_count = count;
  p->path = argv[10 + count];
  p->argv = argv + 11 + count;
  return true;
}

// Closes every descriptor from lo up that is not in the sorted list.
void close_all_but(unsigned lo, const int* keep, int n) {
  for (int i = 0; i < n; i++) {
    if ((unsigned)keep[i] < lo) continue;
    if ((unsigned)keep[i] > lo) close_range(lo, (unsigned)keep[i] - 1, 0);
    lo = (unsigned)keep[i] + 1;
  }
  close_range(lo, ~0u, 0);
}

// ---- the program ----

[[noreturn]] void child_fail(int err_fd) {
  int err = errno;
  ssize_t w = err_fd >= 0 ? write(err_fd, &err, sizeof err) : 0;
  (void)w;
  _exit(127);
}

// Waits for the gate's byte; -1 when the gate closed without it, else the
// exec-error pipe's end that came with it (-2 when none came).
int wait_at_gate(int gate_fd) {
  char go = 0;
  iovec iov = {&go, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = room;
  m.msg_controllen = sizeof room;
  ssize_t n;
  while ((n = recvmsg(gate_fd, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
    return -2;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Runs in the program, started with vfork, until it execs: it shares the
// keeper's memory, so it only makes system calls and writes its own stack.
[[noreturn]] void child_main(const plan* c) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != c->parent) _exit(127);
  setpgid(0, 0);
  int32_t self = (int32_t)getpid();
  if (send(c->sock, &self, sizeof self, MSG_NOSIGNAL) != (ssize_t)sizeof self) _exit(127);
  if (c->use_std) {
    int tmp[3];
    for (int i = 0; i < 3; i++) tmp[i] = c->std_src[i] >= 0 ? fcntl(c->std_src[i], F_DUPFD_CLOEXEC, 3) : -1;
    for (int i = 0; i < 3; i++) {
      if (tmp[i] >= 0) dup2(tmp[i], i);
      else close(i);
    }
  }
  close_all_but(3, c->keep, c->keep_count);
  for (int i = 0; i < c->inherit_count; i++) fcntl(c->inherit[i], F_SETFD, 0);
  fcntl(c->gate_fd, F_SETFD, FD_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err_fd = wait_at_gate(c->gate_fd);
  if (err_fd == -1) _exit(127);
  if (c->cwd && chdir(c->cwd) != 0) child_fail(err_fd);
  if (c->set_nice) setpriority(PRIO_PROCESS, 0, c->nice);
  execv(c->path, c->argv);
  child_fail(err_fd);
}

// ---- the keeper ----

struct keeper {
  int sock, sigfd;
  pid_t program;
  bool program_reaped;
};

void send_status(const keeper* k, int status) {
  keeper_status msg;
  msg.exited = WIFEXITED(status);
  msg.value = msg.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  send(k->sock, &msg, sizeof msg, MSG_NOSIGNAL);
}

// Reaps every child that has ended; false when there are none left.
bool reap(keeper* k) {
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
void kill_children(pid_t self) {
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
  plat_each_child(fd, [](pid_t pid) { kill(pid, SIGKILL); });
  close(fd);
}

// Drains the signal descriptor; true when a SIGTERM was among the signals.
bool drain_signals(const keeper* k) {
  bool term = false;
  struct signalfd_siginfo si;
  while (read(k->sigfd, &si, sizeof si) > 0) term = term || si.ssi_signo == SIGTERM;
  return term;
}

// Kills the program (or, with group, its process group), unless it has
// been reaped: only we reap it, so the numbers are still its own.
void kill_program(const keeper* k, bool group) {
  if (!k->program_reaped) kill(group ? -k->program : k->program, SIGKILL);
}

// Ends the program and everything it left: each round kills our children,
// whose own children then come to us, until none is left.
void end_everything(keeper* k) {
  pid_t self = getpid();
  kill_program(k, true);
  for (;;) {
    kill_children(self);
    if (!reap(k)) return;
    struct pollfd p = {k->sigfd, POLLIN, 0};
    poll(&p, 1, 10);
    drain_signals(k);
  }
}

// Whether a read of the creator's socket that failed with err leaves
// orders to read: an interruption, nothing yet, or ECONNRESET, which the
// creator's close gives once, before the orders it sent last (it closed
// with our status unread). Only the end of the socket (a read of 0)
// detaches us; any other error does too.
bool socket_goes_on(int err) { return err == EINTR || err == EAGAIN || err == ECONNRESET; }

[[noreturn]] void keeper_loop(keeper* k) {
  bool armed = false, attached = true;
  for (;;) {
    struct pollfd fds[2] = {{k->sigfd, POLLIN, 0}, {k->sock, POLLIN, 0}};
    if (poll(fds, attached ? 2 : 1, -1) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents) {
      bool term = drain_signals(k);
      reap(k);
      if (term) end_everything(k);
    }
    if (attached && fds[1].revents) {
      char c = 0;
      ssize_t n = recv(k->sock, &c, 1, MSG_DONTWAIT);
      if (n == 1 && c == KEEPER_END) end_everything(k);
      else if (n == 1 && c == KEEPER_KILL) kill_program(k, false);
      else if (n == 1) armed = c == KEEPER_ARM;
      else if (n == 0 || !socket_goes_on(errno)) attached = false;
      if (!attached && armed) {
        end_everything(k);
        _exit(0);
      }
    }
    if (!attached && k->program_reaped) _exit(0);
  }
}

// Closes what the creator held without close-on-exec besides the plan's
// own descriptors: it is not ours to keep.
void close_foreign(const plan* p) {
  plan mine = *p;
  mine.keep = p->keep + p->inherit_count + 6;
  for (int i = 0; i < p->keep_count; i++) mine.keep[i] = p->keep[i];
  const int own[] = {p->sock, p->std_src[0], p->std_src[1], p->std_src[2]};
  for (int fd : own)
    if (fd >= 3) add_keep(&mine, fd);
  close_all_but(3, mine.keep, mine.keep_count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0) return 0;  // the creator's start-up check
  plan p{};
  if (!parse(argc, argv, &p)) return 2;
  close_foreign(&p);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  keeper k = {p.sock, signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK), 0, false};
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The creator's end (its creating thread's, or a stop of the keeper in
  // between) continues a stopped keeper, which then sees its socket end.
  prctl(PR_SET_PDEATHSIG, SIGCONT);
  setpgid(0, 0);
  p.parent = getpid();
  pid_t pid = k.sigfd < 0 ? -1 : vfork();
  if (pid == 0) child_main(&p);
  if (pid < 0) {
    int32_t msg = k.sigfd < 0 || errno == 0 ? -EAGAIN : -errno;
    send(k.sock, &msg, sizeof msg, MSG_NOSIGNAL);
    _exit(1);
  }
  k.program = pid;
  int last[2] = {k.sock < k.sigfd ? k.sock : k.sigfd, k.sock < k.sigfd ? k.sigfd : k.sock};
  close_all_but(0, last, 2);
  // Set only now: the program must not inherit them. A service manager
  // that signals every process of the service (systemctl kill) must not
  // end the keeper, whose end would end its program.
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  keeper_loop(&k);
}

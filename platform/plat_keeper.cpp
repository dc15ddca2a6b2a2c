// The creator's side of its keepers (qx-keeper): reading what a keeper
// says, reading what it cannot say (stopped or gone), ending a program's
// group without it, and reaping keepers, which are our children.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_process_priv.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1u << 2)
#endif

// How long creation waits for a keeper's first packet: a keeper answers
// within milliseconds, also on a loaded machine; one that does not is
// ended and the creation fails.
static const int k_first_answer_ms = 5000;
// How long a keeper that has just reaped its program may take to say so.
static const int k_status_ms = 200;

static int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Polls one descriptor for input up to ms, across interruptions.
static bool readable_within(int fd, int ms) {
  int64_t until = now_ms() + ms;
  for (;;) {
    int64_t left = until - now_ms();
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? (int)left : 0);
    if (r >= 0) return r == 1;
    if (errno != EINTR) return false;
  }
}

int keeper_peek_status(int sock, keeper_status* st) {
  ssize_t n = recv(sock, st, sizeof *st, MSG_PEEK | MSG_DONTWAIT);
  if (n == (ssize_t)sizeof *st) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return n > 0 ? 0 : -1;  // a short packet is no status; the end of the socket is the keeper's
}

bool keeper_await_status(int sock, keeper_status* st) {
  return readable_within(sock, k_status_ms) && keeper_peek_status(sock, st) == 1;
}

// Field n (1-based, n >= 3) of a /proc/<pid>/stat line.
static const char* stat_field(const char* line, int n) {
  const char* at = strrchr(line, ')');
  if (!at) return nullptr;
  at += 2;  // field 3
  for (int i = 3; i < n && at; i++) {
    at = strchr(at, ' ');
    if (at) at++;
  }
  return at;
}

bool keeper_zombie_status(pid_t program, pid_t keeper, int* status) {
  char path[64], line[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)program);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return false;
  line[n] = 0;
  const char* state = stat_field(line, 3);
  const char* parent = stat_field(line, 4);
  const char* code = stat_field(line, 52);
  if (!state || *state != 'Z' || !parent || atoi(parent) != (int)keeper || !code) return false;
  *status = atoi(code);
  return true;
}

void keeper_end_group(int program_pidfd, pid_t program) {
  if (syscall(SYS_pidfd_send_signal, program_pidfd, SIGKILL, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) == 0) return;
  if (errno != EINVAL) return;  // ESRCH: no process left in the group
  // A kernel without group signals by pidfd: the group's number is sure
  // to be the program's only while the program runs.
  struct pollfd ended = {program_pidfd, POLLIN, 0};
  if (poll(&ended, 1, 0) == 0) kill(-program, SIGKILL);
}

uint32_t keeper_first_answer(int sock, int32_t* got) {
  if (!readable_within(sock, k_first_answer_ms)) return PLAT_ERROR_TIMEOUT;
  // Room for a larger packet, so that a status (the program ended before
  // it could send its pid) is told apart from a pid.
  union {
    int32_t pid;
    keeper_status status;
  } packet{};
  ssize_t n;
  while ((n = recv(sock, &packet, sizeof packet, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n != (ssize_t)sizeof packet.pid) return plat_error_from_errno(EAGAIN);
  *got = packet.pid;
  return 0;
}

bool keeper_ended_status(int keeper_pidfd, int* status) {
  if (!readable_within(keeper_pidfd, k_status_ms)) return false;
  siginfo_t si{};
  // WNOWAIT: the keeper is still reaped by whoever reaps it.
  if (waitid((idtype_t)P_PIDFD, (id_t)keeper_pidfd, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0)
    return false;
  *status = si.si_code == CLD_EXITED ? (si.si_status & 0xff) << 8 : si.si_status & 0x7f;
  return true;
}

// ---- reaping ----

static std::mutex g_reap_lock;
static std::vector<int> g_reap_fds;  // pidfds of keepers not reaped yet
static bool g_reaper_running;
static std::condition_variable g_reap_added;

// True when the keeper has been reaped (or is no child of ours any more):
// its pidfd is closed then.
static bool reap_now(int pidfd) {
  siginfo_t si{};
  if (waitid((idtype_t)P_PIDFD, (id_t)pidfd, &si, WEXITED | WNOHANG) == 0 && si.si_pid == 0) return false;
  close(pidfd);
  return true;
}

// Sleeps until a keeper of the list ends (one added meanwhile is looked at
// within a second), reaps what ended, and ends once none has been left for
// a second (so that a run of creations shares one thread).
static void* reaper_main(void*) {
  std::unique_lock<std::mutex> guard(g_reap_lock);
  for (;;) {
    if (g_reap_fds.empty() &&
        !g_reap_added.wait_for(guard, std::chrono::seconds(1), [] { return !g_reap_fds.empty(); }))
      break;
    std::vector<pollfd> fds;
    for (int fd : g_reap_fds) fds.push_back({fd, POLLIN, 0});
    guard.unlock();
    poll(fds.data(), fds.size(), 1000);
    guard.lock();
    std::erase_if(g_reap_fds, reap_now);
  }
  g_reaper_running = false;
  return nullptr;
}

// Starts the reaper thread with every signal blocked; call under the lock.
static void start_reaper() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  g_reaper_running = pthread_create(&t, &attr, reaper_main, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The list is held across a fork; the forked copy of a creator has no
// reaper thread, and the keepers listed are not its children.
static void reap_list_hold() { g_reap_lock.lock(); }
static void reap_list_let_go() { g_reap_lock.unlock(); }
static void reap_list_forked() {
  for (int fd : g_reap_fds) close(fd);
  g_reap_fds.clear();
  g_reaper_running = false;
  g_reap_lock.unlock();
}

void keeper_reap_later(int keeper_pidfd) {
  static const int registered = pthread_atfork(reap_list_hold, reap_list_let_go, reap_list_forked);
  (void)registered;
  if (keeper_pidfd < 0 || reap_now(keeper_pidfd)) return;
  std::lock_guard<std::mutex> guard(g_reap_lock);
  std::erase_if(g_reap_fds, reap_now);  // also when no thread could be started
  g_reap_fds.push_back(keeper_pidfd);
  if (!g_reaper_running) start_reaper();
  else g_reap_added.notify_one();
}

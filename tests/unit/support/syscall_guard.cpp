/*
 * Runs test code in forked children under seccomp filters and collects their results. filter_calls
 * returns a chosen action for listed calls, and refuse_calls makes listed calls fail with an
 * errno. run_without_syscalls and run_in_subreaper fork, install a filter and run fn, then turn
 * the exit status into a result that child_outcome explains, using a shared page where child_fails
 * leaves a reason.
 */
#include "tests/unit/support/syscall_guard.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace qx_test {

int filter_calls(const std::vector<long>& syscalls, uint32_t action, unsigned flags) {
  std::vector<sock_filter> prog;
  // The syscall number is loaded once; for each listed call, a match falls into the return of
  // action, and a mismatch skips that one return, so anything unmatched reaches the final allow.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long nr : syscalls) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
  // No-new-privs must be set before an unprivileged process may install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
}

static bool filter(const std::vector<long>& syscalls, uint32_t action) { return filter_calls(syscalls, action) >= 0; }

// Each listed call answers err (and only for the listed second argument
// when op is given); everything else is allowed.
bool refuse_calls(const std::vector<refusal>& refused) {
  std::vector<sock_filter> prog;
  for (const refusal& r : refused) {
    // The errno is masked to the 16-bit data field of the return value.
    uint32_t action = SECCOMP_RET_ERRNO | ((uint32_t)r.err & SECCOMP_RET_DATA);
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Each entry loads nr again, since the previous one may have loaded an argument. On a
    // mismatch, a jump of 3 skips the argument load, the test and the return; JSET matches when
    // args[0] shares any bit with bits.
    if (r.bits) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)r.nr, 0, 3));
      prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.bits, 0, 1));
    } else if (r.op < 0) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)r.nr, 0, 1));
    } else {
      // With op, args[1] must equal op; with op below 0 and no bits, the number alone matches.
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)r.nr, 0, 3));
      prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)r.op, 0, 1));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// A page shared with the forked child, where child_fails writes its reason.
static char* g_note;
enum { k_note_size = 4096 };

static void clear_note() {
  if (!g_note) {
    // MAP_SHARED keeps the page common to parent and child across fork, so a note the child writes
    // reaches child_outcome.
    void* p = mmap(nullptr, k_note_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    g_note = p == MAP_FAILED ? nullptr : (char*)p;
  }
  if (g_note) g_note[0] = '\0';
}

int child_fails(int code, const char* format, ...) {
  if (!g_note) clear_note();  // a step run in this process, before any child
  if (!g_note) return code;
  va_list args;
  va_start(args, format);
  vsnprintf(g_note, k_note_size, format, args);
  va_end(args);
  return code;
}

std::string child_outcome(int result) {
  if (result == 0) return "passed";
  if (result == -1) return "the child could not be made or its filter not installed";
  if (result == k_still_blocked) return "still blocked at its time-out (killed)";
  if (result == k_left_running) return "a process it started still ran 10 s after it returned";
  // Results above 128 come from the 128 + signal encoding of the run functions.
  if (result > 128) return std::string("killed by signal ") + strsignal(result - 128);
  std::string note = g_note ? g_note : "";
  return "step " + std::to_string(result) + " failed: " + (note.empty() ? "(no reason recorded)" : note);
}

int run_without_syscalls(const std::vector<long>& syscalls, const std::function<void()>& setup,
                         const std::function<int()>& fn) {
  clear_note();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setup();
    _exit(filter(syscalls, SECCOMP_RET_KILL_PROCESS) ? fn() & 0x7f : 127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  return code == 127 ? -1 : code;
}

// Reaps what has ended; true when no child is left.
static bool no_children_left() {
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0) return errno == ECHILD;
    if (pid == 0) return false;
  }
}

int run_in_subreaper(long nr, int err, const std::function<int()>& fn, int timeout_ms) {
  std::vector<refusal> refused;
  if (nr >= 0) refused.push_back({nr, err});
  return run_in_subreaper(refused, fn, timeout_ms);
}

int run_in_subreaper(const std::vector<refusal>& refused, const std::function<int()>& fn,
                     int timeout_ms) {
  clear_note();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // As subreaper, this child inherits fn's orphaned descendants, so no_children_left can reap
    // and wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!refused.empty() && !refuse_calls(refused)) _exit(127);
    // fn's result is kept to 0..63; the child then waits up to 500 × 20 ms = 10 s for its
    // descendants to end.
    int rc = fn() & 0x3f;
    for (int i = 0; i < 500; i++) {
      if (no_children_left()) _exit(rc);
      usleep(20 * 1000);
    }
    _exit(k_left_running);
  }
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  pollfd p = {fd, POLLIN, 0};
  // The pidfd becomes readable when the child ends; no pidfd, or nothing within timeout_ms, counts
  // as still blocked, and the child is killed.
  bool ended = fd >= 0 && poll(&p, 1, timeout_ms) == 1;
  if (fd >= 0) close(fd);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return k_still_blocked;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  return code == 127 ? -1 : code;
}

long thread_wakeups() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  // ru_nvcsw counts the thread's voluntary context switches, one each time it blocked.
  return ru.ru_nvcsw;
}

bool pid_ends_within(int pid, int ms) {
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return true;  // already gone
  pollfd pfd = {fd, POLLIN, 0};
  bool ended = poll(&pfd, 1, ms) == 1;
  close(fd);
  return ended;
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  // The command name in parentheses may itself hold spaces or parentheses, so the last ')' is
  // used; the state letter follows it, and the parent pid starts 4 characters past it.
  return paren == std::string::npos ? 0 : atoi(line.c_str() + paren + 4);
}

}  // namespace qx_test

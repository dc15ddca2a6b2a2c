// A program is taken for ended only on a sure sign, and no signal of ours
// reaches a process we did not start: a look at the system that fails for
// lack of resources, a start time that could not be read, a pid that comes
// round again between a look and a signal, a keeper that does not run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/frozen_process.h"
#include "tests/unit/support/full_table.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/pid_namespace.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/syscall_trap.h"
#include "tests/unit/support/test_root.h"

namespace {

const std::string kChild = qx_test::helper_path("proc_child");
const uint32_t kKilled = 0xE0000009u;

class ProcessSigns : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

// A program that sleeps until it is ended, in a job of its own.
bool start_sleeper(wnq_process* p) {
  const char* args[] = {"sleep", "300000"};
  return wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, p);
}

void close_process(wnq_process* p) {
  if (p->process) plat_close(p->process);
  if (p->job) plat_close(p->job);
  *p = wnq_process{};
}

// With pidfd_open refused, the descriptor table full for a while: the
// program that runs on is not taken for ended then or later, its code
// reads "still active", and it can be terminated.
int full_table_steps(wnq_process* p) {
  uint32_t code = 0;
  {
    qx_test::FullTable table;
    if (!table.full()) return qx_test::child_fails(2, "the table could not be filled");
    if (plat_wait(p->process, 100) != PLAT_WAIT_TIMEOUT)
      return qx_test::child_fails(3, "the wait said ended while the table was full");
    if (!plat_process_exit_code(p->process, &code) || code != PLAT_STILL_ACTIVE)
      return qx_test::child_fails(4, "the exit code read 0x%08X while the table was full", code);
    if (wnq_system_process_status_timed(0, p, &code)) return qx_test::child_fails(5, "the status query said ended");
  }
  if (plat_wait(p->process, 100) != PLAT_WAIT_TIMEOUT)
    return qx_test::child_fails(6, "the wait said ended once the table was back");
  if (!plat_process_exit_code(p->process, &code) || code != PLAT_STILL_ACTIVE)
    return qx_test::child_fails(7, "the exit code read 0x%08X once the table was back", code);
  wnq_system_kill_process(p);
  if (!wnq_system_process_status_timed(30, p, &code) || code != kKilled)
    return qx_test::child_fails(8, "terminated, the status is 0x%08X", code);
  return 0;
}

int full_table_during_a_wait() {
  wnq_process p{};
  if (!start_sleeper(&p)) return qx_test::child_fails(1, "the creation failed");
  pid_t pid = (pid_t)p.pid;
  int rc = full_table_steps(&p);
  close_process(&p);  // its job ends it, whatever failed
  if (rc == 0 && !qx_test::pid_ends_within(pid, qx_test::load_scaled_ms(10000)))
    return qx_test::child_fails(9, "the program runs on");
  return rc;
}

TEST_F(ProcessSigns, LookThatFailsForLackOfDescriptorsEndsNothing) {
  for (int err : {EPERM, EAGAIN}) {
    int rc = qx_test::run_in_subreaper(SYS_pidfd_open, err, full_table_during_a_wait, 120000);
    EXPECT_EQ(rc, 0) << "pidfd_open refused with " << strerrorname_np(err) << ": " << qx_test::child_outcome(rc);
  }
}

// Whether path is /proc/<digits>/stat.
bool is_stat_path(const std::string& path) {
  static const std::regex stat_path("/proc/[0-9]+/stat");
  return std::regex_match(path, stat_path);
}

// Whether our child pid has ended (it is reaped then); false while it runs.
bool child_ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// The start time of the program could not be read when it was created;
// its keeper is killed, the program ends with it, and a process of the
// test takes its pid: waiting on, terminating or ending the job of the
// process that was ours hits that one in no way.
int unread_start_time() {
  std::atomic<bool> refuse{true};
  bool trapped = qx_test::trap_calls({SYS_openat}, [&](const qx_test::trapped_call& c) {
    return refuse && is_stat_path(qx_test::text_of(c.pid, c.args[1])) ? EMFILE : 0;
  });
  if (!trapped) return qx_test::child_fails(1, "no user notification: %s", strerror(errno));
  wnq_process p{};
  bool started = start_sleeper(&p);
  refuse = false;
  if (!started) return qx_test::child_fails(2, "the creation failed");
  pid_t program = (pid_t)p.pid, keeper = (pid_t)qx_test::parent_of((int)program);
  if (keeper <= 1 || kill(keeper, SIGKILL) != 0) return qx_test::child_fails(3, "no keeper to kill");
  // The program dies with its keeper and comes to us, its namespace's
  // first process, once the keeper has ended (left for its reaper).
  siginfo_t si{};
  if (waitid(P_PID, (id_t)keeper, &si, WEXITED | WNOWAIT) != 0 || waitpid(program, nullptr, 0) != program)
    return qx_test::child_fails(4, "the program did not come to us: %s", strerror(errno));
  pid_t other = qx_test::fork_at(program);
  if (other < 0) return qx_test::child_fails(5, "the pid %d was not given again", (int)program);
  uint32_t code = 0;
  wnq_system_process_status_timed(1, &p, &code);
  wnq_system_kill_process(&p);
  plat_process_terminate(p.process, kKilled);
  close_process(&p);
  bool hit = child_ended(other);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  if (hit) return qx_test::child_fails(6, "the process that took the program's pid was killed");
  return 0;
}

TEST_F(ProcessSigns, ProgramWhoseStartTimeWasNotReadIsNeverSignalledByNumber) {
  int rc = qx_test::run_in_pid_namespace(unread_start_time, 120000, {{SYS_pidfd_open, EPERM}});
  if (rc == qx_test::k_no_pid_namespace) GTEST_SKIP() << "no pid namespace with a /proc of its own here";
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

// Whether /proc shows no process pid (reaped; not a zombie).
bool pid_free(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0 && errno == ENOENT;
}

// Where the creator signals the program by number, the trap holds that
// signal and meanwhile the program ends, its keeper reaps it and a process
// of the test takes its pid; the signal then goes on. The creator's
// terminate must reach the program it started and nothing else.
int pid_reused_before_the_signal() {
  std::atomic<pid_t> program{0}, keeper{0}, other{-1};
  bool trapped = qx_test::trap_calls({SYS_kill}, [&](const qx_test::trapped_call& c) {
    pid_t target = (pid_t)(int)c.args[0];
    if (program == 0 || c.pid == keeper || (target != program && target != -program) || other >= 0) return 0;
    kill(program, SIGKILL);  // not reaped yet: still the program
    for (int64_t until = qx_test::load_scaled_ms(10000); until > 0 && !pid_free(program); until -= 1) usleep(1000);
    other = qx_test::fork_at(program);
    return 0;
  });
  if (!trapped) return qx_test::child_fails(1, "no user notification: %s", strerror(errno));
  wnq_process p{};
  if (!start_sleeper(&p)) return qx_test::child_fails(2, "the creation failed");
  keeper = (pid_t)qx_test::parent_of((int)p.pid);
  program = (pid_t)p.pid;
  wnq_system_kill_process(&p);
  uint32_t code = 0;
  bool ended = wnq_system_process_status_timed(30, &p, &code);
  close_process(&p);
  pid_t o = other;
  bool hit = o > 0 && child_ended(o);
  if (o > 0) {
    kill(o, SIGKILL);
    waitpid(o, nullptr, 0);
  }
  if (hit) return qx_test::child_fails(3, "the signal hit the process that took the program's pid");
  if (!ended) return qx_test::child_fails(4, "the program did not end");
  if (o < 0 && code != kKilled) return qx_test::child_fails(5, "terminated, the code is 0x%08X", code);
  return 0;
}

TEST_F(ProcessSigns, TerminateNeverHitsAProcessThatTookTheProgramsPid) {
  int rc = qx_test::run_in_pid_namespace(pid_reused_before_the_signal, 120000, {{SYS_pidfd_open, EPERM}});
  if (rc == qx_test::k_no_pid_namespace) GTEST_SKIP() << "no pid namespace with a /proc of its own here";
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

// How long fn takes, in milliseconds.
template <typename F>
int64_t ms_of(F fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The state letter of thread tid of process pid ('?' when unreadable).
char state_of(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid) + (pid == tid ? "" : "/task/" + std::to_string(tid)) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return '?';
  char line[1024] = "";
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* paren = strrchr(line, ')');
  return paren && paren[1] && paren[2] ? paren[2] : '?';
}

// Waits (bounded) until pred holds; its last answer.
template <typename F>
bool within(int ms, F pred) {
  for (int64_t left = qx_test::load_scaled_ms(ms); left > 0; left--) {
    if (pred()) return true;
    usleep(1000);
  }
  return pred();
}

// The program ends while its keeper is frozen (a cgroup freezer: it shows
// 'D') or stopped, and nothing has looked at it yet: the exit-code query
// does not wait for the keeper, and a terminate from another thread,
// made while the query is in the kernel (asleep, where it waits), is not
// held behind it.
int keeper_that_does_not_run(bool frozen) {
  wnq_process p{};
  if (!start_sleeper(&p)) return qx_test::child_fails(1, "the creation failed");
  pid_t program = (pid_t)p.pid, keeper = (pid_t)qx_test::parent_of((int)program);
  if (keeper <= 1) return qx_test::child_fails(2, "no keeper");
  std::unique_ptr<qx_test::FrozenProcess> freeze;
  if (frozen) {
    freeze = std::make_unique<qx_test::FrozenProcess>(keeper);
    if (!freeze->ok()) return qx_test::child_fails(50, "%s", freeze->why().c_str());
  } else if (kill(keeper, SIGSTOP) != 0) {
    return qx_test::child_fails(3, "the keeper could not be stopped");
  }
  kill(program, SIGKILL);
  if (!within(10000, [&] { return state_of(program, program) == 'Z'; }))
    return qx_test::child_fails(4, "the program did not end");
  uint32_t code = 0, again = 0;
  std::atomic<pid_t> query_tid{0};
  std::atomic<bool> query_done{false};
  int64_t query_ms = -1, terminate_ms = -1;
  std::thread query([&] {
    query_tid = (pid_t)syscall(SYS_gettid);
    query_ms = ms_of([&] { plat_process_exit_code(p.process, &code); });
    query_done = true;
  });
  within(10000, [&] { return query_done || (query_tid && state_of(getpid(), query_tid) == 'S'); });
  terminate_ms = ms_of([&] { plat_process_terminate(p.process, kKilled); });
  query.join();
  int64_t bound = qx_test::load_scaled_ms(1000);
  int rc = 0;
  if (query_ms > bound) rc = qx_test::child_fails(5, "the exit-code query took %lld ms", (long long)query_ms);
  else if (terminate_ms > bound)
    rc = qx_test::child_fails(6, "the terminate beside it took %lld ms", (long long)terminate_ms);
  else if (plat_process_exit_code(p.process, &again) && again == PLAT_STILL_ACTIVE)
    rc = qx_test::child_fails(7, "the ended program reads as still active");
  if (freeze) freeze->thaw();
  else kill(keeper, SIGCONT);
  close_process(&p);
  return rc;
}

TEST_F(ProcessSigns, KeeperThatDoesNotRunIsNotWaitedFor) {
  for (long refused : {-1L, (long)SYS_pidfd_open}) {
    for (bool frozen : {true, false}) {
      std::string what = std::string(frozen ? "keeper frozen" : "keeper stopped") +
                         (refused < 0 ? "" : ", pidfd_open refused");
      int rc = qx_test::run_in_subreaper(refused, EPERM, [&] { return keeper_that_does_not_run(frozen); }, 120000);
      if (rc == 50) {
        std::printf("%s: skipped, no freezer here (%s)\n", what.c_str(), qx_test::child_outcome(rc).c_str());
        continue;
      }
      EXPECT_EQ(rc, 0) << what << ": " << qx_test::child_outcome(rc);
    }
  }
}

}  // namespace

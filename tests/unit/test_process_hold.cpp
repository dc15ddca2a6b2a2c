// Creation and exit that no keeper can hold or break: a keeper stopped
// while it starts the program or while its program ends, a keeper that
// reports late, a creator that ends with a stopped keeper, a system
// without pidfds, a program that exits while its reaper works, and the
// texts every creation failure carries.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/helper_child.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

const std::string kChild = qx_test::helper_path("proc_child");

class ProcessHold : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

bool pid_ends_within(pid_t pid, int ms) { return qx_test::pid_ends_within(pid, ms); }

// Creates line suspended; the program's keeper in *keeper.
bool create_suspended(const std::string& line, plat_process_information* pi, pid_t* keeper) {
  plat_startup_info si{};
  if (!plat_process_create(line.c_str(), false, PLAT_CREATE_SUSPENDED, nullptr, &si, pi)) return false;
  *keeper = (pid_t)qx_test::parent_of((int)pi->pid);
  return *keeper > 1;
}

// Resumes on another thread, so that a resume held without bound shows as
// a failure, not as a test that never ends; false when it was held
// (the keeper is then continued, which releases it).
bool resume_within(plat_handle thread, int ms, pid_t keeper, uint32_t* result, uint32_t* err) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    *result = plat_thread_resume(thread);
    *err = plat_last_error();
    done = true;
  });
  for (int waited = 0; !done && waited < ms; waited += 10) usleep(10 * 1000);
  bool in_time = done;
  if (!in_time) kill(keeper, SIGCONT);
  t.join();
  return in_time;
}

// A keeper stopped in the window where it starts the program (a stop, a
// debugger, a freezer) holds neither the resume nor the exec's result:
// the program runs and ends with its own code, and an exec that fails
// says why.
TEST_F(ProcessHold, ResumeIsNotHeldByAStoppedKeeper) {
  std::string script = root_.file("no-interpreter");
  qx_test::write_file(script, "#!/nonexistent/interpreter\n");
  chmod(script.c_str(), 0755);
  struct Case {
    const char* what;
    std::string line;
    uint32_t resumed;  // what plat_thread_resume gives
    uint32_t error;    // its last error when it failed
  } cases[] = {
      {"a program that runs", "\"" + kChild + "\" exit 7", 1, 0},
      {"an exec that fails", "\"" + script + "\"", 0xFFFFFFFFu, PLAT_ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    plat_process_information pi{};
    pid_t keeper = 0;
    ASSERT_TRUE(create_suspended(c.line, &pi, &keeper)) << c.what;
    ASSERT_EQ(kill(keeper, SIGSTOP), 0) << c.what;
    uint32_t result = 0, err = 0;
    bool in_time = resume_within(pi.thread, qx_test::load_scaled_ms(10000), keeper, &result, &err);
    EXPECT_TRUE(in_time) << c.what << ": the resume waited for the stopped keeper until it was continued";
    EXPECT_EQ(result, c.resumed) << c.what;
    if (c.resumed == 0xFFFFFFFFu) {
      EXPECT_EQ(err, c.error) << c.what;
    }
    if (c.resumed == 1) {
      EXPECT_EQ(plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(30000)), PLAT_WAIT_OBJECT_0) << c.what << ": its end is seen";
      uint32_t code = 0;
      EXPECT_TRUE(plat_process_exit_code(pi.process, &code));
      EXPECT_EQ(code, 7u) << c.what << ": its code, with the keeper still stopped";
    }
    kill(keeper, SIGCONT);
    plat_close(pi.thread);
    plat_close(pi.process);
  }
}

// Drops CAP_SYS_PTRACE from this process: it can no longer read what
// the system shows only to a tracer of another user's process.
bool drop_ptrace_right() {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  data[CAP_SYS_PTRACE / 32].permitted &= ~(1u << (CAP_SYS_PTRACE % 32));
  return syscall(SYS_capset, &head, data) == 0;
}

// A program ends while its keeper is stopped, and this process may not
// read the program's status from the system (it runs as another user and
// we have no right to trace it: the system shows 0 then). The code is not
// known: it is not taken for a success, the process is not signalled yet,
// and once the keeper reports, however late, the real code is there.
TEST_F(ProcessHold, ExitCodeIsKeptHoweverLateItsKeeperReports) {
  if (geteuid() != 0) GTEST_SKIP() << "changing credentials needs root";
  int rc = qx_test::run_in_subreaper(
      -1, 0,
      [] {
        if (!drop_ptrace_right()) return 1;
        std::string line = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"sleep 0.3; exit 3\"";
        plat_startup_info si{};
        plat_process_information pi{};
        if (!plat_process_create(line.c_str(), false, 0, nullptr, &si, &pi)) return 2;
        pid_t keeper = (pid_t)qx_test::parent_of((int)pi.pid);
        if (keeper <= 1 || kill(keeper, SIGSTOP) != 0) return 3;
        if (!qx_test::pid_ends_within((int)pi.pid, 30000)) return 4;
        uint32_t early = 0, late = 0;
        uint32_t held = plat_wait(pi.process, 300);
        plat_process_exit_code(pi.process, &early);
        kill(keeper, SIGCONT);
        if (held != PLAT_WAIT_TIMEOUT || early != PLAT_STILL_ACTIVE) {
          fprintf(stderr, "with the keeper stopped the wait gave %u, the code 0x%08X\n", held, early);
          return 5;
        }
        if (plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(30000)) != PLAT_WAIT_OBJECT_0) return 4;
        plat_process_exit_code(pi.process, &late);
        plat_close(pi.thread);
        plat_close(pi.process);
        if (late != 3) {
          fprintf(stderr, "once the keeper reported: 0x%08X, not 3\n", late);
          return 6;
        }
        return 0;
      },
      60000);
  EXPECT_EQ(rc, 0) << "1 capset, 2 create, 3 keeper, 4 wait, 5 signalled or read before the code was known, 6 code lost";
}

// Writes one pid a line to fd.
void tell(int fd, pid_t pid) {
  std::string line = std::to_string(pid) + "\n";
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
}

// A creator ends (as a supervisor stops: in a console run or under any
// service manager) with the keeper of a kill-on-close job stopped: the
// program, the keeper and what the program left in another session all
// end, whether the creator closed the job first or just exited.
TEST_F(ProcessHold, NothingIsLeftWhenTheCreatorEndsWithAStoppedKeeper) {
  for (bool close_first : {false, true}) {
    const char* what = close_first ? "job closed, then the creator exits" : "the creator exits holding the job";
    int rc = qx_test::run_in_subreaper(
        -1, 0,
        [&] {
          int fds[2];
          if (pipe(fds) != 0) return 1;
          pid_t creator = fork();
          if (creator == 0) {
            close(fds[0]);
            int out[2];
            if (pipe(out) != 0) _exit(1);
            const char* args[] = {"-c", "setsid sh -c 'echo $$; exec sleep 300' & wait"};
            wnq_process p{};
            if (!wnq_system_create_process("/bin/sh", args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, out[1], -1, &p))
              _exit(2);
            close(out[1]);
            std::string left = qx_test::read_line(out[0]);
            pid_t keeper = (pid_t)qx_test::parent_of((int)p.pid);
            if (keeper <= 1 || kill(keeper, SIGSTOP) != 0) _exit(3);
            for (pid_t pid : {(pid_t)p.pid, keeper, (pid_t)atoi(left.c_str())}) tell(fds[1], pid);
            if (close_first) plat_close(p.job);
            _exit(0);
          }
          close(fds[1]);
          std::vector<pid_t> pids;
          for (int i = 0; i < 3; i++) pids.push_back((pid_t)atoi(qx_test::read_line(fds[0]).c_str()));
          close(fds[0]);
          int status = 0;
          waitpid(creator, &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 10 + WEXITSTATUS(status);
          const char* names[] = {"program", "keeper", "what the program left"};
          int left = 0;
          for (int i = 0; i < 3; i++) {
            if (pids[i] <= 1 || pid_ends_within(pids[i], 10000)) continue;
            fprintf(stderr, "%s (%d) still runs 10 s after its creator ended\n", names[i], (int)pids[i]);
            kill(pids[i], SIGKILL);
            left = 4;
          }
          return left;
        },
        60000);
    EXPECT_EQ(rc, 0) << what << ": 4 a process was left, 1x the creator failed";
  }
}

// The CPU time the calling thread has used, in seconds.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// What the road without pidfds must do, in a process where pidfd_open
// fails; 0, else a number with the reason on standard error.
int without_pidfds() {
  const char* args[] = {"exit", "7"};
  wnq_process p{};
  if (!wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, &p)) return 3;
  uint32_t code = 0;
  if (!wnq_system_process_status_timed(30, &p, &code) || code != 7) return fprintf(stderr, "code %u\n", code), 4;
  plat_close(p.process);
  plat_close(p.job);
  // A keeper stopped, the program killed from outside: the wait sees the
  // end without spinning, and the code is the signal's.
  const char* sleep_args[] = {"sleep", "300000"};
  if (!wnq_system_create_process(kChild.c_str(), sleep_args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, &p))
    return 5;
  pid_t keeper = (pid_t)qx_test::parent_of((int)p.pid);
  double cpu = thread_cpu_s();
  if (plat_wait(p.process, 1000) != PLAT_WAIT_TIMEOUT) return 6;
  if ((cpu = thread_cpu_s() - cpu) > 0.2) return fprintf(stderr, "a wait of 1 s used %.3f s of CPU\n", cpu), 7;
  kill(keeper, SIGSTOP);
  kill((pid_t)p.pid, SIGKILL);
  if (plat_wait(p.process, (uint32_t)qx_test::load_scaled_ms(30000)) != PLAT_WAIT_OBJECT_0) return 8;
  if (!plat_process_exit_code(p.process, &code) || code != 128u + SIGKILL) return fprintf(stderr, "code %u\n", code), 9;
  kill(keeper, SIGCONT);
  plat_close(p.process);
  plat_close(p.job);
  // A job ends whole: what its program left in another session too.
  int out[2];
  if (pipe(out) != 0) return 10;
  const char* leave[] = {"-c", "setsid sh -c 'echo $$; exec sleep 300' & wait"};
  if (!wnq_system_create_process("/bin/sh", leave, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, out[1], -1, &p)) return 11;
  close(out[1]);
  pid_t left = (pid_t)atoi(qx_test::read_line(out[0]).c_str());
  close(out[0]);
  wnq_system_kill_process(&p);
  if (!wnq_system_process_status_timed(30, &p, &code) || code != 0xE0000009u) return 12;
  plat_close(p.process);
  plat_close(p.job);
  if (left <= 1 || !pid_ends_within(left, 10000)) return 13;
  testing::internal::CaptureStderr();
  bool checked = wnq_system_check_process_creation();
  std::string log = testing::internal::GetCapturedStderr();
  if (!checked) return fprintf(stderr, "start-up check failed:\n%s", log.c_str()), 1;
  if (log.find("Processes are watched without pidfds (pidfd_open: ") == std::string::npos)
    return fprintf(stderr, "the check did not say:\n%s", log.c_str()), 2;
  return 0;
}

// Where pidfd_open is refused (a kernel without it, a container profile
// that forbids it, no descriptor left), processes start, are waited for,
// give their codes and end with their jobs; the start-up check says once
// what it could not use.
TEST_F(ProcessHold, WithoutPidfdsProcessesStartWaitAndEnd) {
  struct Case {
    const char* what;
    int err;
  } cases[] = {
      {"pidfds forbidden", EPERM},
      {"kernel without pidfds", ENOSYS},
      {"no descriptor left for a pidfd", EMFILE},
  };
  for (const Case& c : cases) {
    int rc = qx_test::run_in_subreaper(SYS_pidfd_open, c.err, without_pidfds, 120000);
    EXPECT_NE(rc, qx_test::k_still_blocked) << c.what << ": still blocked after 120 s";
    EXPECT_NE(rc, qx_test::k_left_running) << c.what << ": a process was left running";
    EXPECT_EQ(rc, 0) << c.what << " (the reason is printed above)";
  }
}

// The program ends before it could tell its pid (here getppid fails for
// it): the creation fails with a text, not a bare number, and the last
// error stays the creation's after its text was looked up.
TEST_F(ProcessHold, ProgramThatEndsBeforeItsPidFailsWithAText) {
  int rc = qx_test::run_in_subreaper(
      SYS_getppid, EPERM,
      [] {
        wnq_process p{};
        testing::internal::CaptureStderr();
        bool started =
            wnq_system_create_process(kChild.c_str(), nullptr, 0, nullptr, WNQ_PRIORITY_NONE, false, -1, -1, -1, &p);
        uint32_t err = plat_last_error();
        std::string log = testing::internal::GetCapturedStderr();
        if (started) return 1;
        if (log.find("Cannot execute") == std::string::npos) return 2;
        if (log.find("': (1067) The process terminated unexpectedly.") == std::string::npos)
          return fprintf(stderr, "%s", log.c_str()), 3;
        if (err != 1067u) return fprintf(stderr, "last error %u\n", err), 4;
        return 0;
      },
      60000);
  EXPECT_EQ(rc, 0) << "1 started, 2 no log line, 3 no text, 4 another last error";
}

// Looking up the text of a code that has none leaves the last error alone.
TEST(ErrorText, LookingUpATextKeepsTheLastError) {
  plat_set_last_error(89);
  EXPECT_STREQ(wnq_system_strerror(99999), "(99999)");
  EXPECT_EQ(plat_last_error(), 89u);
  EXPECT_STREQ(wnq_system_strerror(89), "(89) The system cannot start another process at this time.");
  EXPECT_EQ(plat_last_error(), 89u);
}

// Where no thread can be started (a pids limit reached: EAGAIN for every
// thread start, clone3 unknown so that the plain clone shows what it
// starts), a keeper that outlives its handles cannot get a reaper thread:
// nothing aborts, processes go on being created, and the keeper is reaped
// by a later creation.
TEST_F(ProcessHold, KeepersAreReapedWithoutAReaperThread) {
  std::vector<qx_test::refusal> refused = {{SYS_clone3, ENOSYS}, {SYS_clone, EAGAIN, -1, CLONE_THREAD}};
  int rc = qx_test::run_in_subreaper(
      refused,
      [] {
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) return 1;
        std::string line = "\"" + kChild + "\" sleep 200";
        plat_startup_info si{};
        plat_process_information pi{};
        if (!plat_process_create(line.c_str(), false, 0, nullptr, &si, &pi)) return 2;
        pid_t keeper = (pid_t)qx_test::parent_of((int)pi.pid);
        plat_close(pi.thread);
        plat_close(pi.process);  // the keeper still runs: listed for a reaper that cannot start
        if (keeper <= 1 || !pid_ends_within(keeper, 30000)) return 3;
        std::string quick = "\"" + kChild + "\" exit 0";
        if (!plat_process_create(quick.c_str(), false, 0, nullptr, &si, &pi)) return 4;
        plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(30000));
        plat_close(pi.thread);
        plat_close(pi.process);
        errno = 0;
        if (waitpid(keeper, nullptr, WNOHANG) != -1 || errno != ECHILD) return 5;
        return 0;
      },
      60000);
  EXPECT_EQ(rc, 0) << "1 a thread started, 2/4 creation failed, 3 the keeper did not end, 5 it was never reaped";
}

// A program exits while its reaper works (keepers ending as it exits) or
// idles (its last keeper reaped just before): it exits at once and
// cleanly (no use of freed memory, no wait for the reaper), every time.
TEST(ProcessExit, ProgramExitsAtOnceWhateverItsReaperDoes) {
  struct Case {
    const char* what;
    const char* programs;
    const char* run_ms;
    const char* exit_after_ms;
  } cases[] = {
      {"keepers ending as it exits", "8", "92", "100"},
      {"the reaper idle", "2", "20", "300"},
  };
  // An exit takes a few milliseconds, more on a loaded machine; one that
  // waits for the reaper's idle second takes most of that second whatever
  // the load, so the bound grows with the load only up to half of it. The
  // load is read around each exit. A burst of other programs starting (the
  // first seconds of a parallel test run) can still hold one exit past the
  // bound: such a run is tried once more, since an exit that waits for the
  // reaper is late every time.
  for (const Case& c : cases) {
    for (int run = 0; run < 15; run++) {
      bool ended = false;
      double ms = 0;
      int bound = 0;
      for (int attempt = 0; attempt < 2 && !(ended && ms < bound); attempt++) {
        qx_test::helper_child h = qx_test::spawn_helper({"exit-reaping", c.programs, c.run_ms, c.exit_after_ms});
        ASSERT_GT(h.pid, 0);
        std::string said = qx_test::read_line(h.out);
        bound = qx_test::load_scaled_ms(150);
        auto t0 = std::chrono::steady_clock::now();
        ended = pid_ends_within(h.pid, 30000);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        bound = std::min(std::max(bound, qx_test::load_scaled_ms(150)), 500);
        int status = qx_test::finish(h);
        EXPECT_EQ(said, "exiting") << c.what << ", run " << run;
        EXPECT_EQ(status, 0) << c.what << ", run " << run << ": the sanitizer's report is above";
      }
      EXPECT_TRUE(ended && ms < bound) << c.what << ", run " << run << ": the exit took " << ms << " ms (bound "
                                       << bound << "), also when tried again";
    }
  }
}

// Forked copies of a program whose reaper idles exit normally, every one.
TEST(ProcessExit, ForkedCopiesExitWhateverTheReaperDoes) {
  EXPECT_EQ(qx_test::run_helper({"fork-exit", "8"}), 0) << "that many forked copies hung at their exit";
}

}  // namespace

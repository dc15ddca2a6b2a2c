// Child processes: quoting and the child's view of its arguments, start
// gate, inherited descriptors, jobs, exit codes, kills and waits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "libqel/log.h"
#include "libqel/windows/wnq_process.h"
#include "platform/plat_crt.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/settled.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

// Allocations by new (std::nothrow), the way the platform's records are
// made: the n-th from now fails when g_fail_nothrow_new is set to n.
static std::atomic<int> g_fail_nothrow_new{0};

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_new.load() > 0 && --g_fail_nothrow_new == 0) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

namespace {

const std::string kChild = qx_test::helper_path("proc_child");

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::log_debug_to_stderr();
  }
  qx_test::TempRoot root_;
};

// Runs the helper with its output on a pipe; returns the output and the
// exit code (0xFFFFFFFF when it could not start).
struct ChildRun {
  bool started = false;
  std::string out;
  uint32_t code = 0xFFFFFFFFu;
};

ChildRun run_child(const std::vector<std::string>& args, const char* cwd = nullptr,
              int32_t priority = WNQ_PRIORITY_NONE) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ChildRun r;
  wnq_process p{};
  r.started = wnq_system_create_process(kChild.c_str(), argv.data(), (int32_t)argv.size(), cwd, priority, true,
                                        -1, fds[1], -1, &p);
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
  close(fds[0]);
  if (r.started) {
    EXPECT_TRUE(wnq_system_process_status_timed(10, &p, &r.code));
    plat_close(p.process);
    plat_close(p.job);
  }
  return r;
}

bool pid_ends_within(pid_t pid, int ms) { return qx_test::pid_ends_within(pid, ms); }

bool pid_alive(pid_t pid) { return !pid_ends_within(pid, 0); }

TEST(Quoting, ArgumentsAsTheChildsRuntimeSplitsThem) {
  struct Case {
    const char* in;
    bool first;
    const char* out;
  } cases[] = {
      {"C:\\a b\\prog.exe", true, "\"C:\\a b\\prog.exe\""},
      {"C:\\x\\prog.exe", true, "\"C:\\x\\prog.exe\""},
      {"ab", false, " ab"},
      {"", false, " \"\""},
      {"a\"b", false, " \"a\\\"b\""},
      {"a\\\"b", false, " \"a\\\\\\\"b\""},
      {"a b\\", false, " \"a b\\\\\""},
      {"a\\b", false, " a\\b"},
      {"x\ty", false, " \"x\ty\""},
  };
  for (const Case& c : cases) {
    char buf[64] = "";
    int n = append_quoted_arg(c.in, sizeof buf, buf, c.first);
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(n, (int)strlen(c.out)) << c.in;
  }
  char small[4];
  EXPECT_LT(append_quoted_arg("abc", sizeof small, small, false), 0) << "\" abc\" and its NUL need 5";
  EXPECT_EQ(append_quoted_arg("ab", sizeof small, small, false), 3);
}

TEST_F(Process, ChildReceivesEveryArgumentUnchanged) {
  std::vector<std::string> args = {"args", "plain", "", "two words", "a\"b", "a\\\"b", "end\\",
                                   "a b\\", "\\\\\"", "tab\there", "--", "\\\\server\\share"};
  ChildRun r = run_child(args);
  ASSERT_TRUE(r.started);
  std::string expected;
  for (size_t i = 1; i < args.size(); i++) expected += std::to_string(args[i].size()) + ":" + args[i] + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.code, 0u);
}

TEST_F(Process, CommandLineLimitIs32767Characters) {
  // "<path>" args <arg>: the quoted path, two blanks and "args".
  std::string arg(32767 - (kChild.size() + 2) - 6, 'y');
  ChildRun ok = run_child({"args", arg});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.out, std::to_string(arg.size()) + ":" + arg + "\n");
  testing::internal::CaptureStderr();
  ChildRun too_long = run_child({"args", arg + "y"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(too_long.started);
  EXPECT_NE(log.find("WNQ00246"), std::string::npos) << log;
  EXPECT_NE(log.find("(24) "), std::string::npos) << "the text of ERROR_BAD_LENGTH: " << log;
}

TEST(Priority, ValuesToClasses) {
  struct Case {
    int32_t value;
    uint32_t cls;
  } cases[] = {{INT32_MIN, 0},
               {-20, PLAT_IDLE_PRIORITY_CLASS},
               {-19, PLAT_IDLE_PRIORITY_CLASS},
               {-18, PLAT_BELOW_NORMAL_PRIORITY_CLASS},
               {-10, PLAT_BELOW_NORMAL_PRIORITY_CLASS},
               {-9, PLAT_NORMAL_PRIORITY_CLASS},
               {0, PLAT_NORMAL_PRIORITY_CLASS},
               {1, PLAT_ABOVE_NORMAL_PRIORITY_CLASS},
               {10, PLAT_ABOVE_NORMAL_PRIORITY_CLASS},
               {11, PLAT_HIGH_PRIORITY_CLASS}};
  for (const Case& c : cases) EXPECT_EQ(wnq_system_priority_class(c.value), c.cls) << c.value;
}

TEST_F(Process, BelowNormalRunsAtNiceTenAndNoneKeepsTheParents) {
  ChildRun below = run_child({"nice"}, nullptr, -10);
  ASSERT_TRUE(below.started);
  EXPECT_EQ(below.out, "10\n");
  ChildRun none = run_child({"nice"});
  EXPECT_EQ(none.out, std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n");
}

TEST_F(Process, SuspendedChildWaitsAtTheGateUntilResumed) {
  std::string cmd = "\"" + kChild + "\" exit 7";
  plat_startup_info si{};
  plat_process_information pi{};
  ASSERT_TRUE(plat_process_create(cmd.c_str(), false, PLAT_CREATE_SUSPENDED, nullptr, &si, &pi));
  EXPECT_EQ(plat_wait(pi.process, 150), PLAT_WAIT_TIMEOUT) << "it must not run before the resume";
  uint32_t code = 0;
  ASSERT_TRUE(plat_process_exit_code(pi.process, &code));
  EXPECT_EQ(code, (uint32_t)PLAT_STILL_ACTIVE);
  EXPECT_EQ(plat_thread_resume(pi.thread), 1u);
  EXPECT_EQ(plat_thread_resume(pi.thread), 0u) << "a second resume finds it running";
  ASSERT_EQ(plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(5000)), PLAT_WAIT_OBJECT_0);
  ASSERT_TRUE(plat_process_exit_code(pi.process, &code));
  EXPECT_EQ(code, 7u);
  plat_close(pi.thread);
  plat_close(pi.process);
}

TEST_F(Process, CreationErrorsAreReportedBeforeAnythingRuns) {
  std::string dir = root_.path();
  qx_test::write_file(dir + "/plain.txt", "not a program");
  for (const char* name : {"text.exe", "empty.exe"}) {
    qx_test::write_file(dir + "/" + name, strcmp(name, "text.exe") == 0 ? "not a program" : "");
    chmod((dir + "/" + name).c_str(), 0755);
  }
  struct Case {
    std::string cmd;
    uint32_t err;
  } cases[] = {{"\"" + dir + "/missing.exe\"", PLAT_ERROR_FILE_NOT_FOUND},
               {"\"" + dir + "/nodir/prog.exe\"", PLAT_ERROR_PATH_NOT_FOUND},
               {"\"" + dir + "/plain.txt\"", PLAT_ERROR_ACCESS_DENIED},
               {"\"" + dir + "/text.exe\"", PLAT_ERROR_BAD_EXE_FORMAT},
               {"\"" + dir + "/empty.exe\"", PLAT_ERROR_BAD_EXE_FORMAT},
               {"no-such-program-qx", PLAT_ERROR_FILE_NOT_FOUND}};
  for (const Case& c : cases) {
    plat_startup_info si{};
    plat_process_information pi{};
    EXPECT_FALSE(plat_process_create(c.cmd.c_str(), false, 0, nullptr, &si, &pi)) << c.cmd;
    EXPECT_EQ(plat_last_error(), c.err) << c.cmd;
    EXPECT_EQ(pi.process, nullptr);
  }
  wnq_process p{1, nullptr, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_create_process((dir + "/missing.exe").c_str(), nullptr, 0, nullptr,
                                         WNQ_PRIORITY_NONE, false, -1, -1, -1, &p));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.pid, 0u);
  EXPECT_EQ(p.process, nullptr);
  EXPECT_NE(log.find("WNQ00234T"), std::string::npos) << "a missing file is logged at trace: " << log;
}

// The child's descriptors for one configuration, with an extra
// inheritable descriptor open in the parent.
std::string child_fds(int* extra) {
  int spare[2];
  EXPECT_EQ(pipe(spare), 0);  // inheritable: no close-on-exec
  *extra = spare[0];
  ChildRun r = run_child({"fds"});
  close(spare[0]);
  close(spare[1]);
  return r.out;
}

TEST_F(Process, ChildInheritsOnlyItsStandardHandles) {
  int extra = -1;
  EXPECT_EQ(child_fds(&extra), "0 1 2\n") << "not the spare descriptor " << extra;
}

TEST_F(Process, InheritingWithoutAListPassesEveryInheritableHandle) {
  int spare[2];
  ASSERT_EQ(pipe(spare), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::string cmd = "\"" + kChild + "\" fds";
  plat_startup_info si{};
  si.flags = PLAT_STARTF_USESTDHANDLES;
  si.std_output = plat_get_osfhandle(out[1]);
  plat_process_information pi{};
  ASSERT_TRUE(plat_process_create(cmd.c_str(), true, 0, nullptr, &si, &pi));
  close(out[1]);
  char buf[256] = "";
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  std::string fds(buf, n > 0 ? (size_t)n : 0);
  EXPECT_NE((" " + fds).find(" " + std::to_string(spare[0]) + " "), std::string::npos) << fds;
  EXPECT_EQ(plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(5000)), PLAT_WAIT_OBJECT_0);
  for (int fd : {spare[0], spare[1], out[0]}) close(fd);
  plat_close(pi.thread);
  plat_close(pi.process);
}

TEST_F(Process, MissingSystemFunctionIsLoggedAndLookedUpAgainNextTime) {
  void* cache = nullptr;
  plat_hide_proc("UpdateProcThreadAttribute", true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(get_proc_addr(&cache, "KERNEL32.DLL", "UpdateProcThreadAttribute"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unable to find procedure UpdateProcThreadAttribute in module KERNEL32.DLL"),
            std::string::npos) << log;
  plat_hide_proc("UpdateProcThreadAttribute", false);
  EXPECT_TRUE(get_proc_addr(&cache, "KERNEL32.DLL", "UpdateProcThreadAttribute"));
  EXPECT_EQ(cache, (void*)&plat_update_proc_thread_attribute);
  void* other = nullptr;
  EXPECT_FALSE(get_proc_addr(&other, "NOSUCH.DLL", "UpdateProcThreadAttribute"));
}

TEST_F(Process, RedirectWithoutDescriptorsUsesNulHandlesAndClosesThem) {
  // The keeper's image is opened once per process, at the first creation.
  ASSERT_EQ(plat_process_keeper_check(nullptr, 0), 0u);
  size_t before = 0, after = 0;
  for (auto* count : {&before, &after}) {
    if (count == &after) {
      testing::internal::CaptureStderr();
      wnq_process p{};
      ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), nullptr, 0, nullptr, WNQ_PRIORITY_NONE, true, -1, -1,
                                            -1, &p));
      std::string log = testing::internal::GetCapturedStderr();
      uint32_t code = 0;
      EXPECT_TRUE(wnq_system_process_status_timed(10, &p, &code));
      EXPECT_EQ(code, 2u) << "no mode: exit 2";
      plat_close(p.process);
      plat_close(p.job);
      size_t closed = 0;
      for (size_t at = 0; (at = log.find("WNQ00240", at)) != std::string::npos; at++) closed++;
      EXPECT_EQ(closed, 3u) << log;
    }
    // The keeper's pidfd is kept until it has ended and been reaped, just after.
    *count = (size_t)qx_test::settled_fd_count();
  }
  EXPECT_EQ(before, after) << "no handle of the creation stays open";
}

TEST_F(Process, RunsInTheGivenDirectoryAndKeepsOurs) {
  char ours[4096];
  ASSERT_NE(getcwd(ours, sizeof ours), nullptr);
  ChildRun r = run_child({"cwd"}, root_.path().c_str());
  EXPECT_EQ(r.out, root_.path() + "\n");
  char now[4096];
  EXPECT_STREQ(getcwd(now, sizeof now), ours);
}

TEST_F(Process, SecretOptionValuesNeverReachTheLog) {
  testing::internal::CaptureStderr();
  ChildRun r = run_child({"args", "--key", "s3cr3t-key", "--proxy", "http://user:pw0rd@proxy.test:3128"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.out, "5:--key\n10:s3cr3t-key\n7:--proxy\n33:http://user:pw0rd@proxy.test:3128\n");
  EXPECT_NE(log.find("WNQ00239"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw0rd"), std::string::npos) << log;
  EXPECT_NE(log.find("http://****@proxy.test:3128"), std::string::npos) << log;
}

// A child that starts a grandchild of its own and prints its pid.
struct Family {
  wnq_process child{};
  pid_t grandchild = 0;
};

Family start_family(const char* mode) {
  Family f;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const char* args[] = {mode, "20000"};
  EXPECT_TRUE(wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, fds[1], -1,
                                        &f.child));
  close(fds[1]);
  char buf[64] = "";
  ssize_t n = 0, got = 0;
  while (got < (ssize_t)sizeof buf - 1 && (n = read(fds[0], buf + got, 1)) == 1 && buf[got] != '\n') got++;
  close(fds[0]);
  f.grandchild = (pid_t)atoi(buf);
  EXPECT_GT(f.grandchild, 0);
  return f;
}

TEST_F(Process, KillEndsTheJobWithTheKillCodeAndKillingAnEndedChildDoesNothing) {
  Family f = start_family("fork");
  wnq_system_kill_process(&f.child);
  uint32_t code = 0;
  ASSERT_TRUE(wnq_system_process_status_timed(5, &f.child, &code));
  EXPECT_EQ(code, 0xE0000009u);
  EXPECT_TRUE(pid_ends_within(f.grandchild, 3000)) << "the grandchild is in the job too";
  testing::internal::CaptureStderr();
  wnq_system_kill_process(&f.child);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("WNQ00238"), std::string::npos);
  plat_close(f.child.process);
  plat_close(f.child.job);

  wnq_process done{};
  const char* args[] = {"exit", "5"};
  ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, &done));
  ASSERT_TRUE(wnq_system_process_status_timed(5, &done, &code));
  wnq_system_kill_process(&done);
  ASSERT_TRUE(wnq_system_process_status_timed(0, &done, &code));
  EXPECT_EQ(code, 5u) << "an ended child keeps its own code";
  plat_close(done.process);
  plat_close(done.job);
}

TEST_F(Process, ClosingTheJobEndsItsProcesses) {
  Family f = start_family("fork");
  plat_close(f.child.job);
  EXPECT_EQ(plat_wait(f.child.process, (uint32_t)qx_test::load_scaled_ms(3000)), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(pid_ends_within(f.grandchild, 3000));
  plat_close(f.child.process);
}

TEST_F(Process, ChildrenDieWithTheirCreator) {
  // The helper starts its own child into a job and is then killed outright.
  Family f = start_family("spawn");
  ASSERT_TRUE(pid_alive(f.grandchild));
  kill((pid_t)f.child.pid, SIGKILL);
  EXPECT_TRUE(pid_ends_within(f.grandchild, 3000));
  uint32_t code = 0;
  ASSERT_TRUE(wnq_system_process_status_timed(5, &f.child, &code));
  EXPECT_EQ(code, 128u + SIGKILL) << "a signal the stand-in did not send";
  plat_close(f.child.process);
  plat_close(f.child.job);
}

TEST_F(Process, StatusWaitsAndTimesOut) {
  wnq_process p{};
  const char* args[] = {"sleep", "1500"};
  ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, &p));
  uint32_t code = 77;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_process_status_timed(0, &p, &code));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("WNQ00268"), std::string::npos) << "a test is silent";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_process_status_timed(1, &p, &code));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WNQ00268"), std::string::npos);
  EXPECT_TRUE(wnq_system_process_status_timed(4294967u, &p, &code)) << "no limit";
  EXPECT_EQ(code, 0u);
  wnq_process none{};
  EXPECT_FALSE(wnq_system_process_status_timed(1, &none, &code));
  plat_close(p.process);
  plat_close(p.job);
}

TEST_F(Process, WaitAnyOverProcessesAndEventsGivesTheLowestSignalled) {
  wnq_process quick{}, slow{};
  const char* quick_args[] = {"exit", "0"};
  const char* slow_args[] = {"sleep", "2000"};
  ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), quick_args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1,
                                        -1, &quick));
  plat_handle unset = plat_event_create(nullptr, true, false, nullptr);
  plat_handle set = plat_event_create(nullptr, true, true, nullptr);
  ASSERT_EQ(plat_wait(quick.process, (uint32_t)qx_test::load_scaled_ms(60000)), PLAT_WAIT_OBJECT_0);
  // Started only now, so that a loaded machine's slow wait for the quick
  // one cannot have outlasted it.
  ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), slow_args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1,
                                        -1, &slow));
  plat_handle all[] = {unset, slow.process, quick.process, set};
  EXPECT_EQ(plat_wait_multiple(4, all, false, 0), PLAT_WAIT_OBJECT_0 + 2);
  plat_handle two[] = {unset, slow.process};
  EXPECT_EQ(plat_wait_multiple(2, two, false, (uint32_t)qx_test::load_scaled_ms(60000)), PLAT_WAIT_OBJECT_0 + 1) << "wakes when the child ends";
  for (plat_handle h : {unset, set, quick.process, quick.job, slow.process, slow.job}) plat_close(h);
}

// The first line on fd, read while processes that hold the pipe still run.
std::string first_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Starts "/bin/sh -c line", whose first output line is the pid of what it
// leaves running; keeper is the program's keeper.
struct Left {
  wnq_process p{};
  pid_t left = 0;
  pid_t keeper = 0;
};

Left start_leaving(const char* line) {
  Left l;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const char* args[] = {"-c", line};
  EXPECT_TRUE(wnq_system_create_process("/bin/sh", args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, fds[1], -1, &l.p));
  close(fds[1]);
  l.left = (pid_t)atoi(first_line(fds[0]).c_str());
  close(fds[0]);
  l.keeper = l.p.pid ? (pid_t)qx_test::parent_of((int)l.p.pid) : 0;
  return l;
}

// The command exits at once; what it left runs on, also outside its
// process group and session (each prints its pid once it got there). Ending the job, by terminating it or by
// closing its handle, ends all of it.
TEST_F(Process, EveryDescendantEndsWithTheJobWhereverItWent) {
  struct Case {
    const char* what;
    const char* line;
  } cases[] = {
      {"orphan", "sleep 30 & echo $!"},
      {"new session", "setsid sh -c 'echo $$; exec sleep 30' &"},
      {"double fork into a new session", "setsid sh -c 'sleep 30 & echo $!'"},
      {"own process group",
       "/usr/bin/python3 -c \"import os; os.setpgid(0, 0); print(os.getpid(), flush=True); "
       "os.execvp('sleep', ['sleep', '30'])\" &"},
  };
  for (bool by_close : {false, true}) {
    for (const Case& c : cases) {
      Left l = start_leaving(c.line);
      wnq_process& p = l.p;
      pid_t left = l.left;
      ASSERT_GT(left, 0) << c.what;
      uint32_t code = 1;
      ASSERT_TRUE(wnq_system_process_status_timed(5, &p, &code)) << c.what;
      EXPECT_EQ(code, 0u) << c.what;
      ASSERT_TRUE(pid_alive(left)) << c.what;
      if (!by_close) {
        EXPECT_TRUE(plat_job_terminate(p.job, 0xE0000009u));
      }
      plat_close(p.job);
      EXPECT_TRUE(pid_ends_within(left, 3000)) << c.what << (by_close ? ", job closed" : ", job terminated");
      if (!pid_ends_within(left, 0)) kill(left, SIGKILL);
      plat_close(p.process);
    }
  }
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Failures of creation: each is logged with its own message, the record
// stays empty and nothing runs (the command would leave a file behind).
TEST_F(Process, CreationFailuresAreLoggedAndNothingRuns) {
  std::string dir = root_.path();
  std::string marker = dir + "/ran";
  std::string not_program = dir + "/text.exe";
  qx_test::write_file(not_program, "echo hello\n");
  chmod(not_program.c_str(), 0755);
  std::string deep = dir;
  while (deep.size() < 300) deep += "/deep-directory-level";
  ASSERT_EQ(system(("mkdir -p '" + deep + "' '" + dir + "/gone'").c_str()), 0);
  char ours[4096];
  ASSERT_NE(getcwd(ours, sizeof ours), nullptr);
  std::string touch = "touch '" + marker + "'";
  struct Case {
    const char* what;
    std::string program;
    const char* cwd_of_ours;  // NULL: keep ours
    bool refuse_job;
    const char* expected;
  } cases[] = {
      {"file that is no program", not_program, nullptr, false,
       "WNQ00234E [wnq_system_create_process] Cannot execute"},
      {"job cannot be created", "/bin/sh", nullptr, true, "WNQ00235E [wnq_system_create_process] Cannot assign"},
      {"our directory is too long to save", "/bin/sh", deep.c_str(), false,
       "WNQ00267W [wnq_system_create_process] Failed to save current directory"},
      {"our directory is gone", "/bin/sh", "gone", false,
       "WNQ00267W [wnq_system_create_process] Failed to save current directory"},
  };
  for (const Case& c : cases) {
    unlink(marker.c_str());
    if (c.cwd_of_ours) {
      ASSERT_EQ(chdir(c.cwd_of_ours[0] == '/' ? c.cwd_of_ours : (dir + "/" + c.cwd_of_ours).c_str()), 0);
      if (strcmp(c.cwd_of_ours, "gone") == 0) rmdir((dir + "/gone").c_str());
    }
    plat_job_fail_creation(c.refuse_job ? (uint32_t)PLAT_ERROR_ACCESS_DENIED : 0u);
    const char* args[] = {"-c", touch.c_str()};
    wnq_process p{7, nullptr, nullptr};
    testing::internal::CaptureStderr();
    bool started = wnq_system_create_process(c.program.c_str(), args, 2, dir.c_str(), WNQ_PRIORITY_NONE, true, -1,
                                             -1, -1, &p);
    std::string log = testing::internal::GetCapturedStderr();
    plat_job_fail_creation(0);
    ASSERT_EQ(chdir(ours), 0);
    EXPECT_FALSE(started) << c.what;
    EXPECT_EQ(p.pid, 0u) << c.what;
    EXPECT_EQ(p.process, nullptr) << c.what;
    EXPECT_EQ(p.job, nullptr) << c.what;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("WNQ00239"), std::string::npos) << c.what << ": never reported as started\n" << log;
    usleep(300 * 1000);
    EXPECT_FALSE(exists(marker)) << c.what;
  }
  testing::internal::CaptureStderr();
  ChildRun r = run_child({"exit", "0"});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.started) << "creation works again";
}

TEST_F(Process, NotAProgramHasTheSystemText) {
  std::string not_program = root_.path() + "/text.exe";
  qx_test::write_file(not_program, "MZ");
  chmod(not_program.c_str(), 0755);
  wnq_process p{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_create_process(not_program.c_str(), nullptr, 0, nullptr, WNQ_PRIORITY_NONE, false, -1, -1,
                                         -1, &p));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(193) %1 is not a valid Win32 application."), std::string::npos) << log;
}

// When the system refuses the handle list, the child inherits every
// inheritable handle of ours.
TEST_F(Process, RefusedHandleListFallsBackToInheritingAll) {
  int spare[2];
  ASSERT_EQ(pipe(spare), 0);  // inheritable
  plat_proc_attribute_fail_with(PLAT_ERROR_NOT_SUPPORTED_ATTR);
  testing::internal::CaptureStderr();
  ChildRun r = run_child({"fds"});
  std::string log = testing::internal::GetCapturedStderr();
  plat_proc_attribute_fail_with(0);
  EXPECT_NE(log.find("WNQ00225W [process_inheritable_handles_ex] Unable to create a handle list for process"),
            std::string::npos)
      << log;
  EXPECT_NE((" " + r.out).find(" " + std::to_string(spare[0]) + " "), std::string::npos) << r.out;
  close(spare[0]);
  close(spare[1]);
}

// A creation that fails half-way leaves nothing running: not the program,
// which never passes its gate, nor its keeper. Each case runs in a child
// subreaper, which catches whatever creation left behind, with the system
// refusing a call where the case says so (the epoll set that is the wait
// object; the keeper's vfork of the program). Without pidfds creation
// works: test_process_hold.cpp.
TEST_F(Process, CreationThatFailsHalfWayHangsNotAndLeavesNothing) {
  std::string marker = root_.path() + "/ran";
  struct Case {
    const char* what;
    long refused;            // the system call that fails, -1: none
    int refused_errno;
    int failing_allocation;  // the n-th record creation makes; 0: none fails
  } cases[] = {
      {"the wait set forbidden", SYS_epoll_create1, EPERM, 0},
      {"the keeper may not start the program", SYS_vfork, EPERM, 0},
      {"no memory for the process handle", -1, 0, 2},
      {"no memory for the thread handle", -1, 0, 3},
  };
  for (const Case& c : cases) {
    unlink(marker.c_str());
    int rc = qx_test::run_in_subreaper(
        c.refused, c.refused_errno,
        [&] {
          std::string touch = "/bin/sh -c \"touch '" + marker + "'\"";
          plat_startup_info si{};
          plat_process_information pi{};
          g_fail_nothrow_new = c.failing_allocation;
          bool started = plat_process_create(touch.c_str(), false, 0, nullptr, &si, &pi);
          g_fail_nothrow_new = 0;
          if (started) return 1;
          if (pi.process || pi.thread) return 2;
          if (c.failing_allocation && plat_last_error() != PLAT_ERROR_NOT_ENOUGH_MEMORY) return 3;
          // Through the library: the creation error is logged, nothing else.
          wnq_process p{};
          testing::internal::CaptureStderr();
          started = c.refused >= 0 && wnq_system_create_process("/bin/sh", nullptr, 0, nullptr, WNQ_PRIORITY_NONE,
                                                               false, -1, -1, -1, &p);
          std::string log = testing::internal::GetCapturedStderr();
          if (started) return 4;
          if (c.refused >= 0 && log.find("WNQ00234E [wnq_system_create_process] Cannot execute") == std::string::npos)
            return 5;
          return 0;
        },
        60000);
    EXPECT_NE(rc, qx_test::k_still_blocked) << c.what << ": creation still blocked after 60 s";
    EXPECT_NE(rc, qx_test::k_left_running) << c.what << ": a process was left running";
    EXPECT_EQ(rc, 0) << c.what << ": " << qx_test::child_outcome(rc);
    EXPECT_FALSE(exists(marker)) << c.what;
  }
  ChildRun r = run_child({"exit", "0"});
  EXPECT_TRUE(r.started) << "creation works again";
}

// The children of ours that have ended but were not reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc/self/task");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      size_t paren = line.rfind(')');
      if (paren != std::string::npos && line.compare(paren + 1, 3, " Z ") == 0) found.push_back(pid);
    }
  }
  if (d) closedir(d);
  return found;
}

// A process whose last handle closes while it still runs goes on to its
// own end (outside a job nothing ends it); then nothing of it stays behind
// as a zombie of its creator, also when the creator creates nothing more.
TEST_F(Process, ProcessesClosedWhileRunningLeaveNoZombies) {
  std::vector<pid_t> programs;
  for (int i = 0; i < 3; i++) {
    std::string line = "\"" + kChild + "\" sleep 300";
    plat_startup_info si{};
    plat_process_information pi{};
    ASSERT_TRUE(plat_process_create(line.c_str(), false, 0, nullptr, &si, &pi));
    programs.push_back((pid_t)pi.pid);
    plat_close(pi.thread);
    plat_close(pi.process);
  }
  for (pid_t pid : programs) EXPECT_TRUE(pid_ends_within(pid, 10000));
  std::vector<pid_t> zombies;
  for (int tries = 0; tries < 500 && !(zombies = zombie_children()).empty(); tries++) usleep(20 * 1000);
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " zombie children after 10 s, the first " << zombies[0];
}

void on_term(int) {}

// A keeper is a program of its own: a handler of its creator (the service's
// stop control) is not its handler. SIGTERM to a keeper ends its job: the
// program and whatever it left, also in another session.
TEST_F(Process, KeeperTerminatedEndsItsJob) {
  struct sigaction handler {}, old{};
  handler.sa_handler = on_term;
  sigaction(SIGTERM, &handler, &old);
  Left l = start_leaving("setsid sh -c 'echo $$; exec sleep 300' & wait");
  wnq_process& p = l.p;
  pid_t left = l.left, keeper = l.keeper;
  ASSERT_GT(left, 0);
  ASSERT_GT(keeper, 1);
  kill(keeper, SIGTERM);
  EXPECT_EQ(plat_wait(p.process, (uint32_t)qx_test::load_scaled_ms(30000)), PLAT_WAIT_OBJECT_0) << "the program ends";
  EXPECT_TRUE(pid_ends_within(left, 30000)) << "and what it left";
  sigaction(SIGTERM, &old, nullptr);
  if (pid_alive(left)) kill(left, SIGKILL);
  plat_close(p.process);
  plat_close(p.job);
}

// The processor time the calling thread has used so far, in seconds.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// A process has ended when its program has ended, whatever its keeper
// does: with the keeper stopped, a wait ends and gives the program's own
// status, and ending the process or its job needs no keeper either.
TEST_F(Process, ProgramEndedWhileItsKeeperIsStoppedHasEnded) {
  struct Case {
    const char* what;
    const char* ms;  // the program sleeps this long, then exits 0
    int how;         // 0: it ends by itself; SIGKILL from outside; 1: job terminated; 2: process terminated
    uint32_t code;
  } cases[] = {
      {"exits by itself", "300", 0, 0},
      {"killed from outside", "300000", SIGKILL, 128u + SIGKILL},
      {"job terminated", "300000", 1, 0xE0000009u},
      {"process terminated", "300000", 2, 0xE0000009u},
  };
  for (const Case& c : cases) {
    wnq_process p{};
    const char* args[] = {"sleep", c.ms};
    ASSERT_TRUE(wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, &p));
    pid_t keeper = qx_test::parent_of((pid_t)p.pid);
    ASSERT_GT(keeper, 1) << c.what;
    ASSERT_EQ(kill(keeper, SIGSTOP), 0) << c.what;
    if (c.how == SIGKILL) kill((pid_t)p.pid, SIGKILL);
    if (c.how == 1) {
      EXPECT_TRUE(plat_job_terminate(p.job, 0xE0000009u)) << c.what;
    }
    if (c.how == 2) {
      EXPECT_TRUE(plat_process_terminate(p.process, 0xE0000009u)) << c.what;
    }
    EXPECT_EQ(plat_wait(p.process, (uint32_t)qx_test::load_scaled_ms(30000)), PLAT_WAIT_OBJECT_0) << c.what << ": the program's end was not seen";
    uint32_t code = 7;
    EXPECT_TRUE(plat_process_exit_code(p.process, &code));
    EXPECT_EQ(code, c.code) << c.what;
    long before = qx_test::thread_wakeups();
    EXPECT_EQ(plat_wait(p.process, 0), PLAT_WAIT_OBJECT_0) << c.what;
    EXPECT_EQ(qx_test::thread_wakeups(), before) << c.what << ": the test waited";
    kill(keeper, SIGCONT);
    EXPECT_TRUE(plat_process_exit_code(p.process, &code));
    EXPECT_EQ(code, c.code) << c.what << ", once the keeper went on";
    plat_close(p.process);
    plat_close(p.job);
  }
}

// A killed keeper leaves nothing of its job running: the program ends
// with it, and what the program started in its process group (now a child
// of PID 1) ends with the job, terminated or closed.
TEST_F(Process, JobOfAKilledKeeperStillEndsWhole) {
  for (bool by_close : {false, true}) {
    Left l = start_leaving("sleep 300 & echo $!; wait");
    wnq_process& p = l.p;
    pid_t left = l.left, keeper = l.keeper;
    ASSERT_GT(left, 0);
    ASSERT_GT(keeper, 1);
    ASSERT_EQ(kill(keeper, SIGKILL), 0);
    EXPECT_EQ(plat_wait(p.process, (uint32_t)qx_test::load_scaled_ms(30000)), PLAT_WAIT_OBJECT_0) << "the program ends with its keeper";
    if (!by_close) {
      EXPECT_TRUE(plat_job_terminate(p.job, 0xE0000009u));
    }
    plat_close(p.job);
    EXPECT_TRUE(pid_ends_within(left, 10000)) << "what it started, the job " << (by_close ? "closed" : "terminated");
    if (pid_alive(left)) kill(left, SIGKILL);
    plat_close(p.process);
  }
}

// A program that dropped its credentials no longer gets the signal its
// keeper's death sends. When the keeper is killed, the program is ended
// all the same; a wait on it sleeps until then and never spins. Its code
// is that kill's where its zombie was seen, else not known.
TEST_F(Process, KilledKeeperOfAProgramThatDroppedItsCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "changing credentials needs root";
  std::string line = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"" + kChild + "\" sleep 300000";
  plat_startup_info si{};
  plat_process_information pi{};
  ASSERT_TRUE(plat_process_create(line.c_str(), false, 0, nullptr, &si, &pi));
  plat_close(pi.thread);
  pid_t keeper = qx_test::parent_of((pid_t)pi.pid);
  ASSERT_GT(keeper, 1);
  // Once the program runs as its new user.
  for (int i = 0; i < 1500; i++) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pi.pid)).c_str(), &st) == 0 && st.st_uid == 65534) break;
    usleep(20 * 1000);
  }
  ASSERT_EQ(kill(keeper, SIGKILL), 0);
  double cpu = thread_cpu_s();
  uint32_t r = plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(2000));
  cpu = thread_cpu_s() - cpu;
  EXPECT_LT(cpu, 0.2) << "the wait spun";
  EXPECT_EQ(r, PLAT_WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(plat_process_exit_code(pi.process, &code));
  EXPECT_TRUE(code == 0xFFFFFFFFu || code == 128u + SIGKILL) << "the program ended after its keeper: 0x" << std::hex << code;
  EXPECT_TRUE(pid_ends_within((pid_t)pi.pid, 10000));
  if (pid_alive((pid_t)pi.pid)) kill((pid_t)pi.pid, SIGKILL);
  plat_close(pi.process);
}

// A keeper that never gives its first answer (here every send fails for
// it) does not hold the creation, which runs under the process lock: it
// fails after a bound with the time-out error, and the keeper is ended.
TEST_F(Process, KeeperThatNeverAnswersFailsTheCreationInTime) {
  int rc = qx_test::run_in_subreaper(
      SYS_sendto, EPERM,
      [&] {
        wnq_process p{};
        testing::internal::CaptureStderr();
        bool started = wnq_system_create_process(kChild.c_str(), nullptr, 0, nullptr, WNQ_PRIORITY_NONE, false,
                                                 -1, -1, -1, &p);
        std::string log = testing::internal::GetCapturedStderr();
        if (started) return 1;
        if (log.find("WNQ00234E [wnq_system_create_process] Cannot execute") == std::string::npos) return 3;
        if (log.find("timeout period expired") == std::string::npos) return 4;
        return 0;
      },
      60000);
  EXPECT_NE(rc, qx_test::k_still_blocked) << "creation still blocked after 60 s";
  EXPECT_NE(rc, qx_test::k_left_running) << "the keeper was left running";
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

}  // namespace

// The command runner: exit codes, captured streams in text mode, input,
// time-outs, capped output and processes the command leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/command.h"
#include "libqel/log.h"
#include "platform/plat_process.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/settled.h"
#include "tests/unit/support/pids_limit.h"
#include "tests/unit/support/test_root.h"

namespace {

const std::string kChild = qx_test::helper_path("proc_child");

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::log_debug_to_stderr();
  }
  void TearDown() override { qel_command_set_linger_ms(0); }
  qx_test::TempRoot root_;
};

std::string text(const qel_buffer& b) { return std::string((const char*)b.data, b.length); }

struct Outcome {
  int32_t result;
  bool failed;
  std::string out, err, log;
};

// Runs the test child; with_out/with_err decide whether those streams are
// captured; input NULL means none.
Outcome run(std::vector<const char*> args, uint32_t timeout, const std::string* input, bool with_out = true,
            bool with_err = true) {
  qel_buffer in{}, out{}, err{};
  if (input) qel_buffer_append(&in, (uint32_t)input->size(), input->data());
  Outcome o{};
  testing::internal::CaptureStderr();
  o.result = qel_system_run_command_ex(kChild.c_str(), (int32_t)args.size(), args.data(), nullptr, timeout,
                                       input ? &in : nullptr, with_out ? &out : nullptr, with_err ? &err : nullptr,
                                       &o.failed);
  o.log = testing::internal::GetCapturedStderr();
  o.out = text(out);
  o.err = text(err);
  for (qel_buffer* b : {&in, &out, &err}) qel_buffer_free(b);
  return o;
}

TEST_F(Command, ExitCodesStreamsAndInput) {
  std::string lines = "x\ny\n";
  std::string big(1 << 20, 'z');
  struct Case {
    const char* what;
    std::vector<const char*> args;
    uint32_t timeout;
    const std::string* input;
    int32_t result;
    std::string out, err;
  } cases[] = {
      {"exit code passes through", {"exit", "3"}, 0, nullptr, 3, "", ""},
      {"the same in a timed run", {"exit", "255"}, 30, nullptr, 255, "", ""},
      {"CR LF arrives as LF", {"crlf"}, 0, nullptr, 0, "a\nb\n", "oops\n"},
      {"and in a timed run", {"crlf"}, 30, nullptr, 0, "a\nb\n", "oops\n"},
      {"input LF is written as CR LF", {"hexin"}, 0, &lines, 0, "780d0a790d0a\n", ""},
      {"input not read is no failure", {"noread", "4"}, 0, &big, 4, "", ""},
      {"no time-out with 0xFFFFFFFF", {"sleep", "300"}, 0xFFFFFFFFu, nullptr, 0, "", ""},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args, c.timeout, c.input);
    EXPECT_EQ(o.result, c.result) << c.what << "\n" << o.log;
    EXPECT_FALSE(o.failed) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.log.find("QEL00209"), std::string::npos) << c.what;
  }
}

TEST_F(Command, NoBuffersStartNoThreadsAndEmptyOutputStaysEmpty) {
  Outcome none = run({"exit", "6"}, 30, nullptr, false, false);
  EXPECT_EQ(none.result, 6);
  EXPECT_EQ(none.log.find("Created thread"), std::string::npos) << none.log;
  qel_buffer out{};
  const char* args[] = {"exit", "0"};
  EXPECT_EQ(qel_system_run_command_timed(kChild.c_str(), 2, args, nullptr, 0, nullptr, &out, nullptr), 0);
  EXPECT_EQ(out.length, 0u);
  qel_buffer_free(&out);
}

TEST_F(Command, TimeOutKillsTheCommandAndFails) {
  Outcome o = run({"sleep", "20000"}, 1, nullptr);
  EXPECT_EQ(o.result, -1);
  EXPECT_TRUE(o.failed);
  EXPECT_NE(o.log.find("QEL00209W [qel_system_run_command_timed] Terminating unresponsive command '" + kChild +
                       "' after 1 s of timeout"),
            std::string::npos)
      << o.log;
}

TEST_F(Command, MissingProgramFails) {
  qel_buffer out{};
  bool failed = false;
  const char* none[] = {nullptr};
  testing::internal::CaptureStderr();
  int32_t r = qel_system_run_command_ex((root_.path() + "/missing.exe").c_str(), 0, none, nullptr, 0, nullptr, &out,
                                        nullptr, &failed);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(failed);
  qel_buffer_free(&out);
}

TEST_F(Command, HugeOutputIsCappedAndDrained) {
  std::string size = std::to_string(QEL_COMMAND_CAPTURE_MAX + 100000);
  qel_buffer out{};
  const char* args[] = {"big", size.c_str()};
  testing::internal::CaptureStderr();
  int32_t r = qel_system_run_command_timed(kChild.c_str(), 2, args, nullptr, 30, nullptr, &out, nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0) << "the rest is read and dropped, so the child ends normally";
  EXPECT_EQ(out.length, (uint32_t)QEL_COMMAND_CAPTURE_MAX);
  EXPECT_NE(log.find("QEL00210"), std::string::npos);
  EXPECT_NE(log.find("100000 more dropped"), std::string::npos) << log;
  qel_buffer_free(&out);
}

TEST_F(Command, ProcessLeftHoldingTheOutputIsEndedWithTheCommand) {
  qel_command_set_linger_ms(200);
  for (uint32_t timeout : {0u, 30u}) {
    Outcome o = run({"orphan", "20000"}, timeout, nullptr);
    EXPECT_EQ(o.result, 0) << timeout << ": the command's own code\n" << o.log;
    EXPECT_FALSE(o.failed);
    pid_t pid = (pid_t)atoi(o.out.c_str());
    ASSERT_GT(pid, 0) << o.out;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      pollfd p = {fd, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 3000), 1) << "the left-over process ends";
      close(fd);
    }
  }
}

// Runs a shell one-liner on another thread. A run still going after
// limit_ms fails the test and ends the test program, which it would hang.
struct ShellRun {
  Outcome o;
  std::string pids;  // what the line wrote on descriptor 3 (pids it left)
  int64_t ms;
};

ShellRun run_shell(const std::string& line, uint32_t timeout, const std::string* input, int64_t limit_ms,
                   bool with_err = true) {
  auto done = std::make_shared<std::promise<ShellRun>>();
  std::future<ShellRun> result = done->get_future();
  std::thread([=] {
    qel_buffer in{}, out{}, err{};
    if (input) qel_buffer_append(&in, (uint32_t)input->size(), input->data());
    const char* args[] = {"-c", line.c_str()};
    ShellRun r{};
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    r.o.result = qel_system_run_command_ex("/bin/sh", 2, args, nullptr, timeout, input ? &in : nullptr, &out,
                                           with_err ? &err : nullptr, &r.o.failed);
    r.o.log = testing::internal::GetCapturedStderr();
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    r.o.out = text(out);
    r.o.err = text(err);
    for (qel_buffer* b : {&in, &out, &err}) qel_buffer_free(b);
    done->set_value(r);
  }).detach();
  if (result.wait_for(std::chrono::milliseconds(limit_ms)) != std::future_status::ready) {
    ADD_FAILURE() << "'" << line << "' still runs after " << limit_ms << " ms";
    fprintf(stderr, "the run cannot be stopped: ending the test program\n");
    std::_Exit(1);
  }
  return result.get();
}

bool all_ended(const std::string& pids) {
  bool any = false;
  for (const char* p = pids.c_str(); *p;) {
    char* end;
    long pid = strtol(p, &end, 10);
    if (end == p) break;
    any = true;
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd >= 0) {
      pollfd w = {fd, POLLIN, 0};
      bool gone = poll(&w, 1, 3000) == 1;
      close(fd);
      if (!gone) return false;
    }
    p = end;
  }
  return any;
}

// The command exits on its own, but a process it left behind keeps one of
// its pipes busy: it sleeps holding them, writes without end, or holds
// standard input without reading it. Every run ends soon after the linger
// time, whatever the time-out, ends what was left and says so, and answers
// the command's own exit code with what was read. A command that itself
// runs past its time-out is killed and fails.
TEST_F(Command, LeftBehindProcessesNeitherHoldTheRunNorTakeTheCommandsCode) {
  qel_command_set_linger_ms(300);
  std::string mib(1 << 20, 'i');
  const char* sleeper = "sleep 8 & echo $! >&2; echo hi; ";
  struct Case {
    const char* what;
    std::string line;
    uint32_t timeout;
    bool with_input;
    int32_t code;     // -1: killed at its time-out
    const char* out;  // what was read, or null: a writer without end
    bool pids_on_stdout;
  } cases[] = {
      {"sleeps in the background, exit 0", std::string(sleeper) + "exit 0", 5, false, 0, "hi\n", false},
      {"sleeps in the background, exit 3", std::string(sleeper) + "exit 3", 5, false, 3, "hi\n", false},
      {"sleeps in the background, untimed", std::string(sleeper) + "exit 3", 0, false, 3, "hi\n", false},
      {"sleeps in the background, killed at its time-out", std::string(sleeper) + "sleep 30", 1, false, -1, "hi\n",
       false},
      {"chatty on stdout, timed", "yes & echo $! >&2; exit 0", 5, false, 0, nullptr, false},
      {"chatty on stdout, untimed", "yes & echo $! >&2; exit 0", 0, false, 0, nullptr, false},
      {"chatty on stderr, timed", "yes >&2 & echo $!; exit 4", 5, false, 4, nullptr, true},
      {"holds stdin, timed", "exec 3<&0; sleep 6 <&3 & echo $! >&2; exit 0", 3, true, 0, "", false},
      {"holds stdin, untimed", "exec 3<&0; sleep 6 <&3 & echo $! >&2; exit 0", 0, true, 0, "", false},
      {"leaves its session", "setsid sh -c 'echo $$ >&2; exec yes' & sleep 0.2; exit 0", 5, false, 0, nullptr,
       false},
  };
  for (const Case& c : cases) {
    ShellRun r = run_shell(c.line, c.timeout, c.with_input ? &mib : nullptr, 20000);
    const std::string& log = r.o.log;
    bool killed = c.code == -1;
    // The linger time (or the time-out) and a moment, more on a loaded
    // machine; that a linger ended it before the time-out, the absent
    // QEL00209 tells.
    EXPECT_LT(r.ms, (killed ? 1000 : 0) + qx_test::load_scaled_ms(2900)) << c.what << log;
    EXPECT_EQ(r.o.result, c.code) << c.what << "\n" << log;
    EXPECT_EQ(r.o.failed, killed) << c.what;
    // What was read: exactly, or the beginning of what a writer without end
    // wrote.
    const std::string& chatty = c.pids_on_stdout ? r.o.err : r.o.out;
    if (c.out) EXPECT_EQ(r.o.out, c.out) << c.what;
    else EXPECT_EQ(chatty.rfind("y\ny\n", 0), 0u) << c.what << ": " << chatty.substr(0, 40);
    EXPECT_EQ(log.find("QEL00209") != std::string::npos, killed) << c.what << "\n" << log;
    EXPECT_EQ(log.find("QEL00213W") != std::string::npos, !killed) << c.what << ": what was left is told\n" << log;
    for (const char* id : {"QEL00205E", "QEL00206E", "QEL00207E"})
      EXPECT_EQ(log.find(id), std::string::npos) << c.what << ": no transfer failed\n" << log;
    std::string pids = c.pids_on_stdout ? r.o.out : r.o.err;
    EXPECT_TRUE(all_ended(pids)) << c.what << ": " << pids;
  }
}

// A progress line ends in a lone CR, the last byte there is to read while a
// process the command left holds its output (its output only: the error
// output, when captured too, ends with the command). The CR may yet be the
// first half of a CR LF, but the reader does not block on its pipe for the
// rest: the run ends at the linger time like any other, and the CR arrives
// when the pipe ends.
TEST_F(Command, LoneCarriageReturnAtTheEndDoesNotHoldTheRun) {
  for (bool with_err : {false, true}) {
    ShellRun r = run_shell("printf 'copied 50%%\\r'; sleep 90 2>/dev/null & exit 0", 4, nullptr, 120000, with_err);
    EXPECT_LT(r.ms, std::min(qx_test::load_scaled_ms(30000), 80000)) << (with_err ? "stdout and stderr" : "stdout only") << ": the sleeper runs 90 s";
    EXPECT_EQ(r.o.out, "copied 50%\r") << with_err;
    EXPECT_EQ(r.o.result, 0) << with_err << ": the command's own code\n" << r.o.log;
  }
}

// A command may signal its own process group (a script that ends its
// background jobs with "kill 0"). That reaches only the command and what it
// started: its exit code stays its own, and what it left in another
// session still ends with its job.
TEST_F(Command, CommandSignallingItsOwnGroupKeepsItsCodeAndItsJob) {
  struct Case {
    const char* line;
    int32_t code;
  } cases[] = {
      {"trap '' TERM; kill -TERM 0; exit 3", 3},
      {"trap '' USR1; kill -USR1 0; exit 3", 3},
      {"trap 'trap \"\" TERM; kill 0' EXIT; sleep 300 & exit 3", 3},
      {"kill -USR1 0; exit 3", 128 + SIGUSR1},  // the shell itself dies of it
  };
  for (const Case& c : cases) {
    std::string pid_file = root_.path() + "/left";
    std::string line = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'; " + c.line;
    ShellRun r = run_shell(line, 30, nullptr, 60000);
    EXPECT_EQ(r.o.result, c.code) << c.line << "\n" << r.o.log;
    std::ifstream f(pid_file);
    std::string left;
    f >> left;
    EXPECT_TRUE(all_ended(left)) << c.line << ": the process in its own session, " << left;
  }
}

// A command that itself runs past its time-out while flooding its output is
// killed at the time-out with the kill code and the run returns soon after.
TEST_F(Command, TimedRunEndsAtItsTimeOutWhateverTheCommandDoes) {
  std::string mib(1 << 20, 'i');
  struct Case {
    const char* what;
    const char* line;
    bool with_input;
  } cases[] = {
      {"floods stdout", "yes", false},
      {"floods stdout from a child", "yes & wait", false},
      {"never reads stdin", "exec 3<&0; sleep 30", true},
  };
  for (const Case& c : cases) {
    ShellRun r = run_shell(c.line, 1, c.with_input ? &mib : nullptr, 20000);
    EXPECT_LT(r.ms, 1000 + qx_test::load_scaled_ms(1500)) << c.what;
    EXPECT_EQ(r.o.result, -1) << c.what;
    EXPECT_TRUE(r.o.failed) << c.what;
    EXPECT_NE(r.o.log.find("QEL00209W"), std::string::npos) << c.what << "\n" << r.o.log;
    EXPECT_NE(r.o.log.find("ended with exit code 0xE0000009"), std::string::npos) << c.what << "\n" << r.o.log;
  }
}

// Lowers the descriptor limit so that exactly `pipes` more pipes can be
// opened (and one more descriptor); returns the old limit.
rlimit allow_pipes(int pipes) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int free_fds = 0, fd = 0;
  for (; free_fds < 2 * pipes + 1; fd++) free_fds += fcntl(fd, F_GETFD) < 0;
  rlimit low = old;
  low.rlim_cur = (rlim_t)fd;
  setrlimit(RLIMIT_NOFILE, &low);
  return old;
}

TEST_F(Command, PipeThatCannotBeOpenedFailsBeforeAnythingRuns) {
  std::string marker = root_.path() + "/ran";
  std::string touch = "touch '" + marker + "'";
  struct Case {
    int pipes_that_open;
    const char* expected;
  } cases[] = {
      {0, "QEL00200E [qel_system_run_command_timed] Unable to open stdin pipe for '/bin/sh'"},
      {1, "QEL00201E [qel_system_run_command_timed] Unable to open stdout pipe for '/bin/sh'"},
      {2, "QEL00202E [qel_system_run_command_timed] Unable to open stderr pipe for '/bin/sh'"},
  };
  for (const Case& c : cases) {
    qel_buffer in{}, out{}, err{};
    qel_buffer_append(&in, 2, "x\n");
    const char* args[] = {"-c", touch.c_str()};
    bool failed = false;
    testing::internal::CaptureStderr();
    int before = qx_test::settled_fd_count();
    rlimit old = allow_pipes(c.pipes_that_open);
    int32_t r = qel_system_run_command_ex("/bin/sh", 2, args, nullptr, 30, &in, &out, &err, &failed);
    setrlimit(RLIMIT_NOFILE, &old);
    int after = qx_test::settled_fd_count();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1) << c.expected;
    EXPECT_TRUE(failed);
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_NE(log.find("(24) Too many open files"), std::string::npos) << "the run-time's error: " << log;
    EXPECT_EQ(before, after) << "what was opened is closed again";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing ran";
    for (qel_buffer* b : {&in, &out, &err}) qel_buffer_free(b);
  }
}

// When the system refuses the handle list, the child inherits every
// inheritable handle; the runner's own ends of the pipes are not, so the
// child still sees the end of its input and the run ends.
TEST_F(Command, InheritingEverythingStillEndsTheInput) {
  plat_proc_attribute_fail_with(PLAT_ERROR_NOT_SUPPORTED_ATTR);
  std::string input = "a\nb\n";
  Outcome o = run({"hexin"}, 10, &input);
  plat_proc_attribute_fail_with(0);
  EXPECT_NE(o.log.find("WNQ00225"), std::string::npos) << o.log;
  EXPECT_EQ(o.result, 0) << o.log;
  EXPECT_EQ(o.out, "610d0a620d0a\n");
}

}  // namespace

// Near a process limit (a unit's pids limit, which every thread counts
// against): at each headroom a run either succeeds whole or fails with -1
// and says which start the system refused, with its reason; the program
// goes on. Some headroom leaves room for the command but not for all of
// its workers.
TEST_F(Command, RunNearAProcessLimitSucceedsOrFailsCleanly) {
  const std::string input = "x\n";
  const char* no_room = "(89) The system cannot start another process at this time.";
  enum { k_ran = 0, k_no_process = 1, k_no_worker = 2, k_unclear = 3 };
  bool seen[4] = {};
  for (int headroom = 0; headroom <= 12 && !seen[k_ran]; headroom++) {
    std::string log_file = root_.file("run-" + std::to_string(headroom) + ".log");
    int rc = qx_test::run_under_pids_limit(headroom, [&] {
      Outcome o = run({"cat"}, 30, &input);
      qx_test::write_file(log_file, o.log);
      if (o.result == 0 && !o.failed && o.out == "x\n") return (int)k_ran;
      if (o.result != -1 || !o.failed || o.log.find(no_room) == std::string::npos) return (int)k_unclear;
      return o.log.find("QEL00212E [qel_system_run_command_timed] Unable to start thread for ") != std::string::npos
                 ? (int)k_no_worker
                 : (int)k_no_process;
    }, 60000);
    if (rc == qx_test::k_no_pids_cgroup) GTEST_SKIP() << "no pids cgroup can be made here";
    ASSERT_TRUE(rc >= k_ran && rc < k_unclear)
        << "headroom " << headroom << ": " << (rc == 128 + SIGABRT ? "the program aborted" : "an unclear end")
        << " (" << rc << ")\n" << qx_test::read_file(log_file);
    seen[rc] = true;
  }
  EXPECT_TRUE(seen[k_ran]) << "no headroom up to 12 let the command run";
  EXPECT_TRUE(seen[k_no_worker]) << "no headroom left room for the command but not for its workers";
}

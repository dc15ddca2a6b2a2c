// The command runner: exit codes, captured streams in text mode, input,
// time-outs, capped output and processes the command leaves behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/command.h"
#include "libqel/log.h"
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
    EXPECT_EQ(o.result, 0) << timeout;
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

}  // namespace

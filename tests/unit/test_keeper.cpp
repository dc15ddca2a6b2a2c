// The keeper a program runs: the one it carries, from whatever folder the
// program was started, and the Windows errors of creations the system
// refuses. Where in-memory files may not run: test_keeper_roads.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

// Runs program with args, its standard output on a pipe; the output and
// the exit code (0xFFFFFFFF when it did not start).
std::string run(const std::string& program, const std::vector<const char*>& args, uint32_t* code) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  wnq_process p{};
  bool started = wnq_system_create_process(program.c_str(), args.data(), (int32_t)args.size(), nullptr,
                                           WNQ_PRIORITY_NONE, true, -1, fds[1], -1, &p);
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  close(fds[0]);
  *code = 0xFFFFFFFFu;
  if (started) {
    EXPECT_TRUE(wnq_system_process_status_timed(30, &p, code));
    plat_close(p.process);
    plat_close(p.job);
  }
  return out;
}

// A program copied to a folder of its own (as a rotated ".current" copy, or
// the updater in a base data directory apart from the install folder) has
// no keeper beside it, or one of another build: it still creates processes.
TEST_F(Keeper, ProgramCreatesProcessesFromAnyFolder) {
  struct Case {
    const char* what;
    const char* beside;  // a "qx-keeper" file beside the program; NULL: none
  } cases[] = {
      {"no keeper beside it", nullptr},
      {"a keeper of another build beside it", "#!/bin/sh\nexit 2\n"},
      {"a keeper beside it that cannot run", "not a program"},
  };
  for (const Case& c : cases) {
    std::string dir = root_.file(std::string("folder-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string copy = dir + "/qx-updater.exe.current";
    ASSERT_EQ(system(("cp '" + qx_test::helper_path("plat_helper") + "' '" + copy + "'").c_str()), 0);
    if (c.beside) {
      qx_test::write_file(dir + "/qx-keeper", c.beside);
      chmod((dir + "/qx-keeper").c_str(), 0755);
    }
    uint32_t code = 0;
    std::string out = run(copy, {"spawn", "/bin/sh -c \"exit 7\""}, &code);
    EXPECT_EQ(out, "check 0 create 0 exit 7\n") << c.what;
    EXPECT_EQ(code, 0u) << c.what;
  }
}

// The system refuses another process (a pids cgroup limit, RLIMIT_NPROC:
// EAGAIN), for the keeper's own start or for its fork of the program: the
// error says so, with its text, and nothing is left.
TEST_F(Keeper, ProcessLimitIsReportedAsNoRoomForAnotherProcess) {
  struct Case {
    const char* what;
    long refused;
  } cases[] = {
      {"the keeper cannot be started", SYS_clone3},
      {"the keeper cannot start the program", SYS_vfork},
  };
  for (const Case& c : cases) {
    int rc = qx_test::run_in_subreaper(
        c.refused, EAGAIN,
        [] {
          plat_startup_info si{};
          plat_process_information pi{};
          if (plat_process_create("/bin/true", false, 0, nullptr, &si, &pi)) return 1;
          if (plat_last_error() != PLAT_ERROR_NO_PROC_SLOTS) return 2;
          wnq_process p{};
          testing::internal::CaptureStderr();
          bool started = wnq_system_create_process("/bin/true", nullptr, 0, nullptr, WNQ_PRIORITY_NONE, false, -1, -1,
                                                   -1, &p);
          std::string log = testing::internal::GetCapturedStderr();
          if (started) return 3;
          if (log.find("Cannot execute '\"/bin/true\"': (89) The system cannot start another process at this "
                       "time.") == std::string::npos) {
            fprintf(stderr, "%s", log.c_str());
            return 4;
          }
          return 0;
        },
        60000);
    EXPECT_EQ(rc, 0) << c.what << ": " << qx_test::child_outcome(rc);
  }
}

}  // namespace

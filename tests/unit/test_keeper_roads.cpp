// Where the system forbids running an in-memory file, the keeper a program
// carries runs from a file: the one the install step laid out beside the
// program, else one the program writes under the system root. Files that
// others could have planted are never run, and a host where no road works
// says at start-up which roads were tried and why each failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/pid_namespace.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace {

const std::string k_build_keeper = std::string(QX_BINARY_DIR) + "/platform/qx-keeper";

class KeeperRoads : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  std::string written() const { return root_.file("keeper/qx-keeper"); }
  qx_test::TempRoot root_;
};

// Whether the namespace really forbids executable memory files; says so when not.
bool memfd_exec_forbidden() {
  int fd = memfd_create("probe", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EACCES) return true;
  fprintf(stderr, "an executable memory file could still be made (%s)\n", fd < 0 ? strerror(errno) : "made");
  if (fd >= 0) close(fd);
  return false;
}

// The keeper check in this process from scratch: its error and the road.
uint32_t check_afresh(std::string* where) {
  plat_keeper_forget();
  char buf[16384] = "";
  uint32_t err = plat_process_keeper_check(buf, sizeof buf);
  *where = buf;
  return err;
}

// The exit code of a created "/bin/sh -c 'exit 7'", or the creation's error.
uint32_t create_exit7() {
  plat_startup_info si{};
  plat_process_information pi{};
  if (!plat_process_create("/bin/sh -c \"exit 7\"", false, 0, nullptr, &si, &pi)) return 1000 + plat_last_error();
  uint32_t code = 0xFFFFFFFFu;
  plat_wait(pi.process, (uint32_t)qx_test::load_scaled_ms(30000));
  plat_process_exit_code(pi.process, &code);
  plat_close(pi.thread);
  plat_close(pi.process);
  return code;
}

// A program's standard output (run by the shell, not by our creation).
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The memory file is refused, by policy or by a filter: the keeper runs
// from the file written under the system root (only this user may write
// it), creations work, and a later readying takes that file as it is. Once
// the system allows it again, the memory file is the road.
TEST_F(KeeperRoads, RefusedMemoryFileRunsTheImageWrittenUnderTheRoot) {
  std::string file = written();
  std::function<int()> body = [&] {
    std::string where;
    if (uint32_t err = check_afresh(&where)) {
      fprintf(stderr, "check failed with %u: %s\n", err, where.c_str());
      return 1;
    }
    if (where != file) {
      fprintf(stderr, "road taken: %s\n", where.c_str());
      return 2;
    }
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500 || st.st_uid != geteuid()) {
      fprintf(stderr, "written file mode %o uid %u\n", st.st_mode & 07777, st.st_uid);
      return 3;
    }
    if (uint32_t code = create_exit7(); code != 7) {
      fprintf(stderr, "created program ended with %u\n", code);
      return 4;
    }
    struct stat again {};
    if (check_afresh(&where) != 0 || stat(file.c_str(), &again) != 0 || again.st_ino != st.st_ino) {
      fprintf(stderr, "second readying: %s, file replaced: %d\n", where.c_str(), again.st_ino != st.st_ino);
      return 5;
    }
    return 0;
  };
  struct Case {
    const char* what;
    std::function<int()> run;
  } cases[] = {
      {"vm.memfd_noexec=2",
       [&] { return qx_test::run_with_memfd_noexec([&] { return memfd_exec_forbidden() ? body() : 9; }, 60000); }},
      {"memfd_create refused with EPERM",
       [&] { return qx_test::run_in_subreaper(SYS_memfd_create, EPERM, body, 60000); }},
      {"memfd_create answering EAGAIN at once",
       [&] { return qx_test::run_in_subreaper(SYS_memfd_create, EAGAIN, body, 60000); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.file("keeper"));
    int rc = c.run();
    if (rc == qx_test::k_no_memfd_noexec) GTEST_SKIP() << "this kernel offers no vm.memfd_noexec";
    // 1: no road, 2: another road, 3: file open to others, 4: creation, 5: rewritten, 9: not forbidden
    EXPECT_EQ(rc, 0) << c.what;
  }
  std::string where;
  EXPECT_EQ(check_afresh(&where), 0u);
  EXPECT_EQ(where, "memfd:qx-keeper");
}

// A program in a folder of its own, memory files forbidden: the keeper the
// install step laid out beside it runs when it holds the program's own
// image; one of another build, or none, leaves the written file.
TEST_F(KeeperRoads, InstalledKeeperBesideTheProgramRunsWhereMemoryFilesAreForbidden) {
  struct Case {
    const char* what;
    const char* beside;  // "build": the build's keeper; other text: a file of that content; NULL: none
    bool installed_runs;
  } cases[] = {
      {"the install step's keeper", "build", true},
      {"a keeper of another build", "#!/bin/sh\nexit 0\n", false},
      {"no keeper", nullptr, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.file("keeper"));
    std::string dir = root_.file("install-" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string program = dir + "/qx-master";
    std::filesystem::copy_file(qx_test::helper_path("plat_helper"), program);
    if (c.beside) {
      std::string keeper = dir + "/qx-keeper";
      if (std::string(c.beside) == "build") std::filesystem::copy_file(k_build_keeper, keeper);
      else qx_test::write_file(keeper, c.beside);
      chmod(keeper.c_str(), 0755);
    }
    std::string road = c.installed_runs ? dir + "/qx-keeper" : written();
    int rc = qx_test::run_with_memfd_noexec(
        [&] {
          std::string got = output_of("'" + program + "' keeper");
          if (got != "0 " + road + "\n") {
            fprintf(stderr, "keeper check said: %s", got.c_str());
            return 1;
          }
          got = output_of("'" + program + "' spawn '/bin/sh -c \"exit 7\"'");
          if (got != "check 0 create 0 exit 7\n") {
            fprintf(stderr, "spawn said: %s", got.c_str());
            return 2;
          }
          return 0;
        },
        60000);
    if (rc == qx_test::k_no_memfd_noexec) GTEST_SKIP() << "this kernel offers no vm.memfd_noexec";
    EXPECT_EQ(rc, 0) << c.what << " (1: wrong road, 2: no creation)";
    EXPECT_EQ(access(written().c_str(), F_OK) == 0, !c.installed_runs) << c.what;
  }
}

// Memory files forbidden, and the written road refused: a keeper file or
// folder that others could have planted, a system root where nothing may
// run or without room for the keeper. The start-up line names each road
// with its reason, creations fail, no planted program runs and no half
// written file is left.
TEST_F(KeeperRoads, HostWhereNoRoadRunsNamesEachRoadAtStartUp) {
  std::string root = root_.path(), keeper_dir = root_.file("keeper"), file = written();
  std::string foreign = root_.file("foreign"), ran = root_.file("foreign-ran");
  qx_test::write_file(foreign, "#!/bin/sh\ntouch '" + ran + "'\n");
  chmod(foreign.c_str(), 0755);
  auto keeper_folder = [&](mode_t mode) {
    mkdir(keeper_dir.c_str(), 0755);
    chmod(keeper_dir.c_str(), mode);
  };
  auto keeper_file = [&](const std::string& from, mode_t mode, uid_t owner) {
    keeper_folder(0755);
    std::filesystem::copy_file(from, file);
    chmod(file.c_str(), mode);
    if (chown(file.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown: " << strerror(errno);
  };
  auto root_on_tmpfs = [&](unsigned long flags, const char* options) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", root.c_str(), "tmpfs", flags, options) == 0;
  };
  auto link = [](const std::string& to, const std::string& at) {
    if (symlink(to.c_str(), at.c_str()) != 0) ADD_FAILURE() << "symlink " << at << ": " << strerror(errno);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;     // in the test process
    std::function<bool()> in_child;  // in the namespace, before the check
    std::string said;
    uint32_t error = PLAT_ERROR_ACCESS_DENIED;
    std::vector<qx_test::refusal> refused = {};
  } cases[] = {
      {"keeper file a link to a foreign program",
       [&] {
         keeper_folder(0755);
         link(foreign, file);
       },
       nullptr, file + ": is a symbolic link"},
      {"keeper folder a link to a folder with the keeper",
       [&] {
         keeper_file(k_build_keeper, 0500, geteuid());
         std::filesystem::rename(keeper_dir, root_.file("elsewhere"));
         link("elsewhere", keeper_dir);
       },
       nullptr, keeper_dir + ": is a symbolic link"},
      {"keeper folder writable by others", [&] { keeper_folder(0777); }, nullptr, keeper_dir + ": writable by others"},
      {"keeper file writable by its group", [&] { keeper_file(k_build_keeper, 0570, geteuid()); }, nullptr,
       file + ": writable by its group"},
      {"keeper file of another user", [&] { keeper_file(foreign, 0755, 65534); }, nullptr,
       file + ": owned by another user"},
      {"system root on a file system where nothing may run", nullptr,
       [&] { return root_on_tmpfs(MS_NOEXEC, "size=8m"); }, file + ": Permission denied"},
      {"system root on a file system too small for the keeper", nullptr, [&] { return root_on_tmpfs(0, "size=256k"); },
       file + ": No space left on device", 112},
      // The line names the keeper file, not the new file that would have
      // been put in its place.
      {"system root on a read-only file system", nullptr,
       [&] {
         return root_on_tmpfs(0, "size=8m") && mkdir(keeper_dir.c_str(), 0700) == 0 &&
                mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
       },
       file + ": Read-only file system", 19},
      {"the written file cannot be put in place", nullptr, nullptr, file + ": Operation not permitted",
       PLAT_ERROR_ACCESS_DENIED, {{SYS_renameat, EPERM}, {SYS_renameat2, EPERM}}},
  };
  const std::string line =
      "WNQ00275E [wnq_system_check_process_creation] No process can be created: the process keeper (qx-keeper, "
      "built into this program) cannot run; tried memfd:qx-keeper: Permission denied; " +
      qx_test::helper_path("qx-keeper") + ": No such file or directory; ";
  for (const Case& c : cases) {
    std::filesystem::remove_all(keeper_dir);
    std::filesystem::remove_all(root_.file("elsewhere"));
    if (c.plant) c.plant();
    int rc = qx_test::run_with_memfd_noexec(
        [&] {
          if (c.in_child && !c.in_child()) return 8;
          plat_keeper_forget();
          testing::internal::CaptureStderr();
          bool ok = wnq_system_check_process_creation();
          std::string log = testing::internal::GetCapturedStderr();
          if (ok || log.find(line + c.said + ": (" + std::to_string(c.error) + ")") == std::string::npos) {
            fprintf(stderr, "start-up check %s:\n%s", ok ? "passed" : "said", log.c_str());
            return 1;
          }
          uint32_t code = create_exit7();
          if (code != 1000 + c.error) {
            fprintf(stderr, "creation gave %u\n", code);
            return 2;
          }
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(keeper_dir, ec)) {
            if (e.path().filename().string().rfind(".qx-keeper.", 0) == 0) {
              fprintf(stderr, "left behind: %s\n", e.path().c_str());
              return 3;
            }
          }
          return 0;
        },
        60000, c.refused);
    if (rc == qx_test::k_no_memfd_noexec) GTEST_SKIP() << "this kernel offers no vm.memfd_noexec";
    EXPECT_EQ(rc, 0) << c.what << " (1: start-up line, 2: creation, 3: a new file left, 8: no mount)";
    EXPECT_NE(access(ran.c_str(), F_OK), 0) << c.what << ": the planted program ran";
  }
}

}  // namespace

// Product versions read from executables, rename over files in use with its
// fallback, and restricting a key file to its owner.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "libqel/windows/wnq_file.h"
#include "platform/plat_file.h"
#include "platform/plat_registry.h"
#include "platform/plat_version_values.h"
#include "tests/unit/support/test_root.h"

namespace fs = std::filesystem;

namespace {

// Runs a copy of /bin/sleep under the given name, so that the file is in use.
struct RunningExe {
  pid_t pid = -1;
  explicit RunningExe(const std::string& path) {
    fs::copy_file("/bin/sleep", path);
    pid = fork();
    if (pid == 0) {
      execl(path.c_str(), path.c_str(), "30", (char*)nullptr);
      _exit(127);
    }
    // Until the child runs the file; a loaded machine can take a while to exec.
    for (int i = 0; i < 1000 && !plat_file_in_use(path.c_str()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!plat_file_in_use(path.c_str())) ADD_FAILURE() << "the child never ran " << path;
  }
  ~RunningExe() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

std::string pending_deletions() {
  plat_hkey key;
  if (plat_reg_open_key(PLAT_HKLM, PLAT_PENDING_RENAME_KEY, PLAT_KEY_READ, &key)) return "";
  char buf[4096];
  uint32_t type = 0, size = sizeof buf;
  uint32_t err = plat_reg_query_value(key, PLAT_PENDING_RENAME_VALUE, &type, buf, &size);
  plat_reg_close_key(key);
  return err ? "" : std::string(buf, size);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(ProdVersion, FromBuiltExecutablesAndFilesWithout) {
  qx_test::TempRoot root;
  char want[64];
  snprintf(want, sizeof want, "%d.%d.%d.%d", QX_PRODUCT_VERSION_1, QX_PRODUCT_VERSION_2,
           QX_PRODUCT_VERSION_3, QX_PRODUCT_VERSION_4);
  qx_test::write_file(root.file("notes.txt"), "plain text, no record");
  struct { const char* what; std::string path; bool ok; std::string version; } cases[] = {
      {"this test program", "/proc/self/exe", true, want},
      {"a helper program", qx_test::helper_path("plat_helper"), true, want},
      {"a program of the system", "/bin/true", false, ""},
      {"a text file", root.file("notes.txt"), false, ""},
      {"a missing file", root.file("qx-missing.exe"), true, ""},
      {"a missing directory", root.file("nodir/qx-missing.exe"), true, ""},
  };
  for (auto& c : cases) {
    char out[WNQ_VERSION_SIZE] = "garbage";
    EXPECT_EQ(wnq_system_get_prod_version(c.path.c_str(), out), c.ok) << c.what;
    EXPECT_EQ(std::string(out), c.version) << c.what;
  }
}

TEST(Rename, ReplacesAPlainFile) {
  qx_test::TempRoot root;
  std::string src = root.file("qx-master.exe.updated"), dst = root.file("qx-master.exe.current");
  qx_test::write_file(src, "new");
  qx_test::write_file(dst, "old");
  EXPECT_TRUE(wnq_system_rename(src.c_str(), dst.c_str()));
  EXPECT_EQ(qx_test::read_file(dst), "new");
  EXPECT_FALSE(fs::exists(src));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_rename(src.c_str(), dst.c_str())) << "source gone";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WNQ00210"), std::string::npos);
  EXPECT_EQ(qx_test::read_file(dst), "new");
}

TEST(Rename, OntoARunningExecutableMovesItAsideAndDefersItsDeletion) {
  qx_test::TempRoot root;
  std::string dst = root.file("qx-client.exe"), src = root.file("qx-client.exe.updated");
  RunningExe running(dst);
  ASSERT_TRUE(plat_file_in_use(dst.c_str()));
  ASSERT_EQ(plat_file_move(src.c_str(), dst.c_str(), PLAT_MOVEFILE_REPLACE_EXISTING),
            (uint32_t)PLAT_ERROR_FILE_NOT_FOUND);
  qx_test::write_file(src, "new program");
  EXPECT_EQ(plat_file_move(src.c_str(), dst.c_str(), PLAT_MOVEFILE_REPLACE_EXISTING),
            (uint32_t)PLAT_ERROR_ACCESS_DENIED) << "a running executable cannot be replaced";
  EXPECT_TRUE(wnq_system_rename(src.c_str(), dst.c_str()));
  EXPECT_EQ(qx_test::read_file(dst), "new program");
  auto names = names_in(root.path());
  std::string aside;
  for (auto& n : names)
    if (n.rfind("qx-client.exe.", 0) == 0) aside = root.file(n);
  ASSERT_FALSE(aside.empty()) << "the running file keeps a temporary name";
  EXPECT_TRUE(plat_file_in_use(aside.c_str()));
  EXPECT_EQ(pending_deletions(), aside + std::string("\0\0\0", 3))
      << "its deletion waits for the next restart";
}

TEST(Rename, FailedMoveInPutsTheOldFileBackOrSaysWhereItIs) {
  struct { const char* what; std::vector<uint32_t> failures; bool back; } cases[] = {
      {"move back works", {PLAT_ERROR_SHARING_VIOLATION, 0, PLAT_ERROR_SHARING_VIOLATION}, true},
      {"move back fails", {PLAT_ERROR_ACCESS_DENIED, 0, PLAT_ERROR_SHARING_VIOLATION,
                           PLAT_ERROR_ACCESS_DENIED}, false},
  };
  for (auto& c : cases) {
    qx_test::TempRoot root;
    std::string src = root.file("ca_crt.pem.previous"), dst = root.file("ca_crt.pem.current");
    qx_test::write_file(src, "previous");
    qx_test::write_file(dst, "current");
    plat_file_fail_next_moves(c.failures.data(), (uint32_t)c.failures.size());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wnq_system_rename(src.c_str(), dst.c_str())) << c.what;
    std::string log = testing::internal::GetCapturedStderr();
    plat_file_fail_next_moves(nullptr, 0);
    EXPECT_NE(log.find("WNQ00272"), std::string::npos) << c.what;
    EXPECT_EQ(qx_test::read_file(src), "previous") << c.what;
    if (c.back) {
      EXPECT_EQ(qx_test::read_file(dst), "current") << c.what;
      EXPECT_EQ(log.find("WNQ00274"), std::string::npos) << c.what;
      EXPECT_EQ(names_in(root.path()).size(), 2u) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(dst)) << c.what;
      size_t at = log.find("WNQ00274");
      ASSERT_NE(at, std::string::npos) << c.what;
      std::string aside;
      for (auto& n : names_in(root.path()))
        if (n.rfind("ca_crt.pem.current.", 0) == 0) aside = root.file(n);
      ASSERT_FALSE(aside.empty());
      EXPECT_EQ(qx_test::read_file(aside), "current") << "the old file survives";
      EXPECT_NE(log.find(aside, at), std::string::npos) << "the report names where it is";
    }
  }
}

TEST(Rename, TakenTemporaryNameRefusesTheFallback) {
  qx_test::TempRoot root;
  std::string src = root.file("a.exe.updated"), dst = root.file("a.exe");
  qx_test::write_file(src, "new");
  qx_test::write_file(dst, "old");
  srand(7);
  int next = rand();
  srand(7);
  qx_test::write_file(dst + "." + std::to_string(next), "someone else's");
  uint32_t fail[] = {PLAT_ERROR_ACCESS_DENIED};
  plat_file_fail_next_moves(fail, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_rename(src.c_str(), dst.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WNQ00270"), std::string::npos);
  EXPECT_EQ(qx_test::read_file(dst), "old");
  EXPECT_EQ(qx_test::read_file(dst + "." + std::to_string(next)), "someone else's");
}

TEST(RestrictAccess, KeyFileBecomesOwnerOnly) {
  qx_test::TempRoot root;
  std::string key = root.file("host_key.pem");
  qx_test::write_file(key, "-----BEGIN PRIVATE KEY-----\n");
  chmod(key.c_str(), 0644);
  EXPECT_TRUE(wnq_system_restrict_access(key.c_str()));
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wnq_system_restrict_access(root.file("missing.pem").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WNQ00211"), std::string::npos);
}

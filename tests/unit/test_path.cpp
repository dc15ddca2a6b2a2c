// Path joining, directory tests and creation, splitting, and whole-file
// writes that never leave a half-written file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libqel/alloc.h"
#include "libqel/path.h"
#include "platform/plat_types.h"
#include "tests/unit/support/test_root.h"

namespace fs = std::filesystem;

// Copies the string that qel_path_join returns, then frees it with qel_xfree, so each table row
// can compare by value and the test frees every join result it gets.
static std::string joined(const char* dir, const char* name) {
  char* p = qel_path_join(dir, name);
  std::string s = p;
  qel_xfree(p);
  return s;
}

// Exactly one separator goes between the parts: a trailing slash on the directory is not doubled,
// an empty or null directory gives "/name", and an empty name leaves the directory with a trailing
// slash.
TEST(PathJoin, Table) {
  struct { const char* dir; const char* name; const char* out; } cases[] = {
      {"/var/lib/qx", "ca_crt.pem", "/var/lib/qx/ca_crt.pem"},
      {"/var/lib/qx/", "qx-master.exe", "/var/lib/qx/qx-master.exe"},
      {"", "host_crt.pem", "/host_crt.pem"},  // empty shared directory
      {nullptr, "x", "/x"},
      {"dir", "", "dir/"},
  };
  for (auto& c : cases) EXPECT_EQ(joined(c.dir, c.name), c.out) << c.dir << " + " << c.name;
}

TEST(PathJoin, BoundedJoinRefusesToCut) {
  // The 16 bytes hold at most 15 characters plus the NUL.
  char out[16];
  EXPECT_TRUE(qel_path_join_to(out, sizeof out, "/a/b", "c.txt"));
  EXPECT_STREQ(out, "/a/b/c.txt");
  // "/abcdefghij" (11) + "/" + "klm" (3) is 15 characters and just fits; with "klmn" it is 16,
  // needs 17 bytes and is refused.
  EXPECT_TRUE(qel_path_join_to(out, sizeof out, "/abcdefghij", "klm"));  // 15 characters
  EXPECT_FALSE(qel_path_join_to(out, sizeof out, "/abcdefghij", "klmn"));
  // On refusal the buffer is left empty rather than holding a cut path.
  EXPECT_STREQ(out, "");
}

// The directory part keeps its trailing separator; '/' and '\\' both count as separators, and a
// drive colon also ends it ("C:name.txt" gives "C:"). With no separator the directory is empty;
// with a trailing one the file is empty.
TEST(PathSplit, Table) {
  struct { const char* path; const char* dir; const char* file; } cases[] = {
      {"\\\\?\\C:\\dir\\file.txt", "\\\\?\\C:\\dir\\", "file.txt"},
      {"/opt/qx/qx-master.exe", "/opt/qx/", "qx-master.exe"},
      {"qx-master.exe", "", "qx-master.exe"},
      {"C:name.txt", "C:", "name.txt"},
      {"/opt/qx/", "/opt/qx/", ""},
      {"/a\\b/c", "/a\\b/", "c"},
      {"", "", ""},
  };
  for (auto& c : cases) {
    char *dir, *file;
    qel_path_split(c.path, &dir, &file);
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
    // Both parts are freed, the empty ones as well.
    qel_xfree(dir);
    qel_xfree(file);
  }
  char* only_file;
  // A null directory pointer asks for the file part alone.
  qel_path_split("/x/y.z", nullptr, &only_file);
  EXPECT_STREQ(only_file, "y.z");
  qel_xfree(only_file);
}

TEST(PathMkdir, CreatesEachComponentAndReportsErrors) {
  qx_test::TempRoot root;
  std::string base = root.file("m");
  // Every missing component is made; success is 0 and a failure is a platform error code, not an
  // errno.
  EXPECT_EQ(qel_path_mkdir_a((base + "/a/b/c").c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
  EXPECT_EQ(qel_path_mkdir_a((base + "/a/b/c/").c_str()), 0u) << "existing directories are fine";
  qx_test::write_file(base + "/file", "x");
  // A plain file in the middle of the path gives ALREADY_EXISTS and nothing is made below it.
  EXPECT_EQ(qel_path_mkdir_a((base + "/file/sub").c_str()), (uint32_t)PLAT_ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(fs::exists(base + "/file/sub"));
  // A server name with no share is a bad path; with a share, and for "/", the call returns 0.
  EXPECT_EQ(qel_path_mkdir_a("\\\\server"), (uint32_t)PLAT_ERROR_BAD_PATHNAME);
  EXPECT_EQ(qel_path_mkdir_a("\\\\server\\share"), 0u);
  EXPECT_EQ(qel_path_mkdir_a("/"), 0u);
  std::string longp = base + "/" + std::string(300, 'x');
  // A 300-character component is refused as too long.
  EXPECT_EQ(qel_path_mkdir_a(longp.c_str()), (uint32_t)PLAT_ERROR_FILENAME_EXCED_RANGE);
}

TEST(PathDirExists, Table) {
  qx_test::TempRoot root;
  qx_test::write_file(root.file("f"), "x");
  EXPECT_TRUE(qel_path_dir_exists_a(root.path().c_str()));
  EXPECT_TRUE(qel_path_dir_exists_a((root.path() + "/").c_str()));
  // The empty string counts as an existing directory; a file, a missing name and a 260-character
  // name all give false.
  EXPECT_TRUE(qel_path_dir_exists_a(""));
  EXPECT_FALSE(qel_path_dir_exists_a(root.file("f").c_str()));
  EXPECT_FALSE(qel_path_dir_exists_a(root.file("missing").c_str()));
  EXPECT_FALSE(qel_path_dir_exists_a((root.path() + "/" + std::string(260, 'd')).c_str()));
}

static std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorted so that the vector comparisons below do not depend on the directory's listing order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PathWriteFile, RoundTripCreatesDirectoryAndKeepsOwnerOnlyMode) {
  qx_test::TempRoot root;
  std::string path = root.file("share/Vantrel/host_key.pem");
  // The length is given so the embedded NUL stays: 3 + 1 + 5 + 1 = 10 bytes.
  const std::string data("key\0bytes\n", 10);
  // The missing share/Vantrel folders are made on the way.
  ASSERT_EQ(qel_path_write_file(path.c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(qx_test::read_file(path), data);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file is readable by its owner only";
  // A second write replaces the whole content, and the listing below shows that it leaves nothing
  // beside the target.
  ASSERT_EQ(qel_path_write_file(path.c_str(), "new", 3), 0);
  EXPECT_EQ(qx_test::read_file(path), "new");
  EXPECT_EQ(dir_names(root.file("share/Vantrel")), std::vector<std::string>{"host_key.pem"})
      << "no temporary file stays behind";
  // A zero-length write empties the file.
  EXPECT_EQ(qel_path_write_file(path.c_str(), "", 0), 0);
  EXPECT_EQ(qx_test::read_file(path), "");
}

TEST(PathWriteFile, BadPathsAndFailuresLeaveTheOldFileWhole) {
  qx_test::TempRoot root;
  // Bad arguments give errno values such as EINVAL, unlike the platform codes of qel_path_mkdir_a.
  EXPECT_EQ(qel_path_write_file(nullptr, "x", 1), EINVAL);
  EXPECT_EQ(qel_path_write_file("", "x", 1), EINVAL);
  qx_test::write_file(root.file("blocker"), "a file");
  // A plain file where a parent folder should be makes the write fail.
  EXPECT_NE(qel_path_write_file(root.file("blocker/sub/x.pem").c_str(), "x", 1), 0);
  // The target is a directory: the write fails and nothing is left over.
  fs::create_directories(root.file("d/ca_crt.pem.current"));
  EXPECT_NE(qel_path_write_file(root.file("d/ca_crt.pem.current").c_str(), "x", 1), 0);
  EXPECT_EQ(dir_names(root.file("d")), std::vector<std::string>{"ca_crt.pem.current"});
}

TEST(PathWriteFile, WriteCutShortKeepsPreviousContent) {
  qx_test::TempRoot root;
  std::string path = root.file("ca_crt.pem.current");
  qx_test::write_file(path, "old bundle");
  // Fork so that the file size limit and the ignored signal touch only the child.
  pid_t pid = fork();
  if (pid == 0) {
    // The file size limit makes the write fail part way, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against a 100000-byte write; with SIGXFSZ ignored the write fails with EFBIG
    // instead of ending the process.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(100000, 'n');
    // _exit skips the exit handlers in the child; it exits 0 only if the call returned EFBIG.
    _exit(qel_path_write_file(path.c_str(), big.data(), big.size()) == EFBIG ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write reported EFBIG";
  EXPECT_EQ(qx_test::read_file(path), "old bundle");
  // One entry means the temporary file was removed after the failed write.
  EXPECT_EQ(dir_names(root.path()).size(), 1u) << "the temporary file was removed";
}

TEST(PathMakeParentDir, CreatesOnlyTheDirectoryPart) {
  qx_test::TempRoot root;
  std::string path = root.file("p/q/file.txt");
  // Only the folders p/q are made; the file itself is not created.
  EXPECT_EQ(qel_path_make_parent_dir(path.c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(root.file("p/q")));
  EXPECT_FALSE(fs::exists(path));
}

// The one rule for what the service runs or trusts: the file, the folders
// above it and any link on the way belong to this user or root and no one
// else may write them; a sticky folder above (as /tmp) is no fault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/plat_checked.h"
#include "tests/unit/support/test_root.h"

namespace {

// A user id other than the test's own, used as the foreign owner; chown to it only works as root.
const uid_t k_nobody = 65534;

TEST(PlatChecked, PathIsRefusedForItsOwnFaultOrOneOnTheWay) {
  qx_test::TempRoot tmp;
  const std::string t = tmp.path();
  // The helpers make a file, folder or link under t; an owner of 0 leaves the owner unchanged.
  // mkdir is followed by chmod because chmod is not cut down by the umask.
  auto file = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    qx_test::write_file(t + "/" + rel, "x");
    chmod((t + "/" + rel).c_str(), mode);
    if (owner) chown((t + "/" + rel).c_str(), owner, owner);
  };
  auto dir = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    mkdir((t + "/" + rel).c_str(), 0700);
    chmod((t + "/" + rel).c_str(), mode);
    if (owner) chown((t + "/" + rel).c_str(), owner, owner);
  };
  auto link = [&](const std::string& target, const std::string& rel, uid_t owner = 0) {
    symlink(target.c_str(), (t + "/" + rel).c_str());
    if (owner) lchown((t + "/" + rel).c_str(), owner, owner);
  };
  // The temporary root itself must pass, or it would be a fault on the way for every case.
  chmod(t.c_str(), 0755);
  file("good", 0755);
  file("all-write", 0666);
  file("group-write", 0620);
  dir("open", 0777);
  file("open/prog", 0755);
  dir("sticky", 01777);
  file("sticky/prog", 0755);
  dir("theirs", 01777, k_nobody);
  file("theirs/prog", 0755);
  // Relative targets resolve from the link's folder; "dotted" passes through the sticky folder and
  // back up by "..", and "loop" names itself.
  link("good", "to-good");
  link(t + "/all-write", "to-all-write");
  link("open/prog", "to-open");
  link("good", "their-link", k_nobody);
  link("sticky/../good", "dotted");
  link("nothing", "dangling");
  link("loop", "loop");
  dir("folder", 0755);
  // A foreign owner needs root, so this file exists only then.
  if (geteuid() == 0) file("their-file", 0755, k_nobody);
  struct Case {
    const char* what;
    std::string path;
    // The kind the caller requires, S_IFREG or S_IFDIR.
    mode_t kind;
    int err;           // 0: accepted
    std::string said;  // in the failure
  } cases[] = {
      {"a program of ours", t + "/good", S_IFREG, 0, ""},
      {"writable by all", t + "/all-write", S_IFREG, EACCES, t + "/all-write: writable by others"},
      {"writable by its group", t + "/group-write", S_IFREG, EACCES, "writable by its group"},
      {"owned by another user", t + "/their-file", S_IFREG, EACCES, "their-file: owned by another user"},
      {"in a folder all may write", t + "/open/prog", S_IFREG, EACCES,
       "prog: the folder " + t + "/open is writable by others"},
      {"in a sticky folder of root's", t + "/sticky/prog", S_IFREG, 0, ""},
      {"in a sticky folder of another user", t + "/theirs/prog", S_IFREG, EACCES,
       "the folder " + t + "/theirs is owned by another user"},
      {"a link to a program of ours", t + "/to-good", S_IFREG, 0, ""},
      {"a link to a file all may write", t + "/to-all-write", S_IFREG, EACCES,
       "to-all-write: its target " + t + "/all-write: writable by others"},
      {"a link into a folder all may write", t + "/to-open", S_IFREG, EACCES, "the folder " + t + "/open is"},
      {"a link of another user", t + "/their-link", S_IFREG, EACCES,
       "the symbolic link " + t + "/their-link is owned by another user"},
      {"a link with .. in it", t + "/dotted", S_IFREG, 0, ""},
      {"a link to nothing", t + "/dangling", S_IFREG, ENOENT, "No such file"},
      {"a link to itself", t + "/loop", S_IFREG, ELOOP, "Too many levels"},
      {"a folder for a file", t + "/folder", S_IFREG, EACCES, "folder: is not a plain file"},
      {"a folder of ours", t + "/folder", S_IFDIR, 0, ""},
      {"a folder all may write", t + "/open", S_IFDIR, EACCES, t + "/open: writable by others"},
      {"a sticky folder, as the last name", t + "/sticky/", S_IFDIR, EACCES, "writable by others"},
      {"the folder above, by ..", t + "/folder/..", S_IFDIR, 0, ""},
      {"up through a folder all may write", t + "/open/..", S_IFDIR, EACCES, "the folder " + t + "/open is"},
  };
  for (const Case& c : cases) {
    // Without root the chown calls above fail, so "theirs" stays ours and sticky and would be
    // accepted; the cases that expect another owner are skipped.
    if (geteuid() != 0 && c.said.find("another user") != std::string::npos) continue;
    // Clearing the failure text and errno keeps a value left by an earlier case from passing this
    // one.
    plat_checked_clear();
    errno = 0;
    int r = plat_checked_path(c.path.c_str(), c.kind);
    std::string said = plat_checked_failure();
    if (!c.err) {
      EXPECT_EQ(r, 0) << c.what << ": " << said;
      continue;
    }
    // A refusal is -1 with errno set and a message holding the expected words; a link case names
    // both the link and its target.
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
  }
}

TEST(PlatChecked, KeyReadableByOthersIsToldWithItsMode) {
  qx_test::TempRoot tmp;
  std::string key = tmp.file("key.pem");
  qx_test::write_file(key, "k");
  mode_t mode = 0;
  // Owner-only modes (0600, 0400) are not readable by others.
  for (mode_t m : {0600, 0400}) {
    chmod(key.c_str(), m);
    EXPECT_FALSE(plat_checked_readable_by_others(key.c_str(), &mode)) << std::oct << m;
  }
  // Any group or other read bit counts, and the file's mode is passed back.
  for (mode_t m : {0644, 0640, 0604}) {
    chmod(key.c_str(), m);
    EXPECT_TRUE(plat_checked_readable_by_others(key.c_str(), &mode)) << std::oct << m;
    EXPECT_EQ(mode, m);
  }
  // A missing file gives false.
  EXPECT_FALSE(plat_checked_readable_by_others(tmp.file("none.pem").c_str(), &mode));
}

}  // namespace

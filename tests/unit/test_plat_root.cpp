// What is at the system root, as the programs ask before anything would
// make it: only a clear answer (nothing, a file, no folder, a folder
// without a registry) counts; a look that is refused or fails otherwise
// counts as a machine, so that no installed machine is taken for an absent
// one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat_root.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

TEST(PlatRoot, WhatIsAtTheRootOnlyAsTheLookSaysIt) {
  qx_test::TempRoot tmp;
  qx_test::write_file(tmp.file("a-file"), "x");
  ASSERT_EQ(mkdir(tmp.file("machine").c_str(), 0755), 0);
  qx_test::write_file(tmp.file("machine/registry.db"), "");
  ASSERT_EQ(mkdir(tmp.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(tmp.file("a-fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.file("dangling").c_str(), 0755), 0);
  ASSERT_EQ(symlink(tmp.file("elsewhere/registry.db").c_str(), tmp.file("dangling/registry.db").c_str()), 0);
  struct Case {
    const char* what;
    std::string root;
    int refused;  // errno the file-status calls fail with, 0: none
    plat_root_state state;
  } cases[] = {
      {"a folder with a registry", tmp.file("machine"), 0, PLAT_ROOT_MACHINE},
      {"an empty folder", tmp.file("empty"), 0, PLAT_ROOT_NO_REGISTRY},
      {"nothing", tmp.file("no-such-root"), 0, PLAT_ROOT_MISSING},
      {"a file", tmp.file("a-file"), 0, PLAT_ROOT_FILE},
      {"a fifo", tmp.file("a-fifo"), 0, PLAT_ROOT_NOT_FOLDER},
      {"below a file", tmp.file("a-file/root"), 0, PLAT_ROOT_MISSING},
      {"a file written with a trailing /", tmp.file("a-file") + "/", 0, PLAT_ROOT_FILE},
      {"a fifo written with trailing //", tmp.file("a-fifo") + "//", 0, PLAT_ROOT_NOT_FOLDER},
      {"a registry.db linked to nothing", tmp.file("dangling"), 0, PLAT_ROOT_DANGLING_REGISTRY},
      {"an empty folder, the look refused", tmp.file("empty"), EPERM, PLAT_ROOT_MACHINE},
      {"nothing, the look refused", tmp.file("no-such-root"), EPERM, PLAT_ROOT_MACHINE},
      {"nothing, the look answering EAGAIN", tmp.file("no-such-root"), EAGAIN, PLAT_ROOT_MACHINE},
  };
  for (const Case& c : cases) {
    setenv("QX_SYSTEM_ROOT", c.root.c_str(), 1);
    plat_root_state want = c.state;
    int r = qx_test::run_in_subreaper(c.refused ? SYS_newfstatat : -1, c.refused, [want] {
      plat_root_state got = plat_root_look();
      return got == want ? 0 : 10 + (int)got;
    }, 30000);
    EXPECT_EQ(r, 0) << c.what << ": " << (r >= 10 ? "taken as state " + std::to_string(r - 10)
                                                  : "the child failed (" + std::to_string(r) + ")");
  }
  EXPECT_NE(access(tmp.file("no-such-root").c_str(), F_OK), 0) << "the look made the root";
  EXPECT_NE(access(tmp.file("empty/registry.db").c_str(), F_OK), 0) << "the look made the registry";
  EXPECT_NE(access(tmp.file("elsewhere").c_str(), F_OK), 0) << "the look made the link's target";
  setenv("QX_SYSTEM_ROOT", tmp.path().c_str(), 1);
}

}  // namespace

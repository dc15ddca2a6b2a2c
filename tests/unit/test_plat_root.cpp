// Whether the system root is missing, as a command that only reads the
// machine asks before anything would make it: only a clear answer (nothing,
// or no folder, at the path) counts as missing; a look that is refused or
// fails otherwise counts as there, so that no installed machine is taken for
// an absent one.
#include <gtest/gtest.h>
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

TEST(PlatRoot, MissingOnlyWhenTheLookSaysSo) {
  qx_test::TempRoot tmp;
  qx_test::write_file(tmp.file("a-file"), "x");
  struct Case {
    const char* what;
    std::string root;
    int refused;  // errno the file-status call fails with, 0: none
    bool missing;
  } cases[] = {
      {"a folder", tmp.path(), 0, false},
      {"nothing", tmp.file("no-such-root"), 0, true},
      {"a file", tmp.file("a-file"), 0, true},
      {"below a file", tmp.file("a-file/root"), 0, true},
      {"a folder, the look refused", tmp.path(), EPERM, false},
      {"nothing, the look refused", tmp.file("no-such-root"), EPERM, false},
      {"nothing, the look answering EAGAIN", tmp.file("no-such-root"), EAGAIN, false},
  };
  for (const Case& c : cases) {
    setenv("QX_SYSTEM_ROOT", c.root.c_str(), 1);
    bool want = c.missing;
    int r = qx_test::run_in_subreaper(c.refused ? SYS_newfstatat : -1, c.refused, [want] {
      return plat_root_missing() == want ? 0 : 1;
    }, 30000);
    EXPECT_EQ(r, 0) << c.what << ": " << (r == 1 ? (want ? "not taken as missing" : "taken as missing")
                                                   : "the child failed (" + std::to_string(r) + ")");
    if (c.root == tmp.file("no-such-root")) {
      EXPECT_NE(access(c.root.c_str(), F_OK), 0) << c.what << ": the look made the root";
    }
  }
  setenv("QX_SYSTEM_ROOT", tmp.path().c_str(), 1);
}

}  // namespace

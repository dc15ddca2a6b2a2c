#include "tests/unit/support/pids_limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/unit/support/syscall_guard.h"

namespace qx_test {

// The folder under which a pids cgroup can be made: the pids hierarchy
// (cgroup v1), or the unified one with the pids controller given to its
// children; "" when there is none.
static std::string pids_hierarchy() {
  struct stat st;
  if (stat("/sys/fs/cgroup/pids/cgroup.procs", &st) == 0) return "/sys/fs/cgroup/pids";
  std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
  std::string list;
  std::getline(controllers, list);
  if ((" " + list + " ").find(" pids ") == std::string::npos) return "";
  std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
  return "/sys/fs/cgroup";
}

static bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return (bool)f;
}

static long read_number(const std::string& path) {
  std::ifstream f(path);
  long n = -1;
  f >> n;
  return f ? n : -1;
}

int run_under_pids_limit(int headroom, const std::function<int()>& fn, int timeout_ms) {
  static std::atomic<int> serial{0};
  std::string base = pids_hierarchy();
  if (base.empty() || geteuid() != 0) return k_no_pids_cgroup;
  std::string dir = base + "/qx-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  if (mkdir(dir.c_str(), 0755) != 0) return k_no_pids_cgroup;
  int rc = run_in_subreaper({}, [&] {
    if (!write_text(dir + "/cgroup.procs", std::to_string(getpid()))) return 60;
    long now = read_number(dir + "/pids.current");
    if (now < 1 || !write_text(dir + "/pids.max", std::to_string(now + headroom))) return 61;
    return fn();
  }, timeout_ms);
  rmdir(dir.c_str());
  return rc;
}

}  // namespace qx_test

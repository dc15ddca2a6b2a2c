#include "tests/unit/support/pids_limit.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/unit/support/syscall_guard.h"

namespace qx_test {

static bool has_pids(const std::string& unified) {
  std::ifstream controllers(unified + "/cgroup.controllers");
  std::string list;
  std::getline(controllers, list);
  if ((" " + list + " ").find(" pids ") == std::string::npos) return false;
  std::ofstream(unified + "/cgroup.subtree_control") << "+pids";
  return true;
}

// The folder under which a pids cgroup can be made: the pids hierarchy
// (cgroup v1) or the unified one with the pids controller given to its
// children; where neither is mounted (a test network namespace remounts
// /sys), a view of it mounted in a folder of its own for the run.
struct pids_hierarchy {
  std::string base;
  std::string mounted;  // the folder mounted for the run, "" when none
  pids_hierarchy() {
    struct stat st;
    if (stat("/sys/fs/cgroup/pids/cgroup.procs", &st) == 0) {
      base = "/sys/fs/cgroup/pids";
    } else if (has_pids("/sys/fs/cgroup")) {
      base = "/sys/fs/cgroup";
    } else {
      char dir[] = "/tmp/qx-pids-XXXXXX";
      if (!mkdtemp(dir)) return;
      if (mount("qx-pids", dir, "cgroup", 0, "pids") == 0 ||
          (mount("qx-pids", dir, "cgroup2", 0, nullptr) == 0 && has_pids(dir))) {
        base = mounted = dir;
      } else {
        umount2(dir, MNT_DETACH);
        rmdir(dir);
      }
    }
  }
  ~pids_hierarchy() {
    if (mounted.empty()) return;
    umount2(mounted.c_str(), MNT_DETACH);
    rmdir(mounted.c_str());
  }
};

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
  if (geteuid() != 0) return k_no_pids_cgroup;
  pids_hierarchy hierarchy;
  if (hierarchy.base.empty()) return k_no_pids_cgroup;
  std::string dir = hierarchy.base + "/qx-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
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

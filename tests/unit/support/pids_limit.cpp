#include "tests/unit/support/pids_limit.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/unit/support/load.h"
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
// children. Where neither is mounted (a test network namespace remounts
// /sys), a view of it is mounted for the run in the mount namespace of a
// holder process of its own and reached through /proc/<holder>/root: a
// mount that other processes saw would mislead a container runtime that
// reads the mount table.
struct pids_hierarchy {
  std::string base;
  std::string folder;  // the mount point of the holder's view
  pid_t holder = -1;
  pids_hierarchy() {
    struct stat st;
    if (stat("/sys/fs/cgroup/pids/cgroup.procs", &st) == 0) {
      base = "/sys/fs/cgroup/pids";
    } else if (has_pids("/sys/fs/cgroup")) {
      base = "/sys/fs/cgroup";
    } else {
      mount_in_holder();
    }
  }
  void mount_in_holder() {
    char dir[] = "/tmp/qx-pids-XXXXXX";
    int ready[2];
    if (!mkdtemp(dir)) return;
    folder = dir;
    if (pipe(ready) != 0) return;
    holder = fork();
    if (holder == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("qx-pids", dir, "cgroup", 0, "pids") == 0 && write(ready[1], "1", 1) == 1) {
        for (;;) pause();
      }
      _exit(1);
    }
    close(ready[1]);
    char c;
    if (holder > 0 && read(ready[0], &c, 1) == 1) base = "/proc/" + std::to_string(holder) + "/root" + folder;
    close(ready[0]);
  }
  ~pids_hierarchy() {
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    if (!folder.empty()) rmdir(folder.c_str());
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
  // The last processes of the run may still be on their way out (at once when idle).
  wait_until([&] { return rmdir(dir.c_str()) == 0 || errno != EBUSY; }, 5000);
  return rc;
}

}  // namespace qx_test

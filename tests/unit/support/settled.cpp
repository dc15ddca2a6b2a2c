/*
 * Waits until only the calling thread remains, listing /proc/self/task every 10 ms up to a
 * load-scaled deadline. It then counts open descriptors by probing each number with F_GETFD.
 */
#include "tests/unit/support/settled.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/unit/support/load.h"

namespace qx_test {

// The names of the process's threads other than the calling one.
static std::string other_threads() {
  std::string names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return "(/proc/self/task cannot be read)";
  std::string me = std::to_string(syscall(SYS_gettid));
  while (dirent* e = readdir(d)) {
    // Skipping dot entries and the caller's own tid leaves only the other threads.
    if (e->d_name[0] == '.' || me == e->d_name) continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Entries read as name (tid), joined by commas, so a failure message shows which threads
    // remain.
    names += (names.empty() ? "" : ", ") + name + " (" + e->d_name + ")";
  }
  closedir(d);
  return names;
}

bool wait_threads_settled(std::string* still) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
  std::string names;
  while (!(names = other_threads()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (still) *still = names;
  return names.empty();
}

int settled_fd_count() {
  std::string still;
  if (!wait_threads_settled(&still))
    ADD_FAILURE() << "threads still running, so descriptors may still change: " << still;
  int n = 0;
  // Only descriptors 0 to 4095 are probed; any above are not counted.
  for (int fd = 0; fd < 4096; fd++) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

}  // namespace qx_test

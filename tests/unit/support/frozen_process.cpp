// A process frozen in a cgroup v1 freezer group of its own.
#include "tests/unit/support/frozen_process.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/unit/support/peer.h"

namespace qx_test {

namespace {

const char kSystemFreezer[] = "/sys/fs/cgroup/freezer";

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool FrozenProcess::write(const std::string& file, const std::string& text) {
  std::ofstream out(group_ + "/" + file);
  out << text;
  out.flush();
  if (out) return true;
  why_ = "cannot write " + group_ + "/" + file + ": " + strerror(errno);
  return false;
}

FrozenProcess::FrozenProcess(pid_t pid) {
  // A network namespace's /sys hides the host's cgroup mounts: the
  // hierarchy is mounted again where it is missing.
  std::string root = kSystemFreezer;
  if (access((root + "/freezer.state").c_str(), F_OK) != 0 && access((root + "/cgroup.procs").c_str(), F_OK) != 0) {
    char dir[] = "/tmp/qx-freezer-XXXXXX";
    if (!mkdtemp(dir)) {
      why_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    if (mount("cgroup", dir, "cgroup", 0, "freezer") != 0) {
      why_ = std::string("no cgroup v1 freezer to mount: ") + strerror(errno);
      rmdir(dir);
      return;
    }
    mount_dir_ = root = dir;
  }
  group_ = root + "/qx-test-" + std::to_string(getpid()) + "-" + std::to_string(pid);
  if (mkdir(group_.c_str(), 0755) != 0) {
    why_ = "mkdir " + group_ + ": " + strerror(errno);
    group_.clear();
    return;
  }
  if (!write("cgroup.procs", std::to_string(pid)) || !write("freezer.state", "FROZEN")) return;
  // Freezing completes asynchronously; bounded by the machine's load.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
  while (read_text(group_ + "/freezer.state").rfind("FROZEN", 0) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      why_ = "the group did not freeze: " + read_text(group_ + "/freezer.state");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ok_ = true;
}

void FrozenProcess::thaw() {
  if (!group_.empty()) write("freezer.state", "THAWED");
}

FrozenProcess::~FrozenProcess() {
  thaw();
  if (!group_.empty()) {
    // The group empties once its process has ended or moved on.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
    while (rmdir(group_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!mount_dir_.empty()) {
    umount2(mount_dir_.c_str(), MNT_DETACH);
    rmdir(mount_dir_.c_str());
  }
}

}  // namespace qx_test

// A process frozen in a freezer group of its own (cgroup v1 or v2).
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

// Root of the cgroup v1 freezer hierarchy at its usual system path, used when its control files
// are visible there.
const char kSystemFreezer[] = "/sys/fs/cgroup/freezer";
const char kSystemUnified[] = "/sys/fs/cgroup/unified";

// Gives the whole file as a string; a file that cannot be read gives an empty string, which the
// frozen check below treats as not yet frozen.
std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Success is judged by the stream state after the flush, so a failed open or write both leave why_
// with the errno text.
bool FrozenProcess::write(const std::string& file, const std::string& text) {
  std::ofstream out(group_ + "/" + file);
  out << text;
  out.flush();
  if (out) return true;
  why_ = "cannot write " + group_ + "/" + file + ": " + strerror(errno);
  return false;
}

// A network namespace's /sys hides the host's cgroup mounts: the
// hierarchy is mounted again where it is missing.
bool FrozenProcess::mount_missing(std::string* root) {
  // If either control file is visible at the system path, that path is the root and nothing is
  // mounted.
  bool v1 = kind_ == freezer::v1;
  *root = v1 ? kSystemFreezer : kSystemUnified;
  if (access((*root + (v1 ? "/freezer.state" : "/cgroup.freeze")).c_str(), F_OK) == 0 ||
      access((*root + "/cgroup.procs").c_str(), F_OK) == 0)
    return true;
  // mkdtemp replaces the six X's in place, so dir names the created directory.
  char dir[] = "/tmp/qx-freezer-XXXXXX";
  if (!mkdtemp(dir)) {
    why_ = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  // For v1 the "freezer" option mounts only that controller; v2 takes no controller options.
  if (mount(v1 ? "cgroup" : "cgroup2", dir, v1 ? "cgroup" : "cgroup2", 0, v1 ? "freezer" : nullptr) != 0) {
    why_ = std::string(v1 ? "no cgroup v1 freezer" : "no cgroup v2") + " to mount: " + strerror(errno);
    rmdir(dir);
    return false;
  }
  // Recording the directory here is what makes the destructor unmount and remove it.
  mount_dir_ = *root = dir;
  return true;
}

FrozenProcess::FrozenProcess(pid_t pid, freezer kind) : kind_(kind) {
  std::string root;
  if (!mount_missing(&root)) return;
  // The name holds our pid and the target pid, e.g. a test process 1200 freezing 1234 uses
  // qx-test-1200-1234, so concurrent tests get distinct groups.
  group_ = root + "/qx-test-" + std::to_string(getpid()) + "-" + std::to_string(pid);
  if (mkdir(group_.c_str(), 0755) != 0) {
    why_ = "mkdir " + group_ + ": " + strerror(errno);
    // Clearing group_ makes thaw() and the destructor skip a group that was never created.
    group_.clear();
    return;
  }
  bool v1 = kind_ == freezer::v1;
  // Here group_ stays set, so the destructor still removes the empty group.
  if (!v1 && access((group_ + "/cgroup.freeze").c_str(), F_OK) != 0) {
    why_ = "no cgroup.freeze in " + group_ + " (a kernel before 5.2)";
    return;
  }
  // The process must be in the group before the group is frozen.
  if (!write("cgroup.procs", std::to_string(pid)) || !write(v1 ? "freezer.state" : "cgroup.freeze", v1 ? "FROZEN" : "1"))
    return;
  // Freezing completes asynchronously; bounded by the machine's load.
  auto frozen = [&] {
    // v1 passes through FREEZING, so only a state starting with FROZEN counts; v2 reports
    // completion as "frozen 1" in cgroup.events.
    return v1 ? read_text(group_ + "/freezer.state").rfind("FROZEN", 0) == 0
              : read_text(group_ + "/cgroup.events").find("frozen 1") != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
  while (!frozen()) {
    if (std::chrono::steady_clock::now() > until) {
      why_ = "the group did not freeze";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ok_ becomes true only once the frozen state has actually been observed.
  ok_ = true;
}

void FrozenProcess::thaw() {
  if (group_.empty()) return;
  if (kind_ == freezer::v1) write("freezer.state", "THAWED");
  else write("cgroup.freeze", "0");
}

FrozenProcess::~FrozenProcess() {
  thaw();
  if (!group_.empty()) {
    // The group empties once its process has ended or moved on.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
    // rmdir fails with EBUSY while a process is still in the group; other errors or the deadline
    // end the retries.
    while (rmdir(group_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!mount_dir_.empty()) {
    // A lazy detach succeeds even if the mount is still busy, so the temporary directory can then
    // be removed.
    umount2(mount_dir_.c_str(), MNT_DETACH);
    rmdir(mount_dir_.c_str());
  }
}

}  // namespace qx_test

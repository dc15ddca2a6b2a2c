// Test support: a process held in a frozen cgroup (the freezer of cgroup
// v1, where it shows 'D', or of cgroup v2, where it shows 'S'), where a
// kill takes effect only once the group thaws. It shows what a caller does
// with a child that outlives its forced end, or with a process that does
// not run though nothing about it says so.
#pragma once
#include <sys/types.h>

#include <string>

namespace qx_test {

enum class freezer { v1, v2 };

class FrozenProcess {
 public:
  // Moves pid into a freezer group of its own and freezes it; ok() false
  // (why() says why) where the host has no freezer that we may use.
  explicit FrozenProcess(pid_t pid, freezer kind = freezer::v1);
  ~FrozenProcess();  // thaws, removes the group, unmounts what it mounted
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Lets the process run again (a pending kill then ends it).
  void thaw();

 private:
  bool write(const std::string& file, const std::string& text);
  bool mount_missing(std::string* root);
  freezer kind_;
  std::string mount_dir_;  // set when we mounted the hierarchy ourselves
  std::string group_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace qx_test

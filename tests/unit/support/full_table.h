// Test support: a descriptor table with no free entry, for tests of what a
// moment without descriptors (EMFILE) does.
#pragma once
#include <sys/resource.h>

#include <vector>

namespace qx_test {

// Every descriptor this process may still open, taken (the soft limit
// lowered to just above what is open), and given back by release() or the
// destructor.
class FullTable {
 public:
  FullTable();
  ~FullTable() { release(); }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;
  bool full() const { return full_; }
  void release();

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

}  // namespace qx_test

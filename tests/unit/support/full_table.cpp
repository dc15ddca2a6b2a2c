/*
 * Lowers the descriptor soft limit to at most 256, then duplicates stderr until dup fails; only
 * EMFILE counts as full, and release() restores the limit.
 */
#include "tests/unit/support/full_table.h"

#include <unistd.h>

#include <cerrno>

namespace qx_test {

FullTable::FullTable() {
  getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit low = saved_;
  low.rlim_cur = 256 < saved_.rlim_cur ? 256 : saved_.rlim_cur;
  setrlimit(RLIMIT_NOFILE, &low);
  for (int fd; (fd = dup(2)) >= 0;) held_.push_back(fd);
  full_ = errno == EMFILE;
}

void FullTable::release() {
  for (int fd : held_) close(fd);
  held_.clear();
  setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qx_test

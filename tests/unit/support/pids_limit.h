// Runs test code where the system refuses more processes and threads: a
// forked child in a pids cgroup of its own whose limit is what the child
// counts already plus some headroom, as on a host whose unit has reached
// its pids limit. A fork or thread start beyond it fails with EAGAIN.
#pragma once
#include <functional>

namespace qx_test {

// No pids cgroup can be made here (no hierarchy, not root): skip.
enum { k_no_pids_cgroup = 202 };

// As run_in_subreaper (syscall_guard.h), fn running under the limit; the
// cgroup is removed afterwards.
int run_under_pids_limit(int headroom, const std::function<int()>& fn, int timeout_ms);

}  // namespace qx_test

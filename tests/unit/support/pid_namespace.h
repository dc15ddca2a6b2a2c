// Runs test code as the first process of a new pid namespace, where a
// setting the kernel keeps per pid namespace (vm.memfd_noexec: whether an
// in-memory file may be run) can be raised for the test alone, not for the
// host.
#pragma once
#include <functional>
#include <vector>

#include "tests/unit/support/syscall_guard.h"

namespace qx_test {

// The result when the kernel offers no vm.memfd_noexec (before 6.3) or it
// cannot be set: the caller skips.
enum { k_no_memfd_noexec = 63 };

// Runs fn in a forked child subreaper (as run_in_subreaper) that is the
// first process of a new pid namespace with vm.memfd_noexec at 2 (no
// in-memory file may be made executable), with the calls in refused
// failing as they say. fn's result (0 for success, below 60), 60 when it
// was killed by a signal, k_no_memfd_noexec, or run_in_subreaper's own
// results.
int run_with_memfd_noexec(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused = {});

}  // namespace qx_test

// Runs test code as the first process of a new pid namespace: where a
// setting the kernel keeps per pid namespace (vm.memfd_noexec: whether an
// in-memory file may be run) can be raised for the test alone, not for the
// host, and where the test chooses the pid a new process gets, so that a
// pid that comes round again is shown, not waited for.
#pragma once
#include <sys/types.h>

#include <functional>
#include <vector>

#include "tests/unit/support/syscall_guard.h"

namespace qx_test {

// The result when the kernel offers no vm.memfd_noexec (before 6.3) or it
// cannot be set: the caller skips.
enum { k_no_memfd_noexec = 63 };
// The result when no pid namespace (with a /proc of its own) can be made:
// the caller skips.
enum { k_no_pid_namespace = 61 };

// Runs fn in a forked child subreaper (as run_in_subreaper) that is the
// first process of a new pid namespace with vm.memfd_noexec at 2 (no
// in-memory file may be made executable), with the calls in refused
// failing as they say. fn's result (0 for success, below 60), 60 when it
// was killed by a signal, k_no_memfd_noexec, or run_in_subreaper's own
// results.
int run_with_memfd_noexec(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused = {});

// As run_with_memfd_noexec, without the setting, and with a /proc of the
// new namespace (in a mount namespace of its own), so that the pids the
// test sees are those /proc shows: k_no_pid_namespace where that cannot
// be made.
int run_in_pid_namespace(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused = {});

// In fn of run_in_pid_namespace: forks a child that sleeps until it is
// killed, under pid (the namespace's next pid set just before); its pid,
// or -1 when it got another one (it is killed and reaped then).
pid_t fork_at(pid_t pid);

}  // namespace qx_test

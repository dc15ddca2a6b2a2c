// Test support: counts of what the process holds, taken once the
// platform's own background threads have ended. The keeper reaper closes a
// keeper's pidfd when the keeper ends and ends itself a second after its
// last one, so a count taken while it runs can change under the test.
#pragma once
#include <string>

namespace qx_test {

// Waits until the calling thread is the process's only one (at most 10 s,
// longer on a loaded machine: load_scaled_ms). False when threads still ran
// then; *still (may be NULL) names them.
bool wait_threads_settled(std::string* still = nullptr);

// The open descriptors of the process, counted after wait_threads_settled;
// a wait that found threads still running fails the calling test with
// their names.
int settled_fd_count();

}  // namespace qx_test

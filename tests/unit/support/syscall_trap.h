// Test support: system calls of the calling thread (and of all it starts)
// held on their way into the kernel and decided by a handler on a thread
// of its own (seccomp user notification): let through, or refused with an
// errno. What the handler does while the caller is held there is what the
// test sees, so a window between two calls of the code under test is
// opened on purpose, not hoped for.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx_test {

struct trapped_call {
  pid_t pid;  // the calling thread, as this process sees it
  long nr;
  uint64_t args[6];
};

// The handler's answer: 0 lets the call run, else the errno it fails with.
// It runs on the trap's own thread, one call at a time.
using trap_handler = std::function<int(const trapped_call&)>;

// Traps the listed calls for the calling thread and what it starts from
// now on; false (errno set) where the system offers no user notification.
// The trap lasts as long as the process.
bool trap_calls(const std::vector<long>& nrs, trap_handler handler);

// The NUL-terminated text at addr in process pid (a trapped open's path);
// empty when it cannot be read.
std::string text_of(pid_t pid, uint64_t addr);

}  // namespace qx_test

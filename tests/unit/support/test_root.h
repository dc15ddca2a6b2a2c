// Test support: a system root of its own per test, the path of helper
// programs, logging to standard error, and the check that network tests run in the test namespace.
#pragma once
#include <functional>
#include <string>

namespace qx_test {

// Creates a fresh directory, points QX_SYSTEM_ROOT at it, and removes it
// again when the test ends, with the system layer's locks, shutdown event
// and program tag. Each test thus gets a machine of its own.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Path of a helper program built from tests/helpers.
std::string helper_path(const char* name);

// Reads or writes a whole file (tests only).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Sends the library's log lines, debug level and up, to standard error
// only (tests capture it to read them).
void log_debug_to_stderr();

// Runs the sanitizer's leak check now: 1 when some allocation is no longer
// reachable from anywhere (the report goes to standard error), else 0; 0 in
// builds without the sanitizer.
int unreachable_allocations();

// While one lives, this thread's allocations are left out of leak checks:
// for fixture records that a whole-program run drops between tests.
struct LeakCheckPause {
  LeakCheckPause();
  ~LeakCheckPause();
};

// Runs fn in a forked child and returns what it returned (read through a
// pipe): for code that keeps per-process state, or a process id of its own.
std::string in_child(const std::function<std::string()>& fn);

// Fails the calling test unless it runs inside the network namespace that
// scripts/test makes: only the loopback device is present.
void require_test_netns();

}  // namespace qx_test

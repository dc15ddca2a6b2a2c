// Test support: plat_helper (tests/helpers) as a second process, with a
// pipe to its standard input and one from its standard output.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx_test {

struct helper_child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts plat_helper with the arguments (pid -1 when it could not start).
helper_child spawn_helper(std::vector<std::string> args);
// Closes both pipes (a "hold" helper then dies holding its mutex) and
// reaps it: its exit status, 128 + n for a signal.
int finish(helper_child& c);
// Starts plat_helper, waits for it and returns its exit status.
int run_helper(std::vector<std::string> args);
// One line from fd, without its line break.
std::string read_line(int fd);

}  // namespace qx_test

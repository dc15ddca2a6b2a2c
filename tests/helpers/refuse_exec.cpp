// Test helper: runs a program with system calls refused, as the filter of
// a container runtime or a hardened unit does.
//   refuse_exec CALL=ERRNO[,CALL=ERRNO...] PROGRAM [ARGS...]
// CALL: futex_waitv or pidfd_open; ERRNO: EPERM, ENOSYS, EAGAIN, EINTR or
// ETIMEDOUT. Exit 64 for a bad list, 65 when the filter cannot be set, 127
// when the program cannot be run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "tests/unit/support/syscall_guard.h"

struct name_value {
  const char* name;
  long value;
};

static const name_value k_calls[] = {{"futex_waitv", SYS_futex_waitv}, {"pidfd_open", SYS_pidfd_open}};
static const name_value k_errnos[] = {
    {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR}, {"ETIMEDOUT", ETIMEDOUT}};

template <size_t N>
static bool look_up(const name_value (&table)[N], const std::string& name, long* value) {
  for (const name_value& e : table) {
    if (name == e.name) {
      *value = e.value;
      return true;
    }
  }
  return false;
}

// "futex_waitv=EPERM,pidfd_open=ENOSYS" into refusals.
static bool parse(const char* list, std::vector<qx_test::refusal>* out) {
  std::string rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    size_t eq = item.find('=');
    long nr = 0, err = 0;
    if (eq == std::string::npos || !look_up(k_calls, item.substr(0, eq), &nr) ||
        !look_up(k_errnos, item.substr(eq + 1), &err))
      return false;
    out->push_back({nr, (int)err});
  }
  return !out->empty();
}

int main(int argc, char** argv) {
  std::vector<qx_test::refusal> refused;
  if (argc < 3 || !parse(argv[1], &refused)) {
    fprintf(stderr, "usage: refuse_exec CALL=ERRNO[,CALL=ERRNO...] PROGRAM [ARGS...]\n");
    return 64;
  }
  if (!qx_test::refuse_calls(refused)) {
    fprintf(stderr, "refuse_exec: cannot set the filter: %s\n", strerror(errno));
    return 65;
  }
  execv(argv[2], argv + 2);
  fprintf(stderr, "refuse_exec: cannot run %s: %s\n", argv[2], strerror(errno));
  return 127;
}

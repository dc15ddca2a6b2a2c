// Linked into the test variants of the programs only: arms the crash-point
// hook from QX_TEST_CRASH_AT. The process kills itself with SIGKILL at the
// point named there ("point", or "point:detail" for one detail only), so
// that nothing of its own, no handler and no flush, runs after it. With
// QX_TEST_CRASH_ONCE naming a file, only the first process to reach the
// point dies (it creates the file), so that a program started again by
// its supervisor, with the same environment, runs through.
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/plat_crash.h"

namespace {

const char* g_target = nullptr;

bool matches(const char* point, const char* detail) {
  size_t n = strlen(point);
  if (strncmp(g_target, point, n) != 0) return false;
  if (g_target[n] == '\0') return true;
  return g_target[n] == ':' && detail && strcmp(g_target + n + 1, detail) == 0;
}

// False when an earlier process already took the one crash.
bool take_the_crash() {
  const char* once = getenv("QX_TEST_CRASH_ONCE");
  if (!once || !*once) return true;
  int fd = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void crash_at(const char* point, const char* detail) {
  if (!matches(point, detail) || !take_the_crash()) return;
  char line[512];
  int n = snprintf(line, sizeof line, "crash point %s%s%s reached\n", point, detail ? ":" : "",
                   detail ? detail : "");
  if (n > 0) {
    ssize_t ignored = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)ignored;
  }
  kill(getpid(), SIGKILL);
  _exit(137);
}

struct arm {
  arm() {
    const char* target = getenv("QX_TEST_CRASH_AT");
    if (!target || !*target) return;
    g_target = target;
    plat_crash_hook = crash_at;
  }
} g_arm;

}  // namespace

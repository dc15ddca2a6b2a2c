// The console-window query: an environment override, else a terminal on one
// of the standard streams.
#include "platform/plat_console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool plat_console_present() {
  const char* forced = getenv("QX_CONSOLE");
  if (forced && strcmp(forced, "1") == 0) return true;
  if (forced && strcmp(forced, "0") == 0) return false;
  return isatty(STDIN_FILENO) || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO);
}

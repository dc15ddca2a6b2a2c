// The console-window query: an environment override, else what Windows
// decides. A program started from a console keeps that console window also
// when its standard streams are redirected, and a service has none: here a
// controlling terminal stands for the console, and NOTIFY_SOCKET for a start
// by the service manager.
#include "platform/plat_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool plat_console_present() {
  const char* forced = getenv("QX_CONSOLE");
  if (forced && strcmp(forced, "1") == 0) return true;
  if (forced && strcmp(forced, "0") == 0) return false;
  const char* notify = getenv("NOTIFY_SOCKET");
  if (notify && *notify) return false;
  int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The console-window query: an environment override, else what Windows
// decides. A program started outside the service manager has a console
// window, also when its standard streams are redirected and whether it was
// started by hand, by a script, over ssh or from a pipe; a service has
// none. Here NOTIFY_SOCKET marks a start by the service manager, and the
// programs a service starts inherit it, as they inherit the service's lack
// of a console on Windows.
#include "platform/plat_console.h"

#include <cstdlib>
#include <cstring>

bool plat_console_present() {
  const char* forced = getenv("QX_CONSOLE");
  if (forced && strcmp(forced, "1") == 0) return true;
  if (forced && strcmp(forced, "0") == 0) return false;
  const char* notify = getenv("NOTIFY_SOCKET");
  return !(notify && *notify);
}

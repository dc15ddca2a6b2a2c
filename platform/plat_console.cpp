// The console-window query: an environment override, else what Windows
// decides. A program started outside the service manager has a console
// window, also when its standard streams are redirected and whether it was
// started by hand, by a script, over ssh or from a pipe; a service has
// none. Here NOTIFY_SOCKET marks a start by the service manager, and the
// programs a service starts inherit it, as they inherit the service's lack
// of a console on Windows. Also whether standard error is the service
// manager's journal, where a service's warnings belong.
#include "platform/plat_console.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

bool plat_console_present() {
  const char* forced = getenv("QX_CONSOLE");
  if (forced && strcmp(forced, "1") == 0) return true;
  if (forced && strcmp(forced, "0") == 0) return false;
  const char* notify = getenv("NOTIFY_SOCKET");
  return !(notify && *notify);
}

// Decimal digits only, the whole text, within 64 bits.
static bool parse_u64(const char* text, size_t length, uint64_t* out) {
  if (length == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = (uint64_t)(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

bool plat_journal_stream_names(const char* value, uint64_t device, uint64_t inode) {
  if (!value) return false;
  const char* colon = strchr(value, ':');
  if (!colon) return false;
  uint64_t dev, ino;
  return parse_u64(value, (size_t)(colon - value), &dev) &&
         parse_u64(colon + 1, strlen(colon + 1), &ino) && dev == device && ino == inode;
}

bool plat_stderr_is_journal() {
  const char* value = getenv("JOURNAL_STREAM");
  if (!value) return false;
  struct stat st;
  if (fstat(2, &st) != 0) return false;
  return plat_journal_stream_names(value, (uint64_t)st.st_dev, (uint64_t)st.st_ino);
}

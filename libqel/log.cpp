// Logging. (Start-up version: standard error only.)
#include "libqel/log.h"

#include <cstdio>
#include <unistd.h>

#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"

static char level_letter(int level) {
  static const char letters[] = "UCEWITD";
  return level >= 1 && level <= 6 ? letters[level] : 'U';
}

void qel_log_vwrite(const char* func, int level, const char* id, int errnum, bool is_syserr,
                    const char* fmt, va_list ap) {
  if (level > QEL_LOG_INFO) return;
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  const char* err = "";
  if (errnum) err = is_syserr ? wnq_system_strerror((uint32_t)errnum) : qel_strerror(errnum);
  fprintf(stderr, "%s[%d]: %s%c [%s] %s%s%s\n", wnq_system_program_tag(), (int)getpid(), id,
          level_letter(level), func, text, errnum ? " " : "", err);
}

void qel_log_write(const char* func, int level, const char* id, int errnum, bool is_syserr,
                   const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(func, level, id, errnum, is_syserr, fmt, ap);
  va_end(ap);
}

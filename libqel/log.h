// The logger: one line per call, to standard error, a local file, syslog
// datagrams or the in-memory ring sent to the controller.
#pragma once
#include <cstdarg>
#include <cstdint>

enum {
  QEL_LOG_CRITICAL = 1,
  QEL_LOG_ERROR = 2,
  QEL_LOG_WARNING = 3,
  QEL_LOG_INFO = 4,
  QEL_LOG_TRACE = 5,
  QEL_LOG_DEBUG = 6,
};

// func: the calling function's name; id: the fixed message identifier;
// errnum: 0, or an error whose text is appended (a Windows error code when
// is_syserr, else a C run-time errno).
void qel_log_write(const char* func, int level, const char* id, int errnum, bool is_syserr,
                   const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void qel_log_vwrite(const char* func, int level, const char* id, int errnum, bool is_syserr,
                    const char* fmt, va_list ap);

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

// The logger's configuration (the settings member log_config).
struct qel_log_config {
  int32_t level;             // 0-6; 0 writes nothing
  uint8_t use_stderr;        // lines also go to standard error
  int32_t mode;              // 0 stderr, 1 embed (ring), 2 syslog
  int32_t max_buffer_size;   // ring size in bytes (at least 1024 is used)
  char* syslog_host;
  uint16_t syslog_port;
  char* log_file_path;       // NULL: no local file
  uint32_t log_file_mbytes;  // 0: open until the first packet, 8 MiB limit
};

// func: the calling function's name; id: the fixed message identifier;
// errnum: 0, or an error whose text is appended (a Windows error code when
// is_syserr, else a C run-time errno).
void qel_log_write(const char* func, int level, const char* id, int errnum, bool is_syserr,
                   const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void qel_log_vwrite(const char* func, int level, const char* id, int errnum, bool is_syserr,
                    const char* fmt, va_list ap);

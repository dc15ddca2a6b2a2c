// The logger: one line per call, written to standard error, a local log
// file, a syslog collector as UDP datagrams, or the in-memory ring of records
// that the packet sender hands to the controller in "qel_logs" sections.
//
// One logger per process. All of its state is used under the process lock,
// which is recursive, so code holding the lock may log. Before the first
// qel_log_configure it writes to standard error only, at level info.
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

// Where lines go besides standard error and the local file (qel_config.log_mode).
enum {
  QEL_LOG_MODE_STDERR = 0,
  QEL_LOG_MODE_EMBED = 1,
  QEL_LOG_MODE_SYSLOG = 2,
};

// The logger's configuration (the settings member log_config). The logger
// keeps copies of the strings; the owner keeps its own.
struct qel_log_config {
  int32_t level;             // 0-6; 0 writes nothing
  uint8_t use_stderr;        // lines also go to standard error
  int32_t mode;              // QEL_LOG_MODE_*: 0 stderr, 1 embed (ring), 2 syslog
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
// As qel_log_write, and the line goes to standard error also where lines
// otherwise do not (a service run): for what the operator must see in the
// service manager's journal.
void qel_log_write_also_stderr(const char* func, int level, const char* id, int errnum, bool is_syserr,
                               const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// As qel_log_write, for a line of a designed case that its level overstates
// for an operator: the file, the ring and a console keep its level; a
// service's journal gets it as information, or not at all where it takes
// only warnings and errors.
void qel_log_write_routine(const char* func, int level, const char* id, int errnum, bool is_syserr,
                           const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Also notes whether standard error is the service manager's journal: then
// warnings and errors go there too when use_stderr is off, collapsed when
// they repeat (the count told at most 30 s after the first line held back,
// at the next line or qel_log_tick). In a service run (use_stderr off) what
// goes to that journal is sd-daemon's "<N>" priority and the line without
// its time and program tag, which the journal adds itself. (While the local
// file cannot be opened warnings and errors go to standard error whatever it
// is, each of them.)
void qel_log_configure(const qel_log_config* config);
// Back to the state before the first qel_log_configure: sinks closed, ring
// dropped, the bytes written so far forgotten, the system clock (tests).
void qel_log_reset_state();
// Called for every packet received from the controller: without a size
// limit the local file ends here.
void qel_log_close_early_file();
// Called from a waiting loop every few seconds: tells the journal a
// repetition that has been held back for 30 s.
void qel_log_tick();
// Ends a running repetition: writes the summary record and the part of the
// repeated run already seen into the ring (embed mode only), and so for the
// warnings that go to standard error.
void qel_log_flush_repeated();

// Sending the ring. The packet sender does, for each packet:
//
//   qel_log_spans spans;
//   if (qel_log_ring_take(&spans)) { copy spans.first, then spans.second if any }
//   qel_log_ring_end_take();
//   ok = send(...);
//   ok ? qel_log_ring_commit() : qel_log_ring_release();
//
// The spans point into the ring and are valid only until qel_log_ring_end_take.
// Together they hold whole records, oldest first; a record may be split
// between them. Records logged after the take stay for the next packet.
struct qel_log_spans {
  const uint8_t* first;
  uint32_t first_length;
  const uint8_t* second;  // the start of the ring area when the contents wrap
  uint32_t second_length;
};
// Takes the process lock and leaves it held. In embed mode marks every record
// as handed out and keeps new lines out of the ring until end_take. Returns
// whether there are records; false outside embed mode.
bool qel_log_ring_take(qel_log_spans* spans);
// Lets lines into the ring again and releases the process lock. Call it once
// after every qel_log_ring_take, whatever that returned.
void qel_log_ring_end_take();
// After a successful send: drops the handed-out records that are still there.
void qel_log_ring_commit();
// After a failed send: the records stay and go with the next packet.
void qel_log_ring_release();

// Test seam: the clock for line times and record stamps (seconds since
// 1970-01-01 UTC). NULL restores the system clock.
typedef int64_t (*qel_log_clock_fn)();
void qel_log_set_clock(qel_log_clock_fn clock);

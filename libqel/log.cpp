// The logger proper: formats one line per call and sends it to its sinks
// (standard error, the local log file, a syslog collector, the ring), and
// applies the configuration that decides which sinks are on.
#include "libqel/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/host_text.h"
#include "libqel/lock.h"
#include "libqel/log_format.h"
#include "libqel/log_repeat.h"
#include "libqel/log_ring.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_console.h"
#include "platform/plat_process.h"
#include "platform/plat_winsock.h"

// A line holds at most 1015 characters; it is formatted behind the header of
// the ring record that may carry it.
constexpr uint32_t LOG_LINE_SIZE = LOG_RECORD_MAX - LOG_RECORD_HEADER;
// A resolver that keeps answering "try again" gives up after this many tries.
constexpr int LOG_RESOLVE_TRIES = 3;
// Shortest datagram worth sending when the collector refuses long ones.
constexpr uint32_t LOG_SYSLOG_MIN = 128;

struct log_state {
  int32_t mode;
  bool use_stderr;
  int syslog_fd;  // -1: none
  char* syslog_host;
  uint16_t syslog_port;
  FILE* file;
  char* file_path;
  uint32_t file_mbytes;
  uint64_t file_bytes;  // written to local files by this process, never reset
  int file_error;       // errno of the last open that failed and is not yet reported
  bool file_reported;   // a failed open was reported once
  bool file_failed;     // the configured file could not be opened: warnings and errors go to stderr
  bool journal;         // standard error is the service manager's journal: so do they
  bool journal_form;    // a service run's journal: lines go there as "<N>" and their body
  int early_form;       // before the first configuration the form in use: 2 not looked at yet,
                        // 0 or 1; once configured -1 (journal_form holds)
  bool routine;         // the line being written tells of a designed case
  int64_t alerts_told;  // when the alerts' detector last told its count
};

// A held-back repetition reaches the journal at most this long after the
// first line it held back.
constexpr int64_t LOG_REPEAT_TELL_S = 30;

static log_state g_log = {QEL_LOG_MODE_STDERR, true, -1, nullptr, 0, nullptr, nullptr, 0, 0, 0,
                          false, false, false, false, 2, false, 0};
// Read before the lock is taken, so that filtered calls cost nothing.
static std::atomic<int32_t> g_level{QEL_LOG_INFO};
static std::atomic<qel_log_clock_fn> g_clock{nullptr};

void qel_log_set_clock(qel_log_clock_fn clock) { g_clock = clock; }

static int64_t log_now() {
  qel_log_clock_fn clock = g_clock;
  return clock ? clock() : (int64_t)time(nullptr);
}

static char level_letter(int level) {
  static const char letters[] = "CEWITD";
  return level >= 1 && level <= 6 ? letters[level - 1] : 'U';
}

// Facility daemon (3) times 8 plus the severity.
static int syslog_priority(int level) {
  static const int priorities[] = {26, 27, 28, 30, 31, 31};
  return level >= 1 && level <= 6 ? priorities[level - 1] : 31;
}

// "%b %d %H:%M:%S %Y " in local time, with English month names whatever the
// process locale.
static void format_local_time(int64_t now, char* out, size_t size) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = (time_t)now;
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    out[0] = '\0';
    return;
  }
  qel_snprintf(out, size, "%s %02d %02d:%02d:%02d %d ", months[tm.tm_mon], tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

static uint64_t file_limit(uint32_t mbytes) {
  return (uint64_t)(mbytes ? mbytes : 8) * 1048576u;
}

// ---- formatting ----

struct log_line {
  char* text;
  uint32_t length;
};

// Appends a piece, cut to the space that is left.
static void line_vappend(log_line* line, const char* fmt, va_list ap) {
  uint32_t room = LOG_LINE_SIZE - line->length;
  if (room <= 1) return;
  line->length += log_format(line->text + line->length, room, fmt, ap);
}

// Appends n bytes, cut to the space that is left, as "%s" would.
static void line_put(log_line* line, const char* text, size_t n) {
  uint32_t room = LOG_LINE_SIZE - line->length;
  if (room <= 1) return;
  if (n > room - 1) n = room - 1;
  memcpy(line->text + line->length, text, n);
  line->length += (uint32_t)n;
  line->text[line->length] = '\0';
}

static void line_puts(log_line* line, const char* text) { line_put(line, text, strlen(text)); }

static void line_append(log_line* line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void line_append(log_line* line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  line_vappend(line, fmt, ap);
  va_end(ap);
}

// Whether some byte of w is below n (n at most 128), or 128 and above.
static bool word_has_below(uint64_t w, uint64_t n) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  return (((w - ones * n) & ~w) | w) & highs;
}

// Whether all 8 bytes at p are printable ASCII (32 to 126).
static bool word_printable(const char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return !word_has_below(w, 32) && !word_has_below(w ^ 0x7f7f7f7f7f7f7f7full, 1);
}

static void bytes_clean(char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c >= 32 && c < 127) continue;
    text[i] = c >= 9 && c <= 13 ? ' ' : '?';
  }
}

#if defined(__SSE2__)
// Whether all 16 bytes at p are printable ASCII: as signed bytes, none is
// below 32 (bytes from 128 up are negative) and none is 127.
static bool block_printable(const char* p) {
  __m128i v = _mm_loadu_si128((const __m128i*)p);
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(32)), _mm_cmpeq_epi8(v, _mm_set1_epi8(127)));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

// Control bytes of the whitespace kind become blanks, every other byte
// outside printable ASCII becomes '?'. Clean runs, the usual case, are
// checked 16 or 8 bytes at once.
static void line_clean(char* text, uint32_t length) {
  uint32_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16)
    if (!block_printable(text + i)) bytes_clean(text + i, 16);
#endif
  for (; i + 8 <= length; i += 8)
    if (!word_printable(text + i)) bytes_clean(text + i, 8);
  bytes_clean(text + i, length - i);
}

// "%s[%d]: %s%c [%s] " of program name, process id, identifier, level
// letter and function, put together by hand: every line of a busy download
// carries it, and a format call costs more than the copies.
static void line_put_header(log_line* line, int level, const char* id, const char* func) {
  // "[pid]: " is made again only when the process id changed (a fork).
  static uint32_t pid_of_text = 0;
  static char pid_text[16];
  static size_t pid_length = 0;
  uint32_t pid = plat_current_process_id();
  if (pid != pid_of_text || !pid_length) {
    char* p = pid_text + sizeof pid_text;
    *--p = ' ';
    *--p = ':';
    *--p = ']';
    for (uint32_t v = pid;; v /= 10) {
      *--p = (char)('0' + v % 10);
      if (v < 10) break;
    }
    *--p = '[';
    pid_length = (size_t)(pid_text + sizeof pid_text - p);
    memmove(pid_text, p, pid_length);
    pid_of_text = pid;
  }
  line_puts(line, wnq_system_program_tag());
  line_put(line, pid_text, pid_length);
  line_puts(line, id ? id : "");
  char mark[3] = {level_letter(level), ' ', '['};
  line_put(line, mark, sizeof mark);
  line_puts(line, func ? func : "");
  line_put(line, "] ", 2);
}

// Returns the line's length; text has room for LOG_LINE_SIZE bytes.
static uint32_t format_line(char* text, int64_t now, const char* func, int level, const char* id,
                            int errnum, bool is_syserr, const char* fmt, va_list ap) {
  log_line line = {text, 0};
  text[0] = '\0';
  if (g_log.mode == QEL_LOG_MODE_SYSLOG) {
    char stamp[64];
    format_local_time(now, stamp, sizeof stamp);
    line_append(&line, "<%d>%s", syslog_priority(level), stamp);
  }
  line_put_header(&line, level, id, func);
  line_vappend(&line, fmt ? fmt : "", ap);
  if (errnum != 0) {
    const char* error = is_syserr ? wnq_system_strerror((uint32_t)errnum) : qel_strerror(errnum);
    line_append(&line, ": %s", error);
  }
  if (line.length >= LOG_LINE_SIZE - 1) memcpy(text + line.length - 3, "...", 3);
  line_clean(text, line.length);
  return line.length;
}

// ---- sinks ----

static void file_close() {
  if (!g_log.file) return;
  fputs("Local file logging disabled.\n", g_log.file);
  fclose(g_log.file);
  g_log.file = nullptr;
}

// Truncates the file; a file that cannot be opened is no sink, and the
// first such failure is reported once the configuration is in force.
static void file_open(const char* path) {
  g_log.file = fopen(path, "w");
  g_log.file_failed = !g_log.file;
  if (!g_log.file && !g_log.file_reported) g_log.file_error = errno ? errno : EIO;
}

// The report of a log file that cannot be opened: one log line, which goes
// to standard error also without a console, since a service manager keeps
// what a service writes there (the journal) and the operator can read
// neither the file nor the ring. So do the warnings and errors after it,
// which say what else the unwritable folder stops.
static void report_file_error() {
  int error = g_log.file_error;
  if (!error) return;
  g_log.file_error = 0;
  g_log.file_reported = true;
  qel_log_write_also_stderr("qel_log_configure", QEL_LOG_WARNING, "QEL00901", error, false,
                            "Unable to open the local log file %s; its lines go only to %s",
                            g_log.file_path,
                            g_log.use_stderr ? "standard error and the log ring"
                                             : "the log ring, and its warnings and errors also "
                                               "to standard error");
}

// The part of a line after the program's tag ("name[pid]: "), and the
// sd-daemon priority of its level letter, which follows the identifier.
static const char* line_body(const char* line) {
  const char* tag_end = strstr(line, "]: ");
  return tag_end ? tag_end + 3 : line;
}

static int journal_priority(const char* body) {
  size_t id = strcspn(body, " ");
  switch (id ? body[id - 1] : 0) {
    case 'C': return 2;
    case 'E': return 3;
    case 'W': return 4;
    case 'I': return 6;
    default: return 7;
  }
}

// Standard error: with the line's time (stamp) as a console shows it, or in
// a service's journal, which adds the time and the tag itself, as the
// priority that "journalctl -p" selects by and the line's body.
static bool in_journal_form() {
  if (g_log.early_form < 0) return g_log.journal_form;
  if (g_log.early_form == 2) g_log.early_form = !plat_console_present() && plat_stderr_is_journal();
  return g_log.early_form != 0;
}

static void stderr_put(int64_t stamp, const char* line) {
  if (in_journal_form()) {
    const char* body = line_body(line);
    fprintf(stderr, "<%d>%s\n", g_log.routine ? 6 : journal_priority(body), body);
  } else {
    char prefix[64] = "";
    if (g_log.mode != QEL_LOG_MODE_SYSLOG) format_local_time(stamp, prefix, sizeof prefix);
    fprintf(stderr, "%s%s\n", prefix, line);
  }
  fflush(stderr);
}

// A record that passed the alerts' detector, stamped with its own time.
static void alert_emit(const uint8_t* record) {
  stderr_put((int64_t)qel_get_be32(record + 4), (const char*)record + LOG_RECORD_HEADER);
}

// Warnings and errors go to standard error also where other lines do not,
// when that is where the operator looks: a service's journal, where they
// pass a repeated-message detector of their own first, so that a retry loop
// does not flood it; or, as they come, wherever it leads when the log file
// could not be opened.
static log_repeat g_alerts = {{}, 0, 0, 0, 0, alert_emit};

// The alerts' detector tells a repetition it holds back once it is due.
static void alerts_tell_due(int64_t now) {
  if (!log_repeat_holds(&g_alerts)) {
    g_log.alerts_told = now;
    return;
  }
  if (now - g_log.alerts_told < LOG_REPEAT_TELL_S) return;
  log_repeat_tell(&g_alerts);
  g_log.alerts_told = now;
}

// record: the sealed record of the line.
static void write_local(int level, const uint8_t* record, int64_t now) {
  const char* line = (const char*)record + LOG_RECORD_HEADER;
  bool all = g_log.use_stderr || g_log.mode == QEL_LOG_MODE_STDERR;
  bool alert = !all && level <= QEL_LOG_WARNING && !g_log.routine;
  if (alert && g_log.journal) {
    bool held = log_repeat_holds(&g_alerts);
    log_repeat_add(&g_alerts, record);
    if (!held) g_log.alerts_told = now;
    alerts_tell_due(now);
  }
  bool to_stderr = all || (alert && !g_log.journal && g_log.file_failed);
  if (!to_stderr && !g_log.file) return;
  if (to_stderr) stderr_put(now, line);
  if (g_log.file) {
    char prefix[64] = "";
    if (g_log.mode != QEL_LOG_MODE_SYSLOG) format_local_time(now, prefix, sizeof prefix);
    int n = fprintf(g_log.file, "%s%s\n", prefix, line);
    fflush(g_log.file);
    if (n > 0) g_log.file_bytes += (uint64_t)n;
    if (g_log.file_bytes > file_limit(g_log.file_mbytes)) file_close();
  }
}

static void syslog_send(const char* line, uint32_t length) {
  while (plat_ws_send(g_log.syslog_fd, line, length) < 0 && plat_last_error() == PLAT_WSAEMSGSIZE) {
    length /= 2;
    if (length < LOG_SYSLOG_MIN) return;
  }
}

// A UDP socket connected to the collector, or -1. Never logs. The host is
// the controller's as configured, which may be a bracketed IPv6 address.
static int syslog_open(const char* configured, uint16_t port) {
  char host[256];
  if (!qel_host_resolver_text(configured, host, sizeof host) || !*host || port == 0) return -1;
  char service[8];
  qel_snprintf(service, sizeof service, "%u", (unsigned)port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  int rc = EAI_AGAIN;
  for (int i = 0; i < LOG_RESOLVE_TRIES && rc == EAI_AGAIN; i++)
    rc = plat_ws_getaddrinfo(host, service, &hints, &list);
  if (rc != 0) return -1;
  int fd = -1;
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    fd = plat_ws_udp_connect(ai);
    break;
  }
  plat_ws_freeaddrinfo(list);
  return fd;
}

static void syslog_close() {
  if (g_log.syslog_fd >= 0) plat_ws_closesocket(g_log.syslog_fd);
  g_log.syslog_fd = -1;
  qel_xfree(g_log.syslog_host);
  g_log.syslog_host = nullptr;
  g_log.syslog_port = 0;
}

// ---- the log call ----

void qel_log_vwrite(const char* func, int level, const char* id, int errnum, bool is_syserr,
                    const char* fmt, va_list ap) {
  if (level > g_level.load(std::memory_order_relaxed)) return;
  qel_lock_process();
  int64_t now = log_now();
  uint8_t record[LOG_RECORD_MAX];
  char* line = (char*)record + LOG_RECORD_HEADER;
  uint32_t length = format_line(line, now, func, level, id, errnum, is_syserr, fmt, ap);
  log_record_seal(record, length, (uint32_t)now);
  write_local(level, record, now);
  if (!log_ring_suppressed()) {
    if (g_log.mode == QEL_LOG_MODE_EMBED) {
      log_ring_add(record);
    } else if (g_log.mode == QEL_LOG_MODE_SYSLOG && g_log.syslog_fd >= 0) {
      syslog_send(line, length);
    }
  }
  qel_unlock_process();
}

void qel_log_write(const char* func, int level, const char* id, int errnum, bool is_syserr,
                   const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(func, level, id, errnum, is_syserr, fmt, ap);
  va_end(ap);
}

// One line written with a flag of the logger's state set for it alone.
static void vwrite_flagged(bool* flag, const char* func, int level, const char* id, int errnum,
                           bool is_syserr, const char* fmt, va_list ap) {
  qel_lock_process();
  bool was = *flag;
  *flag = true;
  qel_log_vwrite(func, level, id, errnum, is_syserr, fmt, ap);
  *flag = was;
  qel_unlock_process();
}

void qel_log_write_routine(const char* func, int level, const char* id, int errnum, bool is_syserr,
                           const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_flagged(&g_log.routine, func, level, id, errnum, is_syserr, fmt, ap);
  va_end(ap);
}

void qel_log_write_also_stderr(const char* func, int level, const char* id, int errnum, bool is_syserr,
                               const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_flagged(&g_log.use_stderr, func, level, id, errnum, is_syserr, fmt, ap);
  va_end(ap);
}

// ---- configuration ----

// Back to the state before any configuration, except the level of 6.
static void reset_outputs() {
  log_ring_free();
  syslog_close();
  file_close();
  qel_xfree(g_log.file_path);
  g_log.file_path = nullptr;
  g_log.mode = QEL_LOG_MODE_STDERR;
  g_level = QEL_LOG_DEBUG;
  g_log.use_stderr = true;
  g_log.file_failed = false;
}

static void apply_mode(const qel_log_config* config) {
  if (config->mode == QEL_LOG_MODE_EMBED) {
    log_ring_resize(config->max_buffer_size > 0 ? (uint32_t)config->max_buffer_size : 0);
    g_log.mode = QEL_LOG_MODE_EMBED;
  } else if (config->mode == QEL_LOG_MODE_SYSLOG) {
    g_log.syslog_fd = syslog_open(config->syslog_host, config->syslog_port);
    if (g_log.syslog_fd < 0) return;
    g_log.mode = QEL_LOG_MODE_SYSLOG;
    g_log.syslog_host = qel_xstrdup(config->syslog_host);
    g_log.syslog_port = config->syslog_port;
  }
}

static bool same_path(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// A new path truncates its file, unless this process has already written
// more than the limit in force so far.
static void apply_file(const qel_log_config* config, uint64_t old_limit) {
  if (same_path(config->log_file_path, g_log.file_path)) return;
  file_close();
  qel_xfree(g_log.file_path);
  g_log.file_path = nullptr;
  if (!config->log_file_path) return;
  g_log.file_path = qel_xstrdup(config->log_file_path);
  if (g_log.file_bytes <= old_limit) file_open(g_log.file_path);
}

void qel_log_configure(const qel_log_config* config) {
  if (!config) return;
  qel_lock_process();
  bool suppressed = log_ring_suppressed();
  log_ring_set_suppressed(true);
  uint64_t old_limit = file_limit(g_log.file_mbytes);
  if (config->mode != QEL_LOG_MODE_EMBED || g_log.mode != QEL_LOG_MODE_EMBED) reset_outputs();
  apply_mode(config);
  g_level = config->level;
  g_log.use_stderr = config->use_stderr != 0;
  g_log.journal = plat_stderr_is_journal();
  g_log.journal_form = g_log.journal && !g_log.use_stderr;
  g_log.early_form = -1;
  apply_file(config, old_limit);
  g_log.file_mbytes = config->log_file_mbytes;
  log_ring_set_suppressed(suppressed);
  report_file_error();
  qel_unlock_process();
}

void qel_log_reset_state() {
  qel_lock_process();
  reset_outputs();
  log_ring_set_suppressed(false);
  g_level = QEL_LOG_INFO;
  g_log.file_mbytes = 0;
  g_log.file_bytes = 0;
  g_log.file_error = 0;
  g_log.file_reported = false;
  g_log.journal = false;
  g_log.journal_form = false;
  g_log.early_form = 2;
  g_log.alerts_told = 0;
  log_repeat_clear(&g_alerts);
  g_clock = nullptr;
  qel_unlock_process();
}

void qel_log_close_early_file() {
  qel_lock_process();
  if (g_log.file_mbytes == 0) file_close();
  qel_unlock_process();
}

void qel_log_tick() {
  qel_lock_process();
  if (g_log.journal) alerts_tell_due(log_now());
  qel_unlock_process();
}

void qel_log_flush_repeated() {
  qel_lock_process();
  log_ring_flush_repeated();
  log_repeat_flush(&g_alerts);
  qel_unlock_process();
}

// Service dispatcher, control handler and status reports over systemd's
// notify protocol; the own executable's path and priority class.
#include "platform/plat_scm.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plat_sync.h"
#include "platform/plat_types.h"

// A single instance, s_status, is the only status handle: plat_scm_register_handler hands out its
// address, and plat_scm_set_status sends each status text through its datagram socket to the
// address parsed from NOTIFY_SOCKET.
struct plat_scm_status_object {
  int sock;
  sockaddr_un addr;
  socklen_t addr_len;
};

// A sock of -1 means no dispatcher has been started, so plat_scm_register_handler and
// plat_scm_set_status refuse the handle until then.
static plat_scm_status_object s_status = {-1, {}, 0};
static const char* s_service_name = nullptr;
static plat_service_main_fn s_main = nullptr;
static plat_service_handler_fn s_handler = nullptr;
// Set by plat_scm_set_status when STOPPED is reported; control_loop reads it after each byte, so
// the dispatcher can return before the service's main function does.
static volatile sig_atomic_t s_stopped = 0;
// Self-pipe: the signal handler, the service thread and plat_scm_set_status each write one byte
// naming the reason ('T' for SIGTERM, 'E' when main returned, 'S' for stopped, or a signal's
// letter), and control_loop reads them on the dispatcher's thread, where calling the handler is
// allowed.
static int s_wake[2] = {-1, -1};

static bool notify_address(const char* path, sockaddr_un* addr, socklen_t* len) {
  size_t n = strlen(path);
  // Accepts an absolute path or an "@" abstract name of at least two characters; n below sizeof
  // sun_path keeps a zero byte after the name, since the address was zeroed first.
  if (n < 2 || n >= sizeof addr->sun_path || (path[0] != '/' && path[0] != '@')) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path, n);
  // An abstract name is not ended by a zero byte, so the length passed to sendto is
  // offsetof(sun_path) plus n, counting exactly the name bytes.
  if (path[0] == '@') addr->sun_path[0] = 0;  // abstract name
  *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

// Uses only write(), which may be called inside a signal handler; a failed write is dropped.
static void wake(char why) {
  ssize_t r = write(s_wake[1], &why, 1);
  (void)r;
}

// Signals whose default ends a process and that mean nothing to a
// service: a service notes them and goes on.
static const struct {
  int number;
  char why;
  const char* name;
} s_ignored[] = {{SIGHUP, 'H', "SIGHUP"}, {SIGUSR1, '1', "SIGUSR1"}, {SIGUSR2, '2', "SIGUSR2"}};
static plat_scm_signal_note_fn s_note = nullptr;

void plat_scm_set_signal_note(plat_scm_signal_note_fn fn) { s_note = fn; }

// Saves and restores errno so that the code this signal interrupted does not see a value changed
// by write.
static void on_signal(int sig) {
  int saved = errno;
  if (sig == SIGTERM) wake('T');
  for (const auto& s : s_ignored)
    if (s.number == sig) wake(s.why);
  errno = saved;
}

static void set_handler(int sig, void (*fn)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// The child's process id set by plat_scm_pass_stop_to; 0 means there is no target.
static volatile sig_atomic_t s_stop_target = 0;

// Sends the same signal number on to the child; with no target set, the signal is only absorbed.
static void pass_signal(int sig) {
  int saved = errno;
  if (s_stop_target > 0) kill((pid_t)s_stop_target, sig);
  errno = saved;
}

void plat_scm_pass_stop_to(uint32_t pid) {
  s_stop_target = (sig_atomic_t)pid;
  // Replacing the handlers means these signals no longer reach the wake pipe; only the child sees
  // them.
  set_handler(SIGTERM, pass_signal);
  for (const auto& s : s_ignored) set_handler(s.number, pass_signal);
}

static void* service_thread(void*) {
  char* argv[2] = {const_cast<char*>(s_service_name), nullptr};
  s_main(1, argv);
  wake('E');
  return nullptr;
}

// The dispatcher's thread: delivers stop controls until the service ends.
static void control_loop() {
  for (;;) {
    char why = 0;
    ssize_t r = read(s_wake[0], &why, 1);
    if (r < 0 && errno == EINTR) continue;
    // A read error or the end of the pipe also ends the loop, as 'E' does.
    if (r <= 0 || why == 'E') return;
    if (why == 'T' && s_handler) s_handler(PLAT_SERVICE_CONTROL_STOP);
    for (const auto& s : s_ignored)
      if (why == s.why && s_note) s_note(s.name);
    if (s_stopped) return;
  }
}

bool plat_scm_start_dispatcher(const plat_service_table_entry* table) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (!path || !*path) {
    plat_set_last_error(PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }
  // The table is checked before any socket is made, so a bad NOTIFY_SOCKET returns without opening
  // anything.
  if (!table || !table->name || !table->main ||
      !notify_address(path, &s_status.addr, &s_status.addr_len)) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return false;
  }
  s_status.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s_status.sock < 0 || pipe2(s_wake, O_CLOEXEC) != 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  // The name and main are set, and the handlers installed, before the thread starts:
  // plat_scm_register_handler called from main needs the name, and an early SIGTERM is then queued
  // as a byte.
  s_service_name = table->name;
  s_main = table->main;
  set_handler(SIGTERM, on_signal);
  for (const auto& s : s_ignored) set_handler(s.number, on_signal);
  pthread_t t;
  if (int rc = pthread_create(&t, nullptr, service_thread, nullptr)) {
    plat_set_last_error(plat_thread_error(rc));
    return false;
  }
  control_loop();
  // The service thread may still be on its way out (it may end the process
  // itself with exit()); returning now would let main's exit run at the
  // same time as the thread's. Wait for the thread instead.
  pthread_join(t, nullptr);
  return true;
}

plat_service_status_handle plat_scm_register_handler(const char* name, plat_service_handler_fn fn) {
  // Only the name the dispatcher started (compared case-sensitively) gets the handle.
  if (!s_service_name || !name || strcmp(name, s_service_name) != 0 || s_status.sock < 0) {
    plat_set_last_error(PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  s_handler = fn;
  return &s_status;
}

static const char* state_name(uint32_t state) {
  switch (state) {
    case PLAT_SERVICE_STOPPED: return "stopped";
    case PLAT_SERVICE_START_PENDING: return "start pending";
    case PLAT_SERVICE_STOP_PENDING: return "stop pending";
    case PLAT_SERVICE_RUNNING: return "running";
    default: return "unknown";
  }
}

// RUNNING adds READY=1 and STOP_PENDING adds STOPPING=1; in a pending state a wait hint in
// milliseconds is sent in microseconds, e.g. 3000 becomes EXTEND_TIMEOUT_USEC=3000000. The STATUS
// line comes last.
void plat_scm_status_text(const plat_service_status* st, char* out, uint32_t size) {
  const char* extra = st->current_state == PLAT_SERVICE_RUNNING        ? "READY=1\n"
                      : st->current_state == PLAT_SERVICE_STOP_PENDING ? "STOPPING=1\n"
                                                                       : "";
  char timeout[64] = "";
  if (st->wait_hint && (st->current_state == PLAT_SERVICE_START_PENDING ||
                        st->current_state == PLAT_SERVICE_STOP_PENDING))
    snprintf(timeout, sizeof timeout, "EXTEND_TIMEOUT_USEC=%llu\n", st->wait_hint * 1000ull);
  snprintf(out, size,
           "%s%sSTATUS=%s (type 0x%x, controls %u, exit %u, service exit %u, checkpoint %u, wait hint %u)",
           extra, timeout, state_name(st->current_state), st->service_type, st->controls_accepted,
           st->win32_exit_code, st->service_exit_code, st->check_point, st->wait_hint);
}

bool plat_scm_set_status(plat_service_status_handle h, const plat_service_status* st) {
  if (!h || h->sock < 0 || !st) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  char text[512];
  plat_scm_status_text(st, text, sizeof text);
  if (sendto(h->sock, text, strlen(text), MSG_NOSIGNAL, (const sockaddr*)&h->addr, h->addr_len) < 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  // STOPPED wakes the control loop only after the datagram was sent.
  if (st->current_state == PLAT_SERVICE_STOPPED) {
    s_stopped = 1;
    wake('S');
  }
  return true;
}

uint32_t plat_scm_module_path(char* out, uint32_t size) {
  if (!size) return PLAT_ERROR_INSUFFICIENT_BUFFER;
  ssize_t n = readlink("/proc/self/exe", out, size);
  if (n < 0) {
    *out = 0;
    return plat_error_from_errno(errno);
  }
  // readlink adds no terminator and silently cuts a long path, so a result that fills the whole
  // buffer counts as too small: with size 10, a 10-byte path gives 122.
  if ((uint32_t)n >= size) {
    *out = 0;
    return PLAT_ERROR_INSUFFICIENT_BUFFER;
  }
  out[n] = 0;
  return 0;
}

// Windows priority classes.
enum : uint32_t { IDLE = 0x40, BELOW_NORMAL = 0x4000, NORMAL = 0x20, ABOVE_NORMAL = 0x8000, HIGH = 0x80 };

// Example: nice 5 gives NORMAL, nice -5 ABOVE_NORMAL, nice -12 HIGH.
uint32_t plat_scm_priority_class() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (nice >= 19) return IDLE;
  if (nice >= 10) return BELOW_NORMAL;
  if (nice >= 0) return NORMAL;
  if (nice > -10) return ABOVE_NORMAL;
  return HIGH;
}

// Each nice value chosen here reads back as the same class through plat_scm_priority_class, e.g.
// ABOVE_NORMAL sets -5, which falls in -1 to -9.
bool plat_scm_set_priority_class(uint32_t cls) {
  int nice;
  switch (cls) {
    case IDLE: nice = 19; break;
    case BELOW_NORMAL: nice = 10; break;
    case NORMAL: nice = 0; break;
    case ABOVE_NORMAL: nice = -5; break;
    case HIGH: nice = -10; break;
    default: plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER); return false;
  }
  if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  return true;
}

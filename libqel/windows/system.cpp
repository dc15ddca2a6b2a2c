// Base of the Windows system layer: process-wide set-up (COM, sockets, the
// access list on the maker's registry key, the two locks), the shutdown
// event and the sleep that every wait of the library goes through, fatal
// reports, Windows error texts and threads with COM set up for them.
#include "libqel/windows/wnq_system.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "platform/plat_com.h"
#include "platform/plat_eventlog.h"
#include "platform/plat_message.h"
#include "platform/plat_registry.h"
#include "platform/plat_root.h"
#include "platform/plat_sync.h"

// Set to 1 only by wnq_system_sleep when the shutdown event fires, and cleared by
// wnq_system_reset_state; volatile so that each read goes back to memory.
volatile uint8_t qel_shutdown_requested = 0;
// Set during init by probe_crash_dump_settings: 1 when the LocalDumps key already existed and
// could be opened with full access. The crash-dump switch uses it to decide between touching only
// its own subkeys and removing a key it created itself.
uint8_t wnq_crash_dump_settings_available = 0;

// Unnamed mutex private to this process. wnq_system_init creates it only after the machine lock is
// settled, and it stays null until then and after a reset.
static plat_handle s_process_lock;
// Named global mutex that every process opening the same name shares; null when creation failed.
static plat_handle s_machine_lock;
// Event named after the instance id; while it is null, wnq_system_sleep falls back to a plain
// sleep.
static plat_handle s_shutdown_event;
// Keeps repeated init calls from starting sockets more than once; wnq_system_reset_state does not
// clear it.
static uint8_t s_sockets_started;
// Prefix of fatal lines on stderr and the event-log source name; 260 bytes, so longer tags are
// cut.
static char s_program_tag[260] = "libqel";

static const char MAKER_KEY[] = "SOFTWARE\\Vantrel";
static const char LOCAL_DUMPS_KEY[] =
    "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
static const uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
static const uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
static const uint32_t FATAL_EVENT_ID = 0xE0000001u;

plat_handle wnq_system_process_lock() { return s_process_lock; }
plat_handle wnq_system_machine_lock() { return s_machine_lock; }
const char* wnq_system_program_tag() { return s_program_tag; }
void wnq_system_set_program_tag(const char* tag) {
  // Copied with "%s" so a tag is never read as a format; snprintf truncates to 259 characters and
  // always terminates.
  snprintf(s_program_tag, sizeof s_program_tag, "%s", tag);
}

// Closes the three handles and returns the shutdown flag and the tag to their start values so init
// can run again. s_sockets_started, s_reads_only, s_lock_refused and the crash-dump flag keep
// their values.
void wnq_system_reset_state() {
  plat_handle* handles[] = {&s_process_lock, &s_machine_lock, &s_shutdown_event};
  for (plat_handle* h : handles) {
    if (*h) plat_close(*h);
    *h = nullptr;
  }
  qel_shutdown_requested = 0;
  wnq_system_set_program_tag("libqel");
}

static void com_set_security() {
  // Process-wide COM security with the default authentication level and impersonation; the result
  // is ignored. It runs after each successful COM init, on the main thread and on every thread
  // that wnq_system_create_thread starts.
  plat_com_initialize_security(-1, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE);
}

// Grants the same rights to administrators and local system (by well-known SID) and to the current
// user (by name), all inheritable by subcontainers and objects. On success the caller owns
// sa->descriptor and its list and releases both with wnq_system_free_security_attrs. On failure sa
// stays zeroed and the build error is returned.
uint32_t wnq_system_init_security_attrs(wnq_security_attrs* sa, uint32_t rights) {
  plat_ace entries[3] = {};
  const char* trustees[3] = {PLAT_SID_ADMINISTRATORS, PLAT_SID_LOCAL_SYSTEM,
                             PLAT_TRUSTEE_CURRENT_USER};
  for (int i = 0; i < 3; i++) {
    entries[i].access_mode = PLAT_SET_ACCESS;
    entries[i].rights = rights;
    entries[i].inheritance = PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].trustee_form = i < 2 ? PLAT_TRUSTEE_IS_SID : PLAT_TRUSTEE_IS_NAME;
    entries[i].trustee_type = i < 2 ? PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP : PLAT_TRUSTEE_IS_USER;
    snprintf(entries[i].trustee, sizeof entries[i].trustee, "%s", trustees[i]);
  }
  // Zeroing comes before the build, so a failed build leaves length 0 and a null descriptor, which
  // the free function skips.
  memset(sa, 0, sizeof *sa);
  plat_acl* acl = nullptr;
  uint32_t err = plat_acl_build(entries, 3, &acl);
  if (err) return err;
  // Allocated with new; wnq_system_free_security_attrs pairs it with delete.
  sa->descriptor = new plat_security_descriptor{1, true, false, acl};
  sa->length = 12;
  sa->inherit_handle = 0;
  return 0;
}

void wnq_system_free_security_attrs(wnq_security_attrs* sa) {
  // The length check lets zeroed attrs from a failed init be passed here. Zeroing afterwards makes
  // a second free harmless.
  if (sa->length >= 12 && sa->descriptor) {
    plat_acl_free(sa->descriptor->dacl);
    delete sa->descriptor;
  }
  memset(sa, 0, sizeof *sa);
}

// Applies the descriptor's access list to a key and, recursively, to every
// subkey. Every failure is silent.
static void set_key_security_tree(plat_hkey parent, const char* subkey,
                                  const plat_security_descriptor* sd) {
  plat_hkey key;
  // A key that cannot be opened with these rights is skipped together with its whole subtree.
  if (plat_reg_open_key(parent, subkey, PLAT_WRITE_DAC | PLAT_KEY_ENUMERATE_SUB_KEYS, &key))
    return;
  plat_reg_set_dacl(key, sd->dacl);
  char name[260];
  // The enumeration stops at its first nonzero result, which also covers the end of the list. Each
  // subkey is recursed into with the same descriptor.
  for (uint32_t i = 0;; i++) {
    // Reset each round because the enumeration writes the found name's length back into len.
    uint32_t len = sizeof name;
    if (plat_reg_enum_key(key, i, name, &len)) break;
    set_key_security_tree(key, name, sd);
  }
  plat_reg_close_key(key);
}

// Gives the maker's key tree under HKLM full control for the three trustees only. It does nothing
// when the access list cannot be built.
static void restrict_registry_access() {
  wnq_security_attrs sa;
  if (wnq_system_init_security_attrs(&sa, PLAT_GENERIC_ALL)) return;
  set_key_security_tree(PLAT_HKLM, MAKER_KEY, sa.descriptor);
  wnq_system_free_security_attrs(&sa);
}

// Set through wnq_system_set_reads_only before init. Together with a read-only root it lets init
// succeed without the machine lock.
static bool s_reads_only;
// True only when creating the machine lock failed with access denied, file or path not found, or
// write protect.
static bool s_lock_refused = false;

void wnq_system_set_reads_only(bool reads) { s_reads_only = reads; }
bool wnq_system_machine_lock_refused() { return s_lock_refused; }

// Without the lock the process cannot start (but for a command that only
// reads a read-only root); the reason is told, since the program itself
// only says that the start failed.
static void create_machine_lock() {
  static const char name[] = "Global\\qel_lock";
  wnq_security_attrs sa;
  // When the access list cannot be built, the mutex is created with a null descriptor instead of
  // failing.
  bool secured = wnq_system_init_security_attrs(&sa, PLAT_MUTEX_ALL_ACCESS) == 0;
  s_machine_lock = plat_mutex_create(name, secured ? sa.descriptor : nullptr, nullptr);
  // Read right after the create, before freeing the attrs, whose calls could otherwise replace the
  // error.
  uint32_t err = plat_last_error();
  if (secured) wnq_system_free_security_attrs(&sa);
  // A lockless read-only start returns here without a log line and leaves s_lock_refused false.
  if (s_machine_lock || (s_reads_only && plat_root_read_only())) return;
  s_lock_refused = err == PLAT_ERROR_ACCESS_DENIED || err == PLAT_ERROR_FILE_NOT_FOUND ||
                   err == PLAT_ERROR_PATH_NOT_FOUND || err == PLAT_ERROR_WRITE_PROTECT;
  // A nonempty failure text is appended in parentheses, e.g. file "x" gives "...Global\qel_lock
  // (x)"; an empty one adds nothing.
  const char* file = plat_named_failure();
  qel_log_write("wnq_system_init", QEL_LOG_ERROR, "WNQ00208", (int)err, true,
                "Unable to create the machine lock %s%s%s%s", name, *file ? " (" : "", file,
                *file ? ")" : "");
}

static void probe_crash_dump_settings() {
  plat_hkey key;
  // Full access in the 64-bit view; success means the key already existed and may be written
  // later.
  wnq_crash_dump_settings_available =
      plat_reg_open_key(PLAT_HKLM, LOCAL_DUMPS_KEY, PLAT_KEY_ALL_ACCESS | PLAT_KEY_WOW64_64KEY,
                        &key) == 0;
  if (wnq_crash_dump_settings_available) plat_reg_close_key(key);
}

// Steps run in this order: COM, sockets, registry restriction, machine lock, dump probe, process
// lock. It returns true with both locks, or with only the process lock on a lockless read-only
// start. On false both locks are closed and nulled, while COM and sockets stay started.
bool wnq_system_init() {
  plat_hresult hr = plat_com_initialize(PLAT_COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE (COM already set up on this thread in another mode) is accepted, but
  // security is then not set. Any other COM failure returns before anything else is touched.
  if (hr >= 0)
    com_set_security();
  else if (hr != PLAT_RPC_E_CHANGED_MODE)
    return false;
  if (!s_sockets_started) {
    // Requests Winsock 2.2; the result is not checked, and the flag is set either way.
    plat_wsa_startup(0x0202);
    s_sockets_started = 1;
  }
  restrict_registry_access();
  create_machine_lock();
  probe_crash_dump_settings();
  // The same condition under which create_machine_lock skipped its error report.
  bool lockless = !s_machine_lock && s_reads_only && plat_root_read_only();
  if (s_machine_lock || lockless) s_process_lock = plat_mutex_create(nullptr, nullptr, nullptr);
  if ((s_machine_lock || lockless) && s_process_lock) return true;
  // Failure path: closes whichever lock exists so that no half-initialised state remains.
  if (s_machine_lock) plat_close(s_machine_lock);
  if (s_process_lock) plat_close(s_process_lock);
  s_machine_lock = s_process_lock = nullptr;
  return false;
}

// The event exists when another process of the same instance id holds it;
// the two then share one stop signal, which ever notices it first takes.
// For a supervisor's copy started after a self-update that is the waiting
// supervisor that started it; otherwise it is a second supervisor (or
// program) on the machine, which the operator must see, also in a
// service's journal.
static void report_shared_shutdown_event(const char* name) {
  const char* fn = "wnq_system_shutdown_init";
  // Without a config the process is never treated as the master. A self-updated copy is recognised
  // by ".current" in the program tag.
  bool master = qel_cfg && qel_cfg->is_master;
  if (master && strstr(s_program_tag, ".current")) {
    qel_log_write_routine(fn, QEL_LOG_ERROR, "WNQ00207", 0, false,
                          "Unable to create shutdown event %s: the supervisor that started this "
                          "self-updated copy holds it, and the two share it",
                          name);
    return;
  }
  qel_log_write_also_stderr(fn, QEL_LOG_ERROR, "WNQ00207", 0, false,
                            "Unable to create shutdown event %s: it exists, %s holds it; the two "
                            "share one stop signal, which either may take",
                            name, master ? "another supervisor on this machine" : "another process with this instance id");
}

bool wnq_system_shutdown_init() {
  qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00205", 0, false, "SHUTDOWN INIT");
  char name[260];
  // The name is the configured instance id, cut to 259 characters. Without a config or an id it
  // stays empty, no event is created, and the error below carries code 0 instead of the last
  // error.
  snprintf(name, sizeof name, "%s", qel_cfg && qel_cfg->instance_id ? qel_cfg->instance_id : "");
  qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00206", 0, false, "Creating shutdown event %s",
                name);
  bool existed = false;
  // existed tells whether the named event was already there; the handle is kept even then, so
  // sleeps still wait on the shared event.
  if (name[0]) s_shutdown_event = plat_event_create(name, true, false, &existed);
  // Only a freshly created event counts as success. A shared one returns false but stays in
  // s_shutdown_event.
  if (s_shutdown_event && !existed) return true;
  if (s_shutdown_event) {
    report_shared_shutdown_event(name);
    return false;
  }
  qel_log_write_also_stderr(__func__, QEL_LOG_ERROR, "WNQ00207", name[0] ? (int)plat_last_error() : 0, true,
                            "Unable to create shutdown event %s; this process runs without one, so "
                            "no stop signal reaches it",
                            name);
  return false;
}

// Returns true when the whole time passed. It returns false when shutdown was signalled or the
// wait failed. Example: with ms 1000 and the event set after 200 ms, it returns false after about
// 200 ms with qel_shutdown_requested at 1.
bool wnq_system_sleep(uint32_t ms) {
  if (!s_shutdown_event) {
    plat_sleep_ms(ms);
    return true;
  }
  uint32_t r = plat_wait(s_shutdown_event, ms);
  if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) {
    qel_shutdown_requested = 1;
    // Resetting makes the next sleep wait again instead of returning at once; the flag keeps the
    // request.
    plat_event_reset(s_shutdown_event);
    return false;
  }
  // Any other result, such as a failed wait, returns false without setting the shutdown flag.
  return r == PLAT_WAIT_TIMEOUT;
}

bool wnq_system_check_waits() {
  // exchange returns the old value, so only the first failing check logs, even with several
  // threads checking at once.
  static std::atomic<bool> told{false};
  char why[200];
  if (plat_wait_check(why, sizeof why)) return true;
  if (!told.exchange(true))
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00276", 0, false, "Waits take a slower road: %s", why);
  return false;
}

// The text is cut at 1023 characters and written as "tag: (code) text" to stderr, flushed at once.
// It is then reported as an error event under the program tag, with the tag and the text as its
// two strings. The event-log part is skipped when the source cannot be registered.
void wnq_system_log_fatal(int code, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: (%d) %s\n", s_program_tag, code, text);
  fflush(stderr);
  plat_event_source_handle src = plat_event_source_register(s_program_tag);
  if (!src) return;
  const char* strings[2] = {s_program_tag, text};
  plat_event_source_report(src, PLAT_EVENTLOG_ERROR_TYPE, 0, FATAL_EVENT_ID, 2, strings);
  plat_event_source_deregister(src);
}

const char* wnq_system_strerror(uint32_t code) {
  // Writes "(code) " into the shared error text buffer. The message tables are tried in order, and
  // the first that returns text wins.
  char* out = qel_error_text_buffer();
  int prefix = snprintf(out, QEL_ERROR_TEXT_SIZE, "(%u) ", code);
  char16_t wide[1024];
  const plat_message_table tables[3] = {PLAT_MESSAGES_SYSTEM, PLAT_MESSAGES_NTDLL,
                                        PLAT_MESSAGES_EXECUTABLE};
  uint32_t n = 0;
  uint32_t last = plat_last_error();  // a lookup that finds nothing must not replace it
  for (plat_message_table t : tables)
    if ((n = plat_format_message(t, code, wide, 1024)) != 0) break;
  plat_set_last_error(last);
  while (n > 0 && iswspace((wint_t)wide[n - 1])) n--;
  if (n == 0 ||
      qel_utf8_from_wide(wide, (int32_t)n, out + prefix, QEL_ERROR_TEXT_SIZE - prefix) == 0) {
    // prefix - 1 is the space after ")". Example: code 5 gives prefix 4, so cutting at out[3]
    // leaves "(5)" when no table knows the code or the conversion fails.
    out[prefix - 1] = '\0';
    return out;
  }
  // The stand-in's general failure stands for many system errors: which
  // one it was goes beside the text.
  if (const char* reason = plat_error_reason(code)) {
    // The reason goes after the converted text and is cut to the room left in the buffer.
    size_t used = strlen(out);
    snprintf(out + used, QEL_ERROR_TEXT_SIZE - used, " (%s)", reason);
  }
  return out;
}

// Heap block that carries fn and arg to the new thread. Once the thread starts, the thread frees
// it.
struct thread_start {
  wnq_thread_fn fn;
  void* arg;
};

// An HRESULT of the Win32 facility carries a Windows error code in its low
// 16 bits.
static uint32_t hresult_code(plat_hresult hr) {
  uint32_t u = (uint32_t)hr;
  // Example: 0x80070005 has facility 7 and yields 5; any other HRESULT is returned whole.
  return ((u >> 16) & 0x1FFF) == 7 ? (u & 0xFFFF) : u;
}

static uint32_t wnq_system_thread_proc(void* block) {
  // Copied out first so the block can be freed before fn runs, however long that takes.
  thread_start start = *(thread_start*)block;
  plat_hresult hr = plat_com_initialize(PLAT_COINIT_MULTITHREADED);
  if (hr >= 0) com_set_security();
  qel_xfree(block);
  // A failed COM init only warns, with the Windows code taken from the HRESULT; fn runs anyway.
  if (hr < 0 && hr != PLAT_RPC_E_CHANGED_MODE)
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00263", (int)hresult_code(hr), true,
                  "COM initialization failed for thread");
  uint32_t code = start.fn(start.arg);
  // Uninitialises only when this thread's own init succeeded, keeping the calls paired.
  if (hr >= 0) plat_com_uninitialize();
  return code;
}

// *out is cleared before the create. On failure the block is freed here because no thread will
// take it, and the create error is returned.
uint32_t wnq_system_create_thread(plat_handle* out, wnq_thread_fn fn, void* arg) {
  thread_start* block = (thread_start*)qel_xmalloc(sizeof *block);
  *block = {fn, arg};
  *out = nullptr;
  uint32_t err = plat_thread_create(out, wnq_system_thread_proc, block);
  if (err) qel_xfree(block);
  return err;
}

// Exported with default visibility and kept by the linker so it can be found by name; it always
// returns 1.
extern "C" __attribute__((visibility("default"), used)) int _OPENSSL_isservice(void) {
  return 1;
}

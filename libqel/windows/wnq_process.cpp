// Child processes. A child is created suspended with an explicit list of
// the handles it inherits (its three standard handles, never a console),
// put into a job of its own that kills it when the job's last handle
// closes, and only then resumed. Command lines are logged with the values
// of secret options masked.
#include "libqel/windows/wnq_process.h"

#include <cstring>

#include "libqel/alloc.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_crt.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"

// The directory buffer of the save and restore (MAX_PATH).
enum { QEL_PATH_MAX_CWD = 260 };
// The child's job ends every process in it when its last handle closes, and lets processes in it
// be created outside the job with breakaway.
enum : uint32_t { k_job_limits = PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | PLAT_JOB_OBJECT_LIMIT_BREAKAWAY_OK };

// ---- command line ----

// Writes n bytes and a NUL at *pos when they fit in *space (NUL included).
static bool put(char** pos, size_t* space, const char* text, size_t n) {
  // The NUL must fit too, so n equal to space fails. With space 4, "abc" fits and "abcd" does not.
  // On failure nothing is written and pos and space are unchanged.
  if (n >= *space) return false;
  memcpy(*pos, text, n);
  (*pos)[n] = '\0';
  *pos += n;
  *space -= n;
  return true;
}

// Writes n backslashes one at a time, failing as soon as one does not fit.
static bool put_backslashes(char** pos, size_t* space, size_t n) {
  while (n-- > 0)
    if (!put(pos, space, "\\", 1)) return false;
  return true;
}

int append_quoted_arg(const char* arg, size_t space, char* pos, bool first) {
  char* start = pos;
  // The program path is always quoted, even without blanks.
  bool quote = first || !*arg || strpbrk(arg, "\" \t");
  if (!first && !put(&pos, &space, " ", 1)) return -1;
  if (quote && !put(&pos, &space, "\"", 1)) return -1;
  const char* cur = arg;
  // Each embedded quote gets the backslashes run before it doubled, then an escaped quote.
  // Scanning resumes after the quote.
  for (const char* q; (q = strchr(cur, '"'));) {
    size_t run = 0;
    while (q - run > cur && q[-(long)run - 1] == '\\') run++;
    if (!put(&pos, &space, cur, (size_t)(q - cur)) || !put_backslashes(&pos, &space, run) ||
        !put(&pos, &space, "\\\"", 2))
      return -1;
    cur = q + 1;
  }
  // The text after the last quote is copied as is; only its trailing backslashes matter, and only
  // when quoted.
  size_t rest = strlen(cur), run = 0;
  if (!put(&pos, &space, cur, rest)) return -1;
  while (run < rest && cur[rest - run - 1] == '\\') run++;
  if (quote && (!put_backslashes(&pos, &space, run) || !put(&pos, &space, "\"", 1))) return -1;
  // pos advanced from start, so this is the byte count without the NUL.
  return (int)(pos - start);
}

// The --key= form is masked whatever the previous argument was. A value following --key is
// replaced whole.
char* wnq_system_masked_arg(const char* prev, const char* arg) {
  if (prev && strcmp(prev, "--key") == 0) return qel_xstrdup("****");
  if (strncmp(arg, "--key=", 6) == 0) return qel_xstrdup("--key=****");
  if (!prev || strcmp(prev, "--proxy") != 0) return nullptr;
  const char* host = strstr(arg, "://");
  // Without a scheme, the user information is looked for from the start of the argument.
  host = host ? host + 3 : arg;
  const char* at = strchr(host, '@');
  const char* slash = strchr(host, '/');
  // An '@' after the first '/' belongs to the path, not to user information, so nothing is masked.
  if (!at || (slash && slash < at)) return nullptr;
  size_t head = (size_t)(host - arg);
  char* out = (char*)qel_xmalloc(head + 5 + strlen(at + 1) + 1);
  memcpy(out, arg, head);
  strcpy(out + head, "****@");
  strcat(out, at + 1);
  return out;
}

// The command line into out (WNQ_CMDLINE_SIZE bytes); with mask, the copy
// meant for log lines. False when it does not fit.
static bool build_command_line(const char* path, const char* const* argv, int32_t argc, bool mask,
                               char* out) {
  // Each successful append advances pos and shrinks space by its count. The loop stops at the
  // first argument that does not fit.
  size_t space = WNQ_CMDLINE_SIZE;
  char* pos = out;
  int n = append_quoted_arg(path, space, pos, true);
  for (int32_t i = 0; n >= 0 && i < argc; i++) {
    pos += n;
    space -= (size_t)n;
    // The masked text decides only what is written; the previous argument passed on is always the
    // unmasked one.
    char* shown = mask ? wnq_system_masked_arg(i > 0 ? argv[i - 1] : nullptr, argv[i]) : nullptr;
    n = append_quoted_arg(shown ? shown : argv[i], space, pos, false);
    qel_xfree(shown);
  }
  return n >= 0;
}

// Ranges: -19 or less is idle, -18 to -10 below normal, -9 to 0 normal, 1 to 10 above normal, and
// above 10 high. For example, -15 gives below normal and 20 gives high.
uint32_t wnq_system_priority_class(int32_t priority) {
  if (priority == WNQ_PRIORITY_NONE) return 0;
  if (priority <= -19) return PLAT_IDLE_PRIORITY_CLASS;
  if (priority <= -10) return PLAT_BELOW_NORMAL_PRIORITY_CLASS;
  if (priority <= 0) return PLAT_NORMAL_PRIORITY_CLASS;
  if (priority <= 10) return PLAT_ABOVE_NORMAL_PRIORITY_CLASS;
  return PLAT_HIGH_PRIORITY_CLASS;
}

// ---- system functions by name ----

bool get_proc_addr(void** cache, const char* module, const char* name) {
  // The cache is read and filled under the process lock, so concurrent callers share one lookup. A
  // failed lookup leaves it null and is retried on the next call.
  qel_lock_process();
  if (!*cache) {
    plat_module_handle m = plat_get_module_handle(module);
    *cache = m ? plat_get_proc_address(m, name) : nullptr;
  }
  void* found = *cache;
  qel_unlock_process();
  if (!found)
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00228", 0, false, "Unable to find procedure %s in module %s",
                  name, module);
  return found != nullptr;
}

// ---- standard handles and inheritance ----

struct std_handles {
  // count can reach at most 3, one per standard handle.
  plat_file_handle h[3];
  bool dummy[3];        // a NUL handle opened here, closed after creation
  uint32_t list[3];     // the handles the child inherits
  uint32_t count;
};

// A negative descriptor, or one with no valid handle, is replaced by the NUL device. If that open
// fails the invalid handle is returned and dummy stays false.
static plat_file_handle handle_from_fd(int32_t fd, bool* dummy) {
  plat_file_handle h = fd < 0 ? 0 : plat_get_osfhandle(fd);
  *dummy = false;
  if (h != 0 && h != PLAT_INVALID_FILE_HANDLE) return h;
  h = plat_open_nul(true);
  if (h == PLAT_INVALID_FILE_HANDLE)
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00222", (int)plat_last_error(), true, "Unable to open NUL device");
  else
    *dummy = true;
  return h;
}

static void prepare_std_handles(bool redirect, const int32_t fds[3], std_handles* sh,
                                plat_startup_info* si) {
  *sh = std_handles{};
  // Without redirect, the child is given this process's own standard handles.
  for (int i = 0; i < 3; i++)
    sh->h[i] = redirect ? handle_from_fd(fds[i], &sh->dummy[i]) : plat_get_std_handle(i);
  if (redirect) {
    si->flags |= PLAT_STARTF_USESTDHANDLES;
    si->std_input = sh->h[0];
    si->std_output = sh->h[1];
    si->std_error = sh->h[2];
  }
  for (int i = 0; i < 3; i++) {
    plat_file_handle h = sh->h[i];
    // Missing, invalid and console handles are neither made inheritable nor listed.
    if (h == 0 || h == PLAT_INVALID_FILE_HANDLE || plat_console_mode(h)) continue;
    if (plat_set_handle_inherit(h, true)) {
      qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00223", 0, false, "Handle %08X flagged inheritable", h);
      sh->list[sh->count++] = h;
    } else {
      qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00224", (int)plat_last_error(), true,
                    "Failed to change flags on non-console handle %08X", h);
    }
  }
}

// Deletes the attribute list and frees its memory. Resetting to null makes a second call do
// nothing, as in create_suspended after a failed update.
static void free_handle_list_attr(plat_startup_info_ex* si) {
  static void* del = nullptr;
  if (!si->attributes) return;
  if (get_proc_addr(&del, "KERNEL32.DLL", "DeleteProcThreadAttributeList"))
    ((plat_delete_attr_list_fn)del)(si->attributes);
  qel_xfree(si->attributes);
  si->attributes = nullptr;
}

// Gives the child exactly the listed handles; on any failure it inherits
// every inheritable handle. Returns whether the child inherits handles.
static bool process_inheritable_handles_ex(std_handles* sh, plat_startup_info_ex* si, uint32_t* flags) {
  // Function pointers are cached per process, and each one is looked up under the process lock by
  // get_proc_addr.
  static void* init = nullptr;
  static void* update = nullptr;
  static void* del = nullptr;
  // With no listed handle the child inherits nothing.
  if (sh->count == 0) return false;
  // Without these functions the child inherits every inheritable handle, since no list can
  // restrict it.
  if (!get_proc_addr(&init, "KERNEL32.DLL", "InitializeProcThreadAttributeList") ||
      !get_proc_addr(&update, "KERNEL32.DLL", "UpdateProcThreadAttribute") ||
      !get_proc_addr(&del, "KERNEL32.DLL", "DeleteProcThreadAttributeList"))
    return true;
  size_t size = 0;
  ((plat_initialize_attr_list_fn)init)(nullptr, 1, 0, &size);
  plat_proc_attr_list* list = size ? (plat_proc_attr_list*)qel_xcalloc(1, size) : nullptr;
  bool ok = list && ((plat_initialize_attr_list_fn)init)(list, 1, 0, &size);
  si->attributes = list;
  if (ok && ((plat_update_attr_fn)update)(list, 0, PLAT_PROC_THREAD_ATTRIBUTE_HANDLE_LIST, sh->list,
                                          4 * (size_t)sh->count, nullptr, nullptr)) {
    si->info.cb = 72;
    *flags |= PLAT_EXTENDED_STARTUPINFO_PRESENT;
    return true;
  }
  qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00225", (int)plat_last_error(), true,
                "Unable to create a handle list for process");
  // A list that never initialized is only freed; an initialized one is deleted through the system
  // first.
  if (!ok) {
    qel_xfree(list);
    si->attributes = nullptr;
  } else {
    free_handle_list_attr(si);
  }
  return true;
}

// ---- creation ----

// Saves the current directory and enters cwd. False with *err when the
// directory cannot be saved (nothing changed then) or entered.
static bool enter_directory(const char* cwd, char* saved, uint32_t* err) {
  // A result at or above the buffer size means the directory did not fit and is treated like a
  // failure. The reported error is then a file-name-range error.
  uint32_t n = plat_get_current_directory(QEL_PATH_MAX_CWD, saved);
  if (n == 0 || n >= QEL_PATH_MAX_CWD) {
    qel_log_write("wnq_system_create_process", QEL_LOG_WARNING, "WNQ00267", 0, false,
                  "Failed to save current directory");
    *err = n == 0 ? plat_last_error() : (uint32_t)PLAT_ERROR_FILENAME_EXCED_RANGE;
    // An empty saved path tells create_suspended there is nothing to restore.
    saved[0] = '\0';
    return false;
  }
  if (plat_set_current_directory(cwd)) return true;
  *err = plat_last_error();
  saved[0] = '\0';
  return false;
}

// Steps under the process lock: directory, standard handles, inheritance,
// creation of the suspended child. Returns 0 or the Windows error.
static uint32_t create_suspended(const char* cmdline, const char* cwd, uint32_t flags, bool redirect,
                                 const int32_t fds[3], std_handles* sh, plat_process_information* pi) {
  uint32_t err = 0;
  char saved[QEL_PATH_MAX_CWD] = "";
  // The current directory and handle inheritance flags are process-wide. Changing them, creating
  // the child and restoring the directory all happen under the process lock.
  qel_lock_process();
  if (cwd && !enter_directory(cwd, saved, &err)) {
    qel_unlock_process();
    return err;
  }
  plat_startup_info_ex si{};
  si.info.cb = 68;
  prepare_std_handles(redirect, fds, sh, &si.info);
  bool inherit = process_inheritable_handles_ex(sh, &si, &flags);
  if (!plat_process_create(cmdline, inherit, flags, cwd, &si.info, pi)) err = plat_last_error();
  // The attribute list is only needed during creation and is released whether creation succeeded
  // or not.
  free_handle_list_attr(&si);
  // The directory is restored even when creation failed; failure to restore is only logged.
  if (saved[0] && !plat_set_current_directory(saved))
    qel_log_write("wnq_system_create_process", QEL_LOG_WARNING, "WNQ00267", (int)plat_last_error(), true,
                  "Failed to restore current directory '%s'", saved);
  qel_unlock_process();
  return err;
}

// Puts the suspended child into a job of its own and resumes it; fills out.
static uint32_t start_in_job(const char* shown, const plat_process_information* pi, wnq_process* out) {
  // On any job failure the child stays suspended and its handles stay with the caller, which
  // terminates it.
  plat_handle job = plat_job_create();
  if (!job || !plat_job_set_limits(job, k_job_limits) || !plat_job_assign(job, pi->process)) {
    uint32_t err = plat_last_error();
    if (job) plat_close(job);
    qel_log_write("wnq_system_create_process", QEL_LOG_ERROR, "WNQ00235", (int)err, true,
                  "Cannot assign '%s' to job", shown);
    return err;
  }
  // out is filled before the resume, so a failed resume still leaves the job in out for the caller
  // to close.
  out->pid = pi->pid;
  out->process = pi->process;
  out->job = job;
  qel_log_write("wnq_system_create_process", QEL_LOG_TRACE, "WNQ00239", 0, false,
                "Started child process %u (%08X) as '%s'", pi->pid, plat_handle_id(pi->process), shown);
  // Resume reports failure as 0xFFFFFFFF; any other value means the thread was resumed.
  if (plat_thread_resume(pi->thread) != 0xFFFFFFFFu) return 0;
  uint32_t err = plat_last_error();
  qel_log_write("wnq_system_create_process", QEL_LOG_ERROR, "WNQ00234", (int)err, true, "Cannot execute '%s'",
                shown);
  return err;
}

bool wnq_system_check_process_creation() {
  char why[256];
  // A nonzero refusal only logs a warning; creation is still judged by the keeper check alone.
  if (uint32_t refused = plat_process_pidfd_check(why, sizeof why))
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00278", (int)refused, true,
                  "Processes are watched without pidfds (%s)", why);
  char tried[16384];  // each road tried: a path and a reason
  uint32_t err = plat_process_keeper_check(tried, sizeof tried);
  if (err == 0) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00275", (int)err, true,
                "No process can be created: the process keeper (qx-keeper, built into this program) cannot run; "
                "tried %s",
                tried);
  return false;
}

// Maps a Windows error into the Win32 facility of an HRESULT, used as the exit code of a child
// killed on failure. For example, 2 becomes 0x80070002, and 0 stays 0.
static uint32_t hresult_from_win32(uint32_t err) { return err ? (err & 0xFFFF) | 0x80070000u : 0; }

bool wnq_system_create_process(const char* path, const char* const* argv, int32_t argc,
                               const char* cwd, int32_t priority, bool redirect, int32_t fd_in,
                               int32_t fd_out, int32_t fd_err, wnq_process* out) {
  // The child starts suspended, so it cannot run before it is in its own job. Breakaway asks for
  // it to leave any job this process is in.
  uint32_t flags = wnq_system_priority_class(priority) | PLAT_CREATE_SUSPENDED | PLAT_CREATE_BREAKAWAY_FROM_JOB;
  *out = wnq_process{};
  char* cmdline = (char*)qel_xmalloc(WNQ_CMDLINE_SIZE);
  char* shown = (char*)qel_xmalloc(WNQ_CMDLINE_SIZE);
  // Only the real command line is checked for length. The masked copy is for logs, and masks are
  // no longer than what they hide except when a value is under four characters.
  if (!build_command_line(path, argv, argc, false, cmdline)) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00246", PLAT_ERROR_BAD_LENGTH, true, "Cannot execute '%s'", path);
    qel_xfree(cmdline);
    qel_xfree(shown);
    return false;
  }
  build_command_line(path, argv, argc, true, shown);
  const int32_t fds[3] = {fd_in, fd_out, fd_err};
  std_handles sh{};
  plat_process_information pi{};
  uint32_t err = create_suspended(cmdline, cwd, flags, redirect, fds, &sh, &pi);
  if (err == 0) {
    err = start_in_job(shown, &pi, out);
  } else {
    // A missing program or path is logged only at trace level; other errors at error level.
    int level = err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND ? QEL_LOG_TRACE : QEL_LOG_ERROR;
    qel_log_write(__func__, level, "WNQ00234", (int)err, true, "Cannot execute '%s'", shown);
  }
  // NUL handles opened for redirection are closed once creation has run, whether it succeeded or
  // not.
  for (int i = 0; i < 3; i++) {
    if (!sh.dummy[i]) continue;
    qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00240", 0, false, "Closing dummy handle %08X", sh.h[i]);
    plat_close_file_handle(sh.h[i]);
  }
  // The thread handle is never kept; only the process and job handles reach out.
  if (pi.thread) plat_close(pi.thread);
  // On any failure after creation, the suspended or started child is terminated and every handle
  // is closed. out is zeroed, as the header promises.
  if (err && pi.process) {
    plat_process_terminate(pi.process, hresult_from_win32(err));
    plat_close(pi.process);
    if (out->job) plat_close(out->job);
    *out = wnq_process{};
  }
  qel_xfree(cmdline);
  qel_xfree(shown);
  return err == 0;
}

// ---- waiting and killing ----

bool wnq_system_process_status_timed(uint32_t seconds, const wnq_process* proc, uint32_t* exit_code) {
  // 4294967 s is 4294967000 ms, which still fits 32 bits; 4294968 would overflow, so from there
  // the wait has no limit.
  uint32_t ms = seconds < 4294967u ? seconds * 1000u : PLAT_INFINITE;
  if (!proc->process) return false;
  uint32_t r = plat_wait(proc->process, ms);
  if (r == PLAT_WAIT_OBJECT_0) {
    if (plat_process_exit_code(proc->process, exit_code)) return true;
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00237", (int)plat_last_error(), true,
                  "Failed to get process %u exit code", proc->pid);
  } else if (r == PLAT_WAIT_TIMEOUT) {
    // A zero time-out is a poll, so an unfinished process is not worth a warning.
    if (seconds != 0)
      qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00268", 0, false, "Timed out waiting for process %u", proc->pid);
  } else {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00236", (int)plat_last_error(), true,
                  "Failed to wait on process %u", proc->pid);
  }
  return false;
}

void wnq_system_kill_process(const wnq_process* proc) {
  // A null or already ended process is left alone.
  if (!proc->process || plat_wait(proc->process, 0) == PLAT_WAIT_OBJECT_0) return;
  // Both the job and the process are terminated; only if both calls fail is a warning logged.
  bool job_ok = proc->job && plat_job_terminate(proc->job, WNQ_KILL_EXIT_CODE);
  bool process_ok = plat_process_terminate(proc->process, WNQ_KILL_EXIT_CODE);
  if (!job_ok && !process_ok)
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00238", (int)plat_last_error(), true,
                  "Unable to kill process %u", proc->pid);
}

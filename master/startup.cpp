// The supervisor's start-up: kept arguments, its own file names and the
// self-update start.
#include "master/startup.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/cmdline.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/log.h"
#include "libqel/main.h"
#include "libqel/path.h"
#include "libqel/windows/wnq_file.h"
#include "libqel/windows/wnq_process.h"
#include "master/child.h"
#include "master/update.h"
#include "platform/plat_answer.h"
#include "platform/plat_crash.h"
#include "platform/plat_process.h"
#include "platform/plat_scm.h"
#include "platform/plat_crt.h"

enum { MAX_CHILD_ARGS = 254 };

static const char* s_program_path = "";
static int32_t s_count = 0;
static char** s_args = nullptr;
static master_exit_fn s_exit = nullptr;

void master_set_exit(master_exit_fn fn) { s_exit = fn; }

void master_exit(int code) {
  if (s_exit) s_exit(code);
  exit(code);
}

void master_commands_store_params(int argc, char** argv) {
  s_program_path = argc > 0 && argv[0] ? argv[0] : "";
  s_count = argc > 1 ? argc - 1 : 0;
  s_args = (char**)qel_xcalloc((size_t)s_count + 1, sizeof(char*));
  int32_t n = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-d") || !strcmp(argv[i], "--self-update")) {
      s_count--;
      continue;
    }
    s_args[n++] = argv[i];
  }
}

void master_commands_stored_params(int32_t* count, char*** array) {
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00165", 0, false, "Stored params: size %d", s_count);
  char masked[QEL_PATH_MAX];
  for (int32_t i = 0; i < s_count && s_args && s_args[i]; i++)
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00166", 0, false, "Index %d, o: %s", i,
                  master_commands_loggable_arg(s_args, i, masked, sizeof masked));
  *count = s_count;
  *array = s_args;
}

const char* master_commands_program_path() { return s_program_path; }

const char* master_commands_loggable_arg(const char* const* args, int32_t i, char* buf, size_t size) {
  char* masked = wnq_system_masked_arg(i > 0 ? args[i - 1] : nullptr, args[i]);
  if (!masked) return args[i];
  qel_snprintf(buf, size, "%s", masked);
  qel_xfree(masked);
  return buf;
}

static const char* self_fixed_name(master_self_file which) {
  bool agent = qel_cfg && qel_cfg->mode == QEL_MODE_AGENT;
  switch (which) {
    case MASTER_SELF_UPDATED: return agent ? "qx-master.exe.updated" : "qx-master-remote.exe.updated";
    case MASTER_SELF_PREVIOUS: return agent ? "qx-master.exe.previous" : "qx-master-remote.exe.previous";
    default: return agent ? "qx-master.exe.failed" : "qx-master-remote.exe.failed";
  }
}

bool master_self_path(master_self_file which, char* out, size_t size) {
  const char* name = which == MASTER_SELF_CURRENT ? current_master_name() : self_fixed_name(which);
  if (!*name) {
    if (size) *out = 0;
    return false;
  }
  return qel_path_join_to(out, size, qel_config_base_dir(), name);
}

const char* current_master_name() {
  static char name[QEL_PATH_MAX];
  char* file = nullptr;
  qel_path_split(s_program_path, nullptr, &file);
  size_t n = strlen(file);
  bool has = strstr(file, ".current") != nullptr;
  if (n + (has ? 0 : 8) >= sizeof name) {
    name[0] = 0;  // a name that does not fit is no name
  } else {
    memcpy(name, file, n + 1);
    if (!has) strcat(name, ".current");
  }
  qel_xfree(file);
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00161", 0, false, "Current master filename: %s", name);
  return name;
}


// The answer to "master_update" that the rotated-in copy owes the
// controller is marked in the registry before the copy takes the current
// name and stays marked until that copy has answered: a kill in between
// (of this process or of the copy) leaves the mark, and the next start
// runs the current file with "--self-update" again.
static const char PENDING_VALUE[] = "self_update_pending";

static bool answer_pending_marked() {
  const uint8_t* data = nullptr;
  return qel_config_load_binary_entry(PENDING_VALUE, &data) > 0 && data[0];
}

static void mark_answer_pending(bool on) {
  static const uint8_t one = 1;
  if (on ? qel_config_store_entry(PENDING_VALUE, PLAT_REG_BINARY, &one, 1) : qel_config_delete_entry(PENDING_VALUE))
    return;
  qel_log_write("master_commands_check_updated_exists", QEL_LOG_WARNING, "QMS00622", 0, false,
                "Unable to %s the pending self-update answer", on ? "store" : "clear");
}

void master_self_update_settle() {
  if (!qel_cfg || qel_cfg->self_update_pending || !answer_pending_marked()) return;
  mark_answer_pending(false);
}

// A ".failed" file is what a rollback leaves. When a kill came between the
// rollback's two moves (".current" already ".failed", ".previous" not yet
// ".current"), the rollback is finished here, before ".failed" goes, so
// that the version rolled back to runs and not the installed one. The log
// says which file runs in place of the failed update.
static void settle_rollback(const char* failed, const char* updated, const char* current,
                            const char* previous) {
  const char* fn = "master_commands_check_updated_exists";
  if (!master_file_exists(failed)) return;
  if (*current && !master_file_exists(current) && master_file_exists(previous) &&
      master_child_trusted(previous, PLAT_CHECKED_FILE, "finish the rollback to")) {
    qel_log_write(fn, QEL_LOG_INFO, "QMS00620", 0, false, "Finishing an interrupted rollback: moving %s to %s",
                  previous, current);
    master_move_program(previous, current);
  }
  bool kept = master_file_exists(current) || master_file_exists(updated);
  qel_log_write(fn, QEL_LOG_WARNING, "QMS00621", 0, false, "A failed update (%s) was rolled back; running %s",
                failed, kept ? current : s_program_path);
  qel_log_write(fn, QEL_LOG_TRACE, "QMS00158", 0, false, "Removing %s", failed);
  if (plat_crt_unlink(failed) != 0)
    qel_log_write(fn, QEL_LOG_WARNING, "QMS00172", errno, false, "Unable to remove %s", failed);
  plat_crash_point("self_update.failed_removed");
}

bool master_commands_check_updated_exists() {
  char failed[QEL_PATH_MAX], updated[QEL_PATH_MAX], current[QEL_PATH_MAX], previous[QEL_PATH_MAX];
  master_self_path(MASTER_SELF_FAILED, failed, sizeof failed);
  master_self_path(MASTER_SELF_UPDATED, updated, sizeof updated);
  master_self_path(MASTER_SELF_CURRENT, current, sizeof current);
  master_self_path(MASTER_SELF_PREVIOUS, previous, sizeof previous);
  settle_rollback(failed, updated, current, previous);
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00156", 0, false, "Updated path: %s, current path: %s",
                updated, current);
  if (!master_file_exists(updated) || !*current) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00157", 0, false, "Updated version doesn't exist");
    return false;
  }
  if (!master_child_trusted(updated, PLAT_CHECKED_FILE, "rotate in")) return false;  // the current copy runs
  if (master_file_exists(current) && *previous) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00171", 0, false, "Moving %s to %s", current, previous);
    wnq_system_rename(current, previous);
    plat_crash_point("self_update.current_moved");
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00159", 0, false, "Moving %s to %s", updated, current);
  mark_answer_pending(true);
  if (master_move_program(updated, current)) return true;
  mark_answer_pending(false);
  return false;
}

// The install folder holds every program the service runs and the files
// it trusts: one that others could write is refused before anything runs.
// A refusal stays until an operator mends the folder, so a service run
// ends with the status its unit does not restart on; a look that lacked
// resources ends this start only.
static void refuse_untrusted_install_folder() {
  const char* dir = qel_config_base_dir();
  if (!*dir || master_child_trusted(dir, PLAT_CHECKED_FOLDER, "run from the install folder")) return;
  master_exit(plat_errno_is_sure(errno) ? qel_main_cannot_start_status() : QEL_EXIT_FAILURE);
}

void start_updated_version(const char* program_path) {
  refuse_untrusted_install_folder();
  qel_log_write(__func__, QEL_LOG_TRACE, "00000", 0, false, "Checking whether current version is started %s",
                program_path);
  if (strstr(program_path, ".current")) {
    qel_log_write(__func__, QEL_LOG_TRACE, "00000", 0, false, "Current version has been already started");
    return;
  }
  bool rotated = master_commands_check_updated_exists();
  if (!rotated && answer_pending_marked()) {
    qel_log_write(__func__, QEL_LOG_INFO, "QMS00623", 0, false,
                  "The self-update has not been answered yet; starting %s with --self-update", current_master_name());
    rotated = true;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "00000", 0, false, "Updated renamed %d", rotated ? 1 : 0);
  plat_crash_point("self_update.rotated");
  master_commands_start_current_master(rotated);
}

void master_commands_start_current_master(bool rotated) {
  static const char* const with_flag[] = {"--self-update", nullptr};
  static const char* const none[] = {nullptr};
  start_master_common(current_master_name(), rotated ? with_flag : none);
}

// Arguments of the child: the given ones, then the kept ones; at most
// MAX_CHILD_ARGS.
static int32_t child_args(const char* const* args, const char** out) {
  int32_t n = 0;
  for (; args && *args && n < MAX_CHILD_ARGS; args++) out[n++] = *args;
  for (int32_t i = 0; i < s_count && s_args && s_args[i] && n < MAX_CHILD_ARGS; i++) out[n++] = s_args[i];
  out[n] = nullptr;
  return n;
}

void start_master_common(const char* file, const char* const* args) {
  char path[QEL_PATH_MAX];
  if (!*file || !qel_path_join_to(path, sizeof path, qel_config_base_dir(), file) || plat_crt_access(path, PLAT_ACCESS_READ) != 0) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00155", errno, false, "File %s is not available", file);
    return;
  }
  const char* argv[MAX_CHILD_ARGS + 1];
  int32_t argc = child_args(args, argv);
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00163", 0, false, "Starting master %s with parameters", path);
  char masked[QEL_PATH_MAX];
  for (int32_t i = 0; i < argc; i++)
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00164", 0, false, "Param: %d - %s", i,
                  master_commands_loggable_arg(argv, i, masked, sizeof masked));
  wnq_process child = {};
  if (!master_child_start(path, argv, argc, MASTER_PRIORITY_DEFAULT, &child)) return;
  // The child runs the service from now on: a stop control for this
  // process is its to handle, so that it stops its clients gracefully.
  plat_scm_pass_stop_to(child.pid);
  uint32_t status = 0;
  if (!master_child_status(&child, UINT32_MAX, &status)) status = MASTER_STATUS_UNREADABLE;
  master_child_end(&child);
  master_exit((int)status);
}

void master_raise_priority() {
  uint32_t cls = plat_scm_priority_class();
  if (cls & (PLAT_IDLE_PRIORITY_CLASS | PLAT_BELOW_NORMAL_PRIORITY_CLASS))
    plat_scm_set_priority_class(PLAT_NORMAL_PRIORITY_CLASS);
}

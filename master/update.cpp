// Choice of the executable to run for a program, with the rotation of an
// ".updated" file, and the rollback of a program or of the supervisor.
#include "master/update.h"


#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "libqel/windows/wnq_file.h"
#include "master/child.h"
#include "master/handlers.h"
#include "master/instances.h"
#include "master/startup.h"
#include "platform/plat_crash.h"
#include "platform/plat_file.h"
#include "platform/plat_crt.h"

bool master_file_exists(const char* path) { return *path && plat_crt_access(path, PLAT_ACCESS_READ) == 0; }

// The file is marked runnable before it gets the name it runs under, so
// that a kill between the two steps never leaves a file that cannot start.
bool master_move_program(const char* from, const char* to) {
  uint32_t err = plat_file_mark_program(from);
  if (err)
    qel_log_write(__func__, QEL_LOG_WARNING, "QMS00182", (int)err, true, "Unable to mark %s as a program", from);
  const char* name = strrchr(to, '/');
  plat_crash_point("move_program", name ? name + 1 : to);
  return wnq_system_rename(from, to);
}

struct agent_files {
  char updated[QEL_PATH_MAX];
  char current[QEL_PATH_MAX];
  char previous[QEL_PATH_MAX];
};

// The three derived names; false when one does not fit.
static bool derive(const char* path, agent_files* f) {
  int a = qel_snprintf(f->updated, sizeof f->updated, "%s.updated", path);
  int b = qel_snprintf(f->current, sizeof f->current, "%s.current", path);
  int c = qel_snprintf(f->previous, sizeof f->previous, "%s.previous", path);
  return a > 0 && b > 0 && c > 0 && (size_t)c < sizeof f->previous && (size_t)b < sizeof f->current &&
         (size_t)a < sizeof f->updated;
}

// Rollback: ".previous" becomes current; without one the ordinary file runs.
static bool roll_back_files(const char* path, const agent_files* f) {
  if (master_file_exists(f->previous)) {
    qel_log_write("master_commands_agent_path", QEL_LOG_DEBUG, "QMS00123", 0, false, "File %s exists",
                  f->previous);
    if (!master_child_trusted(f->previous, S_IFREG, "roll back to")) return false;
    if (master_move_program(f->previous, f->current)) return true;
    qel_health_report("master_commands_agent_path", QEL_HEALTH_ERROR, "QMS00173", 0, false,
                      "Unable to rename %s to %s", f->previous, f->current);
    return false;
  }
  if (!master_file_exists(path)) {
    qel_health_report("master_commands_agent_path", QEL_HEALTH_ERROR, "QMS00127", 0, false,
                      "No previous version of %s exists", path);
    return false;
  }
  if (master_file_exists(f->current) && plat_crt_unlink(f->current) != 0) {
    qel_health_report("master_commands_agent_path", QEL_HEALTH_ERROR, "QMS00124", errno, false,
                      "Unable to remove %s", f->current);
    return false;
  }
  return true;
}

static void rotate_updated(const agent_files* f) {
  if (!master_file_exists(f->updated)) {
    qel_log_write("master_commands_agent_path", QEL_LOG_DEBUG, "QMS00125", 0, false, "File %s doesn't exist",
                  f->updated);
    return;
  }
  qel_log_write("master_commands_agent_path", QEL_LOG_DEBUG, "QMS00122", 0, false, "File %s exists", f->updated);
  if (!master_child_trusted(f->updated, S_IFREG, "rotate in")) return;  // the current file runs
  if (master_file_exists(f->current)) {
    qel_log_write("master_commands_agent_path", QEL_LOG_DEBUG, "QMS00129", 0, false, "File %s exists",
                  f->current);
    wnq_system_rename(f->current, f->previous);
    plat_crash_point("rotate.current_moved");
  }
  master_move_program(f->updated, f->current);
}

const char* master_commands_agent_path(const char* path, int mode) {
  static agent_files f;
  if (!derive(path, &f)) {
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00143", 0, false, "File %s is unavailable", path);
    return nullptr;
  }
  if (mode == MASTER_START_ROLLBACK && !roll_back_files(path, &f)) return nullptr;
  if (mode == MASTER_START_NORMAL) rotate_updated(&f);
  if (master_file_exists(f.current)) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00126", 0, false, "Agent path: %s", f.current);
    return f.current;
  }
  if (master_file_exists(path)) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00128", 0, false, "Agent path %s", path);
    return path;
  }
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00143", errno, false, "File %s is unavailable", path);
  return nullptr;
}

// The supervisor's own rollback: current to failed, previous to current,
// then the exit with 55.
static bool roll_back_master() {
  char current[QEL_PATH_MAX], failed[QEL_PATH_MAX], previous[QEL_PATH_MAX];
  bool ok = master_self_path(MASTER_SELF_CURRENT, current, sizeof current) &&
            master_self_path(MASTER_SELF_FAILED, failed, sizeof failed) &&
            master_self_path(MASTER_SELF_PREVIOUS, previous, sizeof previous);
  // checked before anything moves, so that a refusal leaves the files as they were
  if (ok && master_file_exists(previous)) ok = master_child_trusted(previous, S_IFREG, "roll back to");
  if (ok && master_file_exists(current)) {
    qel_log_write("master_commands_rollback_update", QEL_LOG_DEBUG, "QMS00168", 0, false, "Renaming %s to %s",
                  current, failed);
    ok = wnq_system_rename(current, failed);
    plat_crash_point("rollback.current_failed");
  }
  if (ok && master_file_exists(previous)) {
    qel_log_write("master_commands_rollback_update", QEL_LOG_DEBUG, "QMS00169", 0, false, "Renaming %s to %s",
                  previous, current);
    ok = master_move_program(previous, current);
  }
  if (!ok) {
    qel_health_report("master_commands_rollback_update", QEL_HEALTH_ERROR, "QMS00170", 0, false,
                      "Failed to rename master executables");
    return false;
  }
  master_commands_master_update();
}

// The program whose files roll back: the one the request names exactly,
// else the program of the first matching record. Other programs that only
// share the prefix are restarted with their files as they are.
static std::string rolled_back_program(const std::vector<size_t>& matched, const char* name) {
  for (size_t i : matched)
    if (strcmp(master_instances()[i].program_name, name) == 0) return name;
  return master_instances()[matched.front()].program_name;
}

// Restarts the stopped records: the first record of the rolled-back
// program rolls its files back; every other record runs what is current,
// so that a waiting ".updated" file cannot undo the rollback.
static bool restart_rolled_back(const std::vector<size_t>& matched, const char* name) {
  std::string program = rolled_back_program(matched, name);
  bool rolled = false, ok = true;
  for (size_t i : matched) {
    master_instance& r = master_instances()[i];
    if (rolled || program != r.program_name) {
      ok = start_instance(&r, MASTER_START_KEEP) && ok;
      continue;
    }
    rolled = true;
    if (!start_instance(&r, MASTER_START_ROLLBACK)) {
      ok = false;
      start_instance(&r, MASTER_START_KEEP);
    }
  }
  return ok;
}

bool master_commands_rollback_update(const char* name) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00152", 0, false, "Trying to rollback program %s", name);
  std::vector<size_t> matched;
  std::vector<master_instance*> stop;
  std::vector<master_instance>& table = master_instances();
  size_t n = strlen(name);
  for (size_t i = 0; i < table.size(); i++) {
    if (strncmp(table[i].program_name, name, n) != 0) continue;
    stop.push_back(&table[i]);
    matched.push_back(i);
  }
  master_commands_stop_instances(stop, true);
  if (!matched.empty()) return restart_rolled_back(matched, name);
  if (strncmp(name, "master", 6) == 0) return roll_back_master();
  char path[QEL_PATH_MAX], exe[MASTER_NAME_SIZE + 8];
  if (!master_commands_is_plain_name(name)) {
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00603", 0, false, "Refusing program name '%s'", name);
    return false;
  }
  qel_snprintf(exe, sizeof exe, "qx-%s.exe", name);
  if (!qel_path_join_to(path, sizeof path, qel_config_base_dir(), exe)) return false;
  return master_commands_agent_path(path, MASTER_START_ROLLBACK) != nullptr;
}

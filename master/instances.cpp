// The instance manager: starting, stopping and restarting client programs
// and the updater, and handling children that ended.
#include "master/instances.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "master/child.h"
#include "master/commands.h"
#include "master/ending.h"
#include "master/startup.h"
#include "master/update.h"
#include "platform/plat_sync.h"

static std::vector<master_instance> s_table;
static uint32_t s_stop_wait_ms = 10000;

std::vector<master_instance>& master_instances() { return s_table; }
void master_instances_set_stop_wait_ms(uint32_t ms) { s_stop_wait_ms = ms; }

static bool agent_mode() { return qel_cfg && qel_cfg->mode == QEL_MODE_AGENT; }

bool master_commands_is_remote_name(const char* name) {
  size_t n = strlen(name);
  return n >= 7 && strcmp(name + n - 7, "-remote") == 0;
}

bool master_commands_is_plain_name(const char* name) {
  if (!name || !*name || strlen(name) >= 200 || strstr(name, "..")) return false;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':' || (unsigned char)*p < 0x20) return false;
  return true;
}

bool master_commands_make_instance_id(char* out, const char* program, uint32_t index) {
  int n = (int)strlen(program);
  if (master_commands_is_remote_name(program)) n -= 7;
  int len = qel_snprintf(out, MASTER_NAME_SIZE, "%.*s%u", n, program, index);
  return len >= 0 && len < MASTER_NAME_SIZE;
}

master_instance* master_commands_find_instance(const char* instance_id) {
  for (master_instance& r : s_table)
    if (strcmp(r.instance_id, instance_id) == 0) return &r;
  return nullptr;
}

// "-s", "-i", the index (with "unified" for the updater), then the kept
// arguments of the supervisor without its own "-i <n>", which would
// otherwise override the child's index.
static int32_t instance_args(const master_instance* rec, char* index_text, const char** argv) {
  qel_snprintf(index_text, 20, "%u%s", rec->index, rec->type == MASTER_TYPE_UPDATER ? "unified" : "");
  int32_t n = 0;
  argv[n++] = "-s";
  argv[n++] = "-i";
  argv[n++] = index_text;
  int32_t count = 0;
  char** kept = nullptr;
  master_commands_stored_params(&count, &kept);
  for (int32_t i = 0; i < count && kept[i] && n < MASTER_MAX_INSTANCE_ARGS; i++) {
    if (!strcmp(kept[i], "-i") || !strcmp(kept[i], "--instance-index")) {
      i++;
      continue;
    }
    argv[n++] = kept[i];
  }
  argv[n] = nullptr;
  return n;
}

bool start_instance(master_instance* rec, int mode) {
  if (master_ending_blocks(rec->instance_id)) return false;  // no second copy beside the first
  char path[QEL_PATH_MAX], exe[MASTER_NAME_SIZE + 8];
  const char* file = nullptr;
  bool named = master_commands_is_plain_name(rec->program_name);
  if (!named)
    qel_log_write(__func__, QEL_LOG_ERROR, "QMS00601", 0, false, "Refusing program name '%s'", rec->program_name);
  qel_snprintf(exe, sizeof exe, "qx-%s.exe", rec->program_name);
  if (named && qel_path_join_to(path, sizeof path, qel_config_base_dir(), exe))
    file = master_commands_agent_path(path, mode);
  if (!file) {
    if (named) return false;  // the path choice has reported why
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00103", 0, false, "Unable to start instance: %s",
                      rec->instance_id);
    return false;
  }
  char file_copy[QEL_PATH_MAX];
  qel_snprintf(file_copy, sizeof file_copy, "%s", file);
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00142", 0, false, "Instance_id: %s, cmd line: %s",
                rec->instance_id, file_copy);
  const char* argv[MASTER_MAX_INSTANCE_ARGS + 1];
  char index_text[20];
  int32_t argc = instance_args(rec, index_text, argv);
  rec->process = wnq_process{};
  int32_t priority = agent_mode() ? MASTER_PRIORITY_BELOW_NORMAL : MASTER_PRIORITY_DEFAULT;
  if (master_child_start(file_copy, argv, argc, priority, &rec->process)) return true;
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00103", 0, false, "Unable to start instance: %s",
                    rec->instance_id);
  return false;
}

bool create_process(master_instance* rec, uint32_t index) {
  rec->index = index;
  rec->type = MASTER_TYPE_CLIENT;
  master_commands_make_instance_id(rec->instance_id, rec->program_name, index);
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00167", 0, false, "instnce_id %s", rec->instance_id);
  return start_instance(rec, MASTER_START_NORMAL);
}

static void warn_stopped(const master_instance* rec) {
  qel_log_write("stop_instance", QEL_LOG_WARNING, "QMS00144", 0, false, "Stop instance: %s is already stopped",
                rec->instance_id);
}

bool stop_instance(master_instance* rec, bool graceful) {
  if (rec->process.pid == 0) {
    warn_stopped(rec);
    return true;
  }
  return windows_stop_instance(rec, graceful);
}

// Sets the child's shutdown event; the open event, or NULL when it could
// not be opened.
static plat_handle ask_to_end(const master_instance* rec) {
  const char* name = agent_mode() ? rec->program_name : rec->instance_id;
  plat_handle event = plat_event_open(name);
  if (!event) {
    qel_log_write("ask_to_end", QEL_LOG_ERROR, "QMS00334", (int)plat_last_error(), true, "Unable to open event %s",
                  name);
    return nullptr;
  }
  if (!plat_event_set(event))
    qel_log_write("ask_to_end", QEL_LOG_ERROR, "QMS00335", (int)plat_last_error(), true, "Unable to SET EVENT %s",
                  name);
  return event;
}

// The milliseconds left until the deadline (0 once it passed).
static uint32_t ms_until(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? (uint32_t)left.count() : 0;
}

// Gives an asked child until the deadline to end.
static void wait_for_end(const master_instance* rec, plat_handle event, std::chrono::steady_clock::time_point until) {
  bool ended = master_child_wait_ms(&rec->process, ms_until(until));
  qel_log_write("ask_to_end", QEL_LOG_DEBUG, "QMS00336", ended ? 0 : (int)PLAT_WAIT_TIMEOUT, true, "Wait complete");
  plat_close(event);
}

// Ends those still running by force: all are terminated first, then waited
// for together, so that one slow to end holds up none of the others. One
// that outlives the bound is kept as ending: its record is free, but no
// new process of the instance starts until the old one has ended.
static void end_by_force(const std::vector<master_instance*>& recs) {
  for (master_instance* rec : recs) master_child_terminate(&rec->process);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(master_child_end_wait_ms());
  for (master_instance* rec : recs)
    if (!master_child_release(&rec->process, ms_until(until))) master_ending_keep(rec->instance_id, &rec->process);
}

// Stops a set of running instances together: every one is asked first
// (when graceful), then all get the one stop wait at the same time, then
// those still running end by force together. So each gets its full wait
// and the whole stop takes one wait, however many there are.
static void stop_together(const std::vector<master_instance*>& recs, bool graceful) {
  std::vector<plat_handle> events(recs.size(), nullptr);
  for (size_t i = 0; i < recs.size(); i++) {
    qel_log_write("windows_stop_instance", QEL_LOG_INFO, "QMS00316", 0, false, "Stop instance: %s",
                  recs[i]->instance_id);
    if (graceful) events[i] = ask_to_end(recs[i]);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_stop_wait_ms);
  for (size_t i = 0; i < recs.size(); i++)
    if (events[i]) wait_for_end(recs[i], events[i], until);
  end_by_force(recs);
}

bool windows_stop_instance(master_instance* rec, bool graceful) {
  stop_together({rec}, graceful);
  return true;
}

void master_commands_stop_instances(const std::vector<master_instance*>& recs, bool graceful) {
  std::vector<master_instance*> running;
  for (master_instance* rec : recs) {
    if (rec->process.pid == 0) warn_stopped(rec);
    else running.push_back(rec);
  }
  if (!running.empty()) stop_together(running, graceful);
}

// The records that match, in table order.
template <class Match>
static std::vector<master_instance*> matching_records(Match match) {
  std::vector<master_instance*> out;
  for (master_instance& r : s_table)
    if (match(r)) out.push_back(&r);
  return out;
}

bool master_commands_restart_instance_info(master_instance* rec, bool graceful) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00100", 0, false, "Restarting instance %s", rec->instance_id);
  stop_instance(rec, graceful);
  return start_instance(rec, MASTER_START_NORMAL);
}

bool master_commands_restart_instance(const char* instance_id) {
  master_instance* rec = master_commands_find_instance(instance_id);
  if (!rec) {
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00114", 0, false,
                      "Unable to restart instance %s, instance not found", instance_id);
    return false;
  }
  return master_commands_restart_instance_info(rec, true);
}

// Every record is stopped first, all together, then each is started.
bool master_commands_restart_all() {
  for (const master_instance& r : s_table)
    qel_log_write("master_commands_restart_instance_info", QEL_LOG_TRACE, "QMS00100", 0, false,
                  "Restarting instance %s", r.instance_id);
  master_commands_stop_instances(matching_records([](const master_instance&) { return true; }), true);
  bool ok = true;
  for (master_instance& r : s_table) {
    if (start_instance(&r, MASTER_START_NORMAL)) continue;
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00113", 0, false, "Unable to restart instance %s",
                      r.instance_id);
    ok = false;
  }
  return ok;
}

static bool has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool master_commands_restart_program(const char* name) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00120", 0, false,
                "Trying to restart all programs with %s program name", name);
  master_commands_stop_instances(
      matching_records([&](const master_instance& r) { return has_prefix(r.program_name, name); }), true);
  bool ok = true;
  for (master_instance& r : s_table)
    if (has_prefix(r.program_name, name) && !start_instance(&r, MASTER_START_NORMAL)) ok = false;
  return ok;
}

void master_commands_stop_all_instances() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00119", 0, false, "Trying to stop all instances");
  master_commands_stop_instances(matching_records([](const master_instance&) { return true; }), true);
}

void cleanup_stopped() {
  master_ending_reap();
  for (size_t i = 0; i < s_table.size();) {
    if (s_table[i].process.pid != 0) {
      i++;
      continue;
    }
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00104", 0, false, "Cleaning stopped instance %s",
                  s_table[i].program_name);
    s_table.erase(s_table.begin() + (long)i);
  }
}

void master_commands_disable() {
  qel_log_write(__func__, QEL_LOG_INFO, "QMS00151", 0, false, "Unloading master config");
  master_commands_stop_all_instances();
  cleanup_stopped();
  master_commands_unload_config();
}

bool program_exited_correctly(const master_instance* rec) {
  uint32_t status = MASTER_NO_STATUS;
  if (!master_child_status(&rec->process, 0, &status)) status = MASTER_NO_STATUS;
  qel_log_write(__func__, status ? QEL_LOG_ERROR : QEL_LOG_TRACE, "QMS00141", 0, false,
                "Process %u (%s) exit status = 0x%08x", rec->process.pid, rec->instance_id, status);
  return status == 0;
}

void master_handle_child_exit(master_instance* rec) {
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00134", 0, false, "Pid %u changed state", rec->process.pid);
  uint32_t pid = rec->process.pid;
  bool clean = program_exited_correctly(rec);
  if (rec->type == MASTER_TYPE_UPDATER) {
    if (clean)
      qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00135", 0, false, "Updater process exited correctly");
    else
      qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00136", 0, false, "Updater process crashed");
    stop_instance(rec, false);
    return;
  }
  if (clean)
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00137", 0, false,
                  "Program %s %s with pid %u exited correctly, probably brimvale or siltwell is down",
                  rec->program_name, rec->instance_id, pid);
  else
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00138", 0, false,
                      "Program %s %s with pid %u crashed, try to restart it", rec->program_name,
                      rec->instance_id, pid);
  master_commands_restart_instance_info(rec, false);
}

bool master_commands_start_updater() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00121", 0, false, "Trying to start updater");
  for (size_t i = 0; i < s_table.size();) {
    master_instance& r = s_table[i];
    if (r.type != MASTER_TYPE_UPDATER) {
      i++;
      continue;
    }
    uint32_t code;
    if (r.process.pid != 0 && !master_child_status(&r.process, 0, &code)) {
      qel_log_write(__func__, QEL_LOG_TRACE, "QMS00130", 0, false, "Updater process is alive");
      return true;
    }
    if (r.process.pid != 0) windows_stop_instance(&r, false);
    else warn_stopped(&r);
    s_table.erase(s_table.begin() + (long)i);
  }
  master_instance rec = {};
  qel_snprintf(rec.program_name, sizeof rec.program_name, "updater%s", agent_mode() ? "" : "-remote");
  master_commands_make_instance_id(rec.instance_id, rec.program_name, 0);
  rec.type = MASTER_TYPE_UPDATER;
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00132", 0, false, "Starting new updater process");
  if (!start_instance(&rec, MASTER_START_NORMAL)) return false;
  s_table.push_back(rec);
  return true;
}

// The master configuration: component check, applying a configuration to
// the instance table, and the stored "master.conf".
#include "master/commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "component_proto.piqi.pb.h"
#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/component.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "master/instances.h"
#include "master_proto.piqi.pb.h"

// program name -> {wanted minus running, wanted}
typedef std::map<std::string, std::pair<int, int>> master_diff;

// The configuration in force, meaningful only while s_loaded is true; master_commands_store_config
// sets both together and master_commands_unload_config clears both, so the next reader reloads
// from storage.
static master_proto::config_input s_stored;
static bool s_loaded = false;

// The installed version of the component, into version; false when it
// could not be learned.
static bool installed_version(const component_proto::component_info& info, std::string* version) {
  // The version text is copied even when the query fails, so version may still hold a partial or
  // empty answer alongside a false result.
  if (info.type() == component_proto::executable) {
    char text[64] = "";
    bool ok = qel_proto_get_exe_version(info.name().c_str(), text);
    *version = text;
    return ok;
  }
  qel_buffer out = {};
  // The result stays QEL_COMMAND_FAILURE when the component has no version command, giving an
  // empty version and false.
  int result = QEL_COMMAND_FAILURE;
  for (const component_proto::component_command& cmd : info.version_command()) {
    // Reset before each command so the buffer holds only that command's output, not the earlier
    // ones appended.
    out.length = 0;
    int32_t code = -1;
    result = qel_proto_run_command(nullptr, &code, cmd, info, &out, nullptr, 0);
    qel_log_write("check_components", QEL_LOG_TRACE, "QMS00146", 0, false, "Command '%s' exit status: %d",
                  qel_proto_loggable_command(cmd.command_line()).c_str(), code);
    // The first command that succeeds with some output wins; when none does, version and result
    // come from the last command tried.
    if (result == QEL_COMMAND_SUCCESS && out.length > 0) break;
  }
  // The output bytes are kept as they are, including any embedded NUL, which component_ok then
  // treats as the end of the version.
  version->assign((const char*)out.data, out.length);
  qel_buffer_free(&out);
  return result == QEL_COMMAND_SUCCESS;
}

// True when the component passes; the reasons are logged.
static bool component_ok(const master_proto::client_config& client) {
  const component_proto::component_info& info = client.info();
  // An executable's name becomes the program file that is run for its version.
  if (info.type() == component_proto::executable && !master_commands_is_plain_name(info.name().c_str())) {
    qel_health_report("check_components", QEL_HEALTH_ERROR, "QMS00604", 0, false,
                      "Refusing component name '%s'", info.name().c_str());
    return false;
  }
  std::string version;
  if (!installed_version(info, &version)) {
    qel_health_report("check_components", QEL_HEALTH_ERROR, "QMS00147", 0, false,
                      "Unable to determine version for component %s", info.name().c_str());
    return false;
  }
  const char* installed = version.c_str();  // a version ends at its first NUL
  const char* required = info.version().c_str();
  // An empty answer means the component is not installed; this is logged only, unlike the health
  // reports above.
  if (!*installed) {
    qel_log_write("check_components", QEL_LOG_INFO, "QMS00148", 0, false, "Component %s is not installed",
                  info.name().c_str());
    return false;
  }
  // Equal texts pass without a comparison; otherwise a result of 1 is treated as installed older
  // than required, as the message states, and every other result passes.
  if (strcmp(installed, required) != 0 && qel_proto_compare_versions(installed, required, 0, true) == 1) {
    qel_log_write("check_components", QEL_LOG_INFO, "QMS00149", 0, false,
                  "Component %s version '%s' installed < '%s' required", info.name().c_str(), installed, required);
    return false;
  }
  qel_log_write("check_components", QEL_LOG_TRACE, "QMS00150", 0, false,
                "Component %s version ok, '%s' installed >= '%s' required", info.name().c_str(), installed, required);
  return true;
}

static bool version_known(const component_proto::component_info& info) {
  // Only executables and packages with at least one version command can be checked;
  // check_components skips every other client, so it is never listed as missing.
  if (info.type() == component_proto::executable) return true;
  return info.type() == component_proto::package && info.version_command_size() > 0;
}

bool check_components(const master_proto::config_input& config, master_proto::config_error_details* details) {
  bool ok = true;
  // The loop does not stop at the first failure, so details collects every failing component, not
  // just the first.
  for (const master_proto::client_config& client : config.client()) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00145", 0, false, "Checking installed version for component %s",
                  client.name().c_str());
    if (!client.has_info() || !version_known(client.info())) continue;
    if (component_ok(client)) continue;
    ok = false;
    if (details) details->add_missing_components(client.info().name());
  }
  return ok;
}

// Example: 3 instances wanted and 1 running gives {2, 3}. Running counts table rows of any type
// with that name. A program whose count is 0 gets no entry here, so its rows fall into the pass
// below and are stopped.
static void find_diff(const master_proto::config_input& config, master_diff* diff) {
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00105", 0, false, "Trying to find difference between master configs");
  const std::vector<master_instance>& table = master_instances();
  for (const master_proto::client_config& client : config.client()) {
    if (client.instance_count() == 0) continue;
    int running = 0;
    for (const master_instance& r : table)
      if (client.name() == r.program_name) running++;
    int wanted = (int)client.instance_count();
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00106", 0, false, "prog name = %s", client.name().c_str());
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00107", 0, false, "count %d", wanted - running);
    (*diff)[client.name()] = {wanted - running, wanted};
  }
  std::map<std::string, int> others;
  for (const master_instance& r : table)
    if (r.type != MASTER_TYPE_UPDATER && !diff->count(r.program_name)) others[r.program_name]--;
  for (const auto& [name, count] : others) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00133", 0, false, "Add not presented program %s, count %d to diff",
                  name.c_str(), count);
    (*diff)[name] = {count, 0};
  }
}

// The first client row with this name and index, or null when there is none.
static master_instance* find_client(const std::string& name, uint32_t index) {
  for (master_instance& r : master_instances())
    if (r.type == MASTER_TYPE_CLIENT && r.index == index && name == r.program_name) return &r;
  return nullptr;
}

// Makes indices 0..wanted-1 of the program run; false when a start failed.
static bool start_missing(const std::string& name, int wanted, master_proto::config_error_details* details) {
  bool ok = true;
  // Wanted 0 starts nothing; the same name can go into details once for each index that fails.
  for (uint32_t i = 0; i < (uint32_t)wanted; i++) {
    master_instance* existing = find_client(name, i);
    bool started;
    if (existing) {
      if (existing->process.pid != 0) continue;
      started = start_instance(existing, MASTER_START_NORMAL);  // down after a failed restart
    } else {
      master_instance rec = {};
      qel_snprintf(rec.program_name, sizeof rec.program_name, "%s", name.c_str());
      // The row is appended only after a successful start, so a failed start leaves no record in
      // the table.
      started = create_process(&rec, i);
      if (started) master_instances().push_back(rec);
    }
    if (started) continue;
    ok = false;
    if (details) details->add_missing_components(name);
  }
  return ok;
}

// Adds the program's instances from index wanted on to those to stop.
static void note_surplus(const std::string& name, int wanted, std::vector<master_instance*>* surplus) {
  // The pointers collected here point into master_instances() and stay valid only while the table
  // does not grow.
  for (master_instance& r : master_instances()) {
    if (r.type != MASTER_TYPE_CLIENT || name != r.program_name || r.index < (uint32_t)wanted) continue;
    qel_log_write("master_commands_apply_config", QEL_LOG_TRACE, "QMS00110", 0, false, "Instance Id to stop: %s",
                  r.instance_id);
    surplus->push_back(&r);
  }
}

// False after reporting a configuration that asks for more instances than
// a host can run (a count near 2^32 would otherwise keep the service thread
// starting processes).
static bool counts_reasonable(const master_proto::config_input& config) {
  // The total is 64-bit so that large counts cannot wrap below the limit. Example: two clients
  // asking 2^31 each sum to 2^32, which 32 bits would wrap to 0.
  uint64_t total = 0;
  for (const master_proto::client_config& client : config.client()) total += client.instance_count();
  if (total <= MASTER_MAX_INSTANCES) return true;
  qel_health_report("master_commands_apply_config", QEL_HEALTH_ERROR, "QMS00600", 0, false,
                    "Refusing master config: %llu instances asked for, at most %d can run",
                    (unsigned long long)total, (int)MASTER_MAX_INSTANCES);
  return false;
}

bool master_commands_apply_config(const master_proto::config_input& config,
                                  master_proto::config_error_details* details) {
  bool ok = true;
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00108", 0, false, "Number of clients in master config: %d",
                config.client_size());
  // Both checks run before anything starts or stops; a refused count skips the component check, so
  // details stays empty in that case.
  if (!counts_reasonable(config) || !check_components(config, details)) return false;
  master_diff diff;
  find_diff(config, &diff);
  for (const auto& [name, entry] : diff) {
    // A refused name is neither started nor stopped: the surplus pass below skips the same names.
    if (!master_commands_is_plain_name(name.c_str())) {
      qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00602", 0, false, "Refusing program name '%s'",
                        name.c_str());
      ok = false;
      if (details) details->add_missing_components(name);
      continue;
    }
    if (!start_missing(name, entry.second, details)) ok = false;
  }
  // The surplus of every program stops together, after the starts (which
  // grow the table), so that the apply takes one stop wait in all.
  std::vector<master_instance*> surplus;
  for (const auto& [name, entry] : diff)
    if (master_commands_is_plain_name(name.c_str())) note_surplus(name, entry.second, &surplus);
  master_commands_stop_instances(surplus, true);
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00111", 0, false, "Trying to cleanup stopped instances");
  cleanup_stopped();
  return ok;
}

// Reads "master.conf" unless a configuration is loaded; an agent without
// a host identity drops it first.
static bool load_if_needed() {
  // Once loaded, the configuration is never read again until master_commands_unload_config clears
  // s_loaded.
  if (s_loaded) return true;
  bool idless = qel_cfg->mode == QEL_MODE_AGENT || qel_cfg->mode == QEL_MODE_REMOTE;
  // In agent or remote mode, without a host UUID the stored value is deleted before the read.
  if (idless && (!qel_cfg->host_uuid || !*qel_cfg->host_uuid)) master_commands_delete_stored_config();
  // Cleared so that a failed read leaves no fields from an earlier load; s_loaded then stays false
  // and the next call tries again.
  s_stored.Clear();
  if (qel_config_load_structured_entry(MASTER_CONFIG_ENTRY, &s_stored)) s_loaded = true;
  return s_loaded;
}

// The configuration counts as applied and stays in force even when it could
// not be stored; later readers must not reload the older stored value.
void master_commands_store_config(const master_proto::config_input& config) {
  // A failed write is only a warning: the memory copy below is still updated.
  if (!qel_config_store_structured_entry(config, MASTER_CONFIG_ENTRY))
    qel_health_report(__func__, QEL_HEALTH_WARNING, "QMS00118", 0, false, "Unable to store config %s",
                      MASTER_CONFIG_ENTRY);
  s_stored.CopyFrom(config);
  s_loaded = true;
}

void master_commands_load_stored_config() {
  if (!load_if_needed()) {
    qel_log_write(__func__, QEL_LOG_INFO, "QMS00112", 0, false, "Stored MASTER config is not available");
    return;
  }
  // On failure, the memory copy is cleared but s_loaded stays true, so later readers see an empty
  // configuration instead of reloading the deleted one.
  if (master_commands_apply_config(s_stored, nullptr)) return;
  qel_log_write(__func__, QEL_LOG_WARNING, "QMS00140", 0, false, "Stored MASTER config is no longer valid");
  s_stored.Clear();
  master_commands_delete_stored_config();
}

const char* master_commands_stored_config_version() {
  if (!load_if_needed() || !s_stored.has_config_version()) return nullptr;
  // The pointer points into s_stored and is valid only until the next store, clear or unload.
  return s_stored.config_version().c_str();
}

void master_commands_print_config() {
  if (!load_if_needed()) return;
  // Nothing is printed when no configuration can be loaded.
  printf("\n*** %s config ***\n\n", MASTER_CONFIG_ENTRY);
  printf("%s", s_stored.DebugString().c_str());
}

void master_commands_unload_config() {
  s_loaded = false;
  s_stored.Clear();
}

void master_commands_delete_stored_config() { qel_config_delete_entry(MASTER_CONFIG_ENTRY); }

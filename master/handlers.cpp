// The supervisor's requests and messages: parsing, the operations and the
// answers.
#include "master/handlers.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "component_proto.piqi.pb.h"
#include "libqel/buffer.h"
#include "libqel/component.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "master/commands.h"
#include "master/instances.h"
#include "master/reprovision.h"
#include "master/startup.h"
#include "master/update.h"
#include "master_proto.piqi.pb.h"
#include "platform/plat_crash.h"
#include "qel_proto.piqi.pb.h"

enum { EXECUTE_TIMEOUT_S = 400, UNKNOWN_NAME = 404 };

static master_proto::config_input config_input;
static master_proto::restart_client_input restart_client_input;
static master_proto::restart_clients_of_type_input restart_clients_of_type_input;
static master_proto::reprovision_input reprovision_input;
static master_proto::rollback_input rollback_input;
static master_proto::execute_input execute_input;
static master_proto::error_details error_details;
static master_proto::config_error_details config_error_details;

static bool parse(google::protobuf::Message* input, const uint8_t* payload, uint32_t size) {
  input->Clear();
  return input->ParseFromArray(payload, (int)size);
}

static int error_answer(const char* reason) {
  error_details.Clear();
  error_details.set_reason(reason);
  qel_proto_make_error_response(error_details);
  return 0;
}

static int ok_or(bool ok, const char* reason) {
  if (ok) qel_proto_make_ok_response();
  else error_answer(reason);
  return 0;
}

static std::string config_reason() {
  if (config_error_details.missing_components_size() == 0) return "Unable to apply config";
  std::string r = "Unable to apply config, the following components are not installed or have a problem: ";
  for (int i = 0; i < config_error_details.missing_components_size(); i++) {
    if (i) r += ", ";
    r += config_error_details.missing_components(i);
  }
  return r;
}

static int handle_config() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00000", 0, false, "Handle master config");
  config_error_details.Clear();
  if (master_commands_apply_config(config_input, &config_error_details)) {
    plat_crash_point("master_config.applied");
    master_commands_store_config(config_input);
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00001", 0, false, "Make ok response");
    qel_proto_make_ok_response();
    return 0;
  }
  std::string reason = config_reason();
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00002", 0, false, "%s", reason.c_str());
  config_error_details.set_reason(reason);
  qel_proto_make_error_response(config_error_details);
  return 0;
}

static int handle_restart() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00005", 0, false, "Handle restart request");
  const char* name = restart_client_input.name().c_str();
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00006", 0, false, "Trying to restart %s", name);
  return ok_or(master_commands_restart_instance(name), "Unable to restart instance");
}

static int handle_restart_clients_of_type() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00011", 0, false, "Handle restart client");
  const char* name = restart_clients_of_type_input.name().c_str();
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00012", 0, false,
                "Trying to restart all instances with program name %s", name);
  return ok_or(master_commands_restart_program(name), "Unable to restart specified client");
}

static int handle_restart_all() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00007", 0, false, "Handle restart_all request");
  if (master_commands_restart_all()) return ok_or(true, "");
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00008", 0, false, "Unable to restart all instances");
  return error_answer("Unable to restart all instances");
}

// The controller's key does not outlive the request in this copy.
static void wipe_reprovision_input() {
  std::string* key = reprovision_input.mutable_api_key();
  volatile char* p = key->data();
  for (size_t i = 0; i < key->size(); i++) p[i] = 0;
  reprovision_input.Clear();
}

static bool handle_reprovision() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00015", 0, false, "Handle reprovision request");
  bool ok = master_commands_reprovision(reprovision_input.api_key().c_str());
  wipe_reprovision_input();
  if (!ok) qel_log_write(__func__, QEL_LOG_ERROR, "QMS00016", 0, false, "Unable to do reprovisioning");
  return ok;
}

// A request always gets its own answer: the send buffer must not hold an
// older packet when the loop sends it.
static int handle_reprovision_request() {
  bool ok = handle_reprovision();
  if (ok) {
    qel_proto_make_ok_response();
    return 0;
  }
  master_proto::reprovision_error e;
  e.set_reason("Unable to do reprovisioning");
  qel_proto_make_error_response(e);
  return 0;
}

static int handle_start_updater() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS0013", 0, false, "Handle start_updater");
  if (master_commands_start_updater()) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00000", 0, false, "OK, Updater process started");
    qel_proto_make_ok_response();
    return 0;
  }
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QMS00014", 0, false, "Unable to start updater");
  return error_answer("Unable to start updater");
}

static int handle_update_rollback() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00019", 0, false, "Handle update rollback");
  if (master_commands_rollback_update(rollback_input.name().c_str())) return ok_or(true, "");
  std::string reason = qel_health_last_item_text();
  return error_answer(reason.c_str());
}

static int handle_execute_command() {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00020", 0, false, "Handle execute command");
  static component_proto::component_info* no_component = new component_proto::component_info();
  component_proto::component_command cmd;
  cmd.set_command_line(execute_input.command_line());
  if (execute_input.has_standard_input()) cmd.set_input(execute_input.standard_input());
  std::string shown = qel_proto_loggable_command(cmd.command_line());
  const char* line = shown.c_str();
  qel_log_write(__func__, QEL_LOG_WARNING, "QMS00021", 0, false, "Executing command line '%s'", line);
  qel_buffer out = {}, err = {};
  int32_t code = -1;
  const char* dir = execute_input.has_current_directory() ? execute_input.current_directory().c_str() : nullptr;
  qel_proto_run_command(dir, &code, cmd, *no_component, &out, &err, EXECUTE_TIMEOUT_S);
  qel_log_write(__func__, QEL_LOG_WARNING, "QMS00022", 0, false, "Command '%s' executed (%s, status = 0x%x)", line,
                code == -1 ? "failure" : "success", (unsigned)code);
  master_proto::execute_output result;
  result.set_exit_code(code);
  result.set_standard_output((const char*)out.data, out.length);
  result.set_standard_error((const char*)err.data, err.length);
  qel_buffer_free(&out);
  qel_buffer_free(&err);
  qel_proto_make_ok_response_ex(nullptr, &result);
  return 0;
}

void master_commands_master_update() {
  qel_log_write("master_commands_master_update", QEL_LOG_DEBUG, "QMS00162", 0, false, "Handle master update");
  master_commands_stop_all_instances();
  master_exit(55);
}

typedef int (*handler_fn)();
struct request_entry {
  const char* name;
  google::protobuf::Message* input;  // NULL: no input
  handler_fn handler;
};

static int master_update_handler() { master_commands_master_update(); }

static const request_entry REQUESTS[] = {
    {"master_config", &config_input, handle_config},
    {"restart", &restart_client_input, handle_restart},
    {"restart_all", nullptr, handle_restart_all},
    {"reprovision", &reprovision_input, handle_reprovision_request},
    {"start_updater", nullptr, handle_start_updater},
    {"restart_clients_of_type", &restart_clients_of_type_input, handle_restart_clients_of_type},
    {"master_update", nullptr, master_update_handler},
    {"rollback", &rollback_input, handle_update_rollback},
    {"execute", &execute_input, handle_execute_command},
};

int master_request_handler(const char* name, const uint8_t* payload, uint32_t size) {
  for (const request_entry& e : REQUESTS) {
    if (strcmp(name, e.name) != 0) continue;
    if (e.input && !parse(e.input, payload, size)) return qel_bad_request(name);
    return e.handler();
  }
  qel_proto_make_protocol_error_response(UNKNOWN_NAME, "unknown unix master request name");
  return 0;
}

int message_handler(const char* name, const uint8_t* payload, uint32_t size) {
  if (!strcmp(name, "reprovision")) {
    if (!parse(&reprovision_input, payload, size)) {
      qel_log_write("qel_bad_message", QEL_LOG_ERROR, "QEL00066", 0, false, "[PROTO] failed to parse message %s",
                    name);
      return 0;
    }
    handle_reprovision();
    return 0;
  }
  if (!strcmp(name, "deprovision")) {
    qel_log_write("handle_deprovision", QEL_LOG_TRACE, "QMS00018", 0, false, "Handle deprovision request");
    master_commands_deprovision();
    return 3;
  }
  qel_log_write(__func__, QEL_LOG_ERROR, "QMS00017", 0, false, "unknown master message name: %s", name);
  return 0;
}

// "update_agent" and the download of one agent executable to its
// ".updated" file.
#include "updater/agent_update.h"

#include <cstdlib>
#include <cstring>

#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "platform/plat_crash.h"
#include "platform/plat_file.h"
#include "updater/download.h"
#include "updater/handlers.h"
#include "updater/install.h"
#include "updater/startup.h"
#include "updater/updater_proto.piqi.pb.h"

enum { UPDATE_PATH_SIZE = 256 };

struct client_group {
  char name[16];
  char group[8];
};

// Sorted by program name (byte order) for the binary search.
static const client_group client_group_table[] = {
    {"fiskappliance", "fisk"},   {"fiskhost", "fisk"},       {"junt", "tarvo"},
    {"junt-remote", "tarvo"},    {"kelmoappliance", "kelmo"}, {"kelmohost", "kelmo"},
    {"master", "unified"},       {"master-remote", "unified"}, {"omba", "tarvo"},
    {"omba-remote", "tarvo"},    {"pryseappliance", "pryse"}, {"prysehost", "pryse"},
    {"updater", "unified"},      {"updater-remote", "unified"}, {"vadi", "tarvo"},
    {"vadi-remote", "tarvo"},
};

static int compare_name(const void* key, const void* row) {
  return strcmp((const char*) key, ((const client_group*) row)->name);
}

const char* updater_client_group(const char* name) {
  const void* hit = bsearch(name, client_group_table,
                            sizeof client_group_table / sizeof client_group_table[0],
                            sizeof client_group_table[0], compare_name);
  return hit ? ((const client_group*) hit)->group : nullptr;
}

// "<base>/qx-<name>.exe.updated"; false when it does not fit.
static bool updated_path(const char* name, char* out, size_t size) {
  char file[QEL_PATH_MAX];
  int n = qel_snprintf(file, sizeof file, "qx-%s.exe.updated", name);
  return n >= 0 && (size_t) n < sizeof file && qel_path_join_to(out, size, qel_config_base_dir(), file);
}

bool update_executable(const char* version, const char* path, const char* name, const char* host,
                       uint16_t port, bool https, const uint8_t* digest) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QUP00002", 0, false,
                "Trying to download client %s version %s from %s:%hu%s", name, version,
                host ? host : (qel_cfg->controller_host ? qel_cfg->controller_host : ""),
                host ? port : qel_cfg->controller_port, path);
  char dest[QEL_PATH_MAX];
  if (!updated_path(name, dest, sizeof dest)) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QUP00033", 0, false,
                  "Destination of client %s does not fit a path", name);
    return false;
  }
  // Without a digest the transport is what vouches for the file: HTTPS
  // with server verification (or, without a host, the controller's own
  // session settings), and never an empty file. With a digest the digest
  // does, over whatever scheme the source names.
  bool https_on = digest ? https : true;
  bool verify = digest == nullptr;
  qel_download_opts opts = {digest == nullptr, nullptr};
  if (!qel_http_download_ex(host, dest, path, port, https_on, verify, digest, &opts)) return false;
  plat_crash_point("update_agent.downloaded", name);
  // A program for the supervisor to run and to ask its version.
  plat_file_mark_program(dest);
  plat_crash_point("update_agent.marked", name);
  qel_log_write(__func__, QEL_LOG_TRACE, "QUP00001", 0, false,
                "Successfully updated client %s to version %s", name, version);
  if (strncmp(name, "master", 6) == 0) fix_master_restart_actions();
  return true;
}

static int refuse_name(const char* name) {
  qel_health_report("handle_update_agent", QEL_HEALTH_ERROR, "QUP00031", 0, false,
                    "Refusing program name '%s': not a plain file name", name);
  return updater_answer_error();
}

int handle_update_agent() {
  const updater_proto::update_agent_input& in = updater_update_input();
  const char* name = in.name().c_str();
  const char* version = in.version().c_str();
  // The name becomes file names and programs that are run: check it first.
  if (!updater_plain_name(name)) return refuse_name(name);
  const char* group = updater_client_group(name);
  if (is_component_present(component_proto::executable, name, version, nullptr, true)) {
    // The version may be a supervisor downloaded by an updater that was
    // killed before it set the recovery actions; setting them again
    // changes nothing.
    if (strncmp(name, "master", 6) == 0) fix_master_restart_actions();
    return updater_answer_ok();
  }
  if (!group) {
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QUP00003", 0, false,
                      "Unable to find client %s version %s URL", name, version);
    return updater_answer_error();
  }
  char path[UPDATE_PATH_SIZE];
  int n = qel_snprintf(path, sizeof path, "/updates/%s/Windows-i386/qx-%s.exe-%s", group, name, version);
  if (n < 0 || (size_t) n >= sizeof path ||
      !update_executable(version, path, name, nullptr, 0, true, nullptr)) {
    qel_health_report(__func__, QEL_HEALTH_ERROR, "QUP00000", 0, false, "Unable to download %s", path);
    return updater_answer_error();
  }
  return updater_answer_ok();
}

// The library configuration that the controller sends ("qel_config"): how it
// is applied, stored and loaded again at start-up; the stored entries it and
// the supervisor use; the logger and crash-dump set-up that follow from the
// level; host-type caching; the controller URL path; the family installed
// beside the executable; and the deployment document.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/lock.h"
#include "libqel/path.h"
#include "platform/plat_registry.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"

namespace {

qel_control_proto::config_input* g_lib_config;  // the one in force, or NULL
char* g_deployment_json;
bool g_dumps_applied;
bool g_dumps_enabled;

bool is_agent_or_remote(const qel_settings* s) {
  return s->mode == QEL_MODE_AGENT || s->mode == QEL_MODE_REMOTE;
}

// A new path of the file name beside the given path (in its directory).
char* path_beside(const char* path, const char* name) {
  char* dir = nullptr;
  qel_path_split(path ? path : "", &dir, nullptr);
  char* joined = dir && *dir ? qel_path_join(dir, name) : qel_xstrdup(name);
  qel_xfree(dir);
  return joined;
}

const char* log_mode_name(int32_t mode) {
  if (mode == QEL_LOG_MODE_SYSLOG) return "syslog";
  if (mode == QEL_LOG_MODE_EMBED) return "embed";
  return "stderr";
}

// Steps 1-3 of an update: level, mode and ring size. The level counts as
// changed only when this request changed it, so that a repeated
// configuration does not reopen the logger's outputs.
void apply_log_settings(const qel_config::config& c) {
  qel_settings* s = qel_cfg;
  qel_log_config* lc = &s->log_config;
  bool changed = false;
  int32_t level = c.log_level();
  if (level != lc->level && !qel_config_remote_gives_way(s->level_local, "log_config.level")) {
    lc->level = level;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00102", 0, false, "Setting log level %d", level);
    changed = true;
  }
  if (c.log_mode() != lc->mode) {
    lc->mode = c.log_mode();
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00103", 0, false, "Setting internal log mode to %s",
                  log_mode_name(lc->mode));
    if (lc->mode == QEL_LOG_MODE_SYSLOG) {
      char* host = qel_xstrdup(s->controller_host);
      qel_xfree(lc->syslog_host);
      lc->syslog_host = host;
      lc->syslog_port = 514;
    }
    changed = true;
  }
  // The ring size is a signed count in the logger; larger requests are capped.
  int32_t ring = c.log_buf_size() > (uint32_t) INT32_MAX ? INT32_MAX : (int32_t) c.log_buf_size();
  if (c.has_log_buf_size() && ring != lc->max_buffer_size) {
    lc->max_buffer_size = ring;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00104", 0, false,
                  "Setting embedded log buffer size to %llu", (unsigned long long) ring);
    qel_log_configure(lc);
  } else if (changed) {
    qel_log_configure(lc);
  }
}

// Steps 4 and 5: compression level and host type.
void apply_transfer_settings(const qel_config::config& c) {
  qel_settings* s = qel_cfg;
  int32_t level = c.compress_level();
  if (level != s->compression_level &&
      !qel_config_remote_gives_way(s->compression_level_local, "compression_level")) {
    s->compression_level = level;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00105", 0, false, "Setting compression level %d", level);
  }
  uint32_t type = c.has_host_type() ? (uint32_t) c.host_type() : 0;
  if (type != 0 && type != s->host_type &&
      !qel_config_remote_gives_way(s->host_type_local, "host_type")) {
    s->host_type = type;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00108", 0, false, "Setting host type to %s",
                  qel_config_host_type_name(type));
    if (qel_config_get_hooks()->force_metadata_refresh) qel_config_get_hooks()->force_metadata_refresh();
  }
}

void set_lib_config(const qel_control_proto::config_input& request) {
  if (!g_lib_config) g_lib_config = new qel_control_proto::config_input();
  g_lib_config->CopyFrom(request);
}

}  // namespace

void qel_config_update(const qel_control_proto::config_input& request, bool store) {
  const qel_config::config& c =
      request.has_config() ? request.config() : qel_config::config::default_instance();
  apply_log_settings(c);
  apply_transfer_settings(c);
  if (store) {
    char* name = qel_config_lib_entry_name();
    if (qel_config_store_structured_entry(request, name))
      set_lib_config(request);
    else
      qel_log_write(__func__, QEL_LOG_WARNING, "QEL00106", 0, false, "Failed to save QEL library config");
    qel_xfree(name);
  }
  update_crash_dump_mode();
}

const qel_control_proto::config_input* qel_config_lib_config() { return g_lib_config; }

char* qel_config_lib_entry_name() {
  const char* id = qel_cfg && qel_cfg->instance_id ? qel_cfg->instance_id : "";
  size_t size = strlen(id) + sizeof ".qel.conf";
  char* name = (char*) qel_xmalloc(size);
  qel_snprintf(name, size, "%s%s.conf", id, ".qel");
  return name;
}

// Start-up: the stored copy is applied while the host is registered; an
// unregistered agent drops it together with the stored transport settings.
void qel_config_load_lib_config() {
  const qel_settings* s = qel_cfg;
  char* name = qel_config_lib_entry_name();
  qel_control_proto::config_input stored;
  if (!qel_config_load_structured_entry(name, &stored)) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00101", 0, false, "Stored QEL library config is not available");
  } else if (is_agent_or_remote(s) && !s->host_uuid) {
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00109", 0, false,
                  "Agent is not registered, ignoring stored QEL config");
    qel_config_delete_entry(name);
    if (qel_config_get_hooks()->remove_transport_config) qel_config_get_hooks()->remove_transport_config();
  } else {
    qel_config_update(stored, false);
    set_lib_config(stored);
  }
  qel_xfree(name);
}

bool qel_config_store_binary_entry(const char* name, const void* bytes, int32_t size) {
  if (size < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00107", 0, false, "Invalid data size (%d)", size);
    return false;
  }
  static const uint8_t empty = 0;
  return qel_config_store_entry(name, PLAT_REG_BINARY, size ? bytes : &empty, (uint32_t) size);
}

bool qel_config_store_string_entry(const char* text, const char* name) {
  return text && qel_config_store_entry(name, PLAT_REG_SZ, text, (uint32_t) strlen(text) + 1);
}

bool qel_config_store_structured_entry(const google::protobuf::MessageLite& message, const char* name) {
  size_t size = message.ByteSizeLong();
  if (size > (size_t) INT32_MAX) return false;
  if (size == 0) return qel_config_store_binary_entry(name, nullptr, 0);
  uint8_t* bytes = (uint8_t*) qel_xmalloc(size);
  bool ok = message.SerializeToArray(bytes, (int) size) &&
            qel_config_store_binary_entry(name, bytes, (int32_t) size);
  qel_xfree(bytes);
  return ok;
}

bool qel_config_load_structured_entry(const char* name, google::protobuf::MessageLite* message) {
  const uint8_t* data = nullptr;
  int32_t size = qel_config_load_binary_entry(name, &data);
  if (size < 0) return false;
  if (message->ParseFromArray(data, size)) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00121", 0, false,
                "Failed to parse structured config entry %s", name);
  return false;
}

// ---- host type ----

uint32_t qel_config_get_host_type() {
  qel_settings* s = qel_cfg;
  if (s->host_type != 0) return s->host_type;
  qel_lock_process();
  uint32_t type = s->detected_host_type;
  qel_unlock_process();
  if (type != 0) return type;
  // Probing talks to the network: outside any lock. Without the probing
  // module nothing can be found, which is the detection's own fallback.
  qel_config_hooks const* hooks = qel_config_get_hooks();
  type = hooks->detect_host_type ? hooks->detect_host_type() : (uint32_t) QEL_HOST_TYPE_STANDALONE;
  if (type != 0) {
    qel_lock_process();
    s->detected_host_type = type;
    qel_unlock_process();
  }
  return type;
}

void qel_config_reset_detected_host_type() {
  qel_lock_process();
  if (qel_cfg) qel_cfg->detected_host_type = 0;
  qel_unlock_process();
}

// ---- paths ----

const char* qel_config_base_dir() {
  const qel_settings* s = qel_cfg;
  return s && s->base_dirs[0] ? s->base_dirs[0] : "";
}

char* qel_config_url_path(const char* service, const char* segment1, const char* segment2) {
  const qel_settings* s = qel_cfg;
  service = service ? service : "";
  segment1 = segment1 ? segment1 : "";
  segment2 = segment2 ? segment2 : "";
  if (!*service) return qel_xstrdup("");
  const char* fmt = "/%s/%s/%s/%s%s%s%s%s";
  const char* product = s->product ? s->product : "";
  const char* mode = qel_config_mode_name(s->mode);
  const char* id = s->instance_id ? s->instance_id : "";
  const char* sep1 = *segment1 ? "/" : "";
  const char* sep2 = *segment2 ? "/" : "";
  int length = snprintf(nullptr, 0, fmt, service, product, mode, id, sep1, segment1, sep2, segment2);
  char* path = (char*) qel_xmalloc((size_t) length + 1);
  snprintf(path, (size_t) length + 1, fmt, service, product, mode, id, sep1, segment1, sep2, segment2);
  return path;
}

const char* qel_config_find_installed_family(const char* path, const char* mode_word) {
  const char* found = nullptr;
  for (const char* family : qel_config_families) {
    char name[QEL_PATH_MAX];
    qel_snprintf(name, sizeof name, "qx-%s-%s.exe", family, mode_word ? mode_word : "");
    char* candidate = path_beside(path, name);
    std::error_code ec;
    // Longer paths cannot name a file on the target system.
    bool exists = strlen(candidate) < QEL_PATH_MAX && std::filesystem::is_regular_file(candidate, ec);
    qel_xfree(candidate);
    if (exists) {
      found = family;
      break;
    }
  }
  return found;
}

// ---- logger and crash dumps ----

void init_log_config(const char* exe_path) {
  qel_settings* s = qel_cfg;
  qel_log_config* lc = &s->log_config;
  bool quiet = s->slave_mode || s->daemon_mode;
  lc->use_stderr = !quiet;
  if (!qel_config_remote_gives_way(s->level_local, "log_config.level"))
    lc->level = quiet ? QEL_LOG_DEBUG : QEL_LOG_INFO;
  lc->mode = QEL_LOG_MODE_EMBED;
  lc->max_buffer_size = 65536;
  if (s->instance_id && *s->instance_id) {
    std::string name = std::string(s->instance_id) + ".log";
    qel_xfree(lc->log_file_path);
    lc->log_file_path = path_beside(exe_path, name.c_str());
  }
  qel_log_configure(lc);
}

// Debug level turns on local crash dumps of the agent's executables; the
// switch is machine-wide, so it runs under both locks. Until the level is
// authoritative (a configuration in force, or "-l") dumps are left alone.
// Without the crash-dump module installed nothing is switched.
void update_crash_dump_mode() {
  const qel_settings* s = qel_cfg;
  void (*set_dumps)(bool) = qel_config_get_hooks()->set_crash_dumps;
  if (!s->is_master || !set_dumps) return;
  bool want = s->log_config.level == QEL_LOG_DEBUG;
  if (g_dumps_applied && g_dumps_enabled == want) return;
  if (!g_lib_config && !s->level_local) return;
  qel_lock_process_and_global();
  if (want) {
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00124", 0, false, "Enabling crash dump capture");
  } else {
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00125", 0, false, "Disabling crash dump capture");
  }
  set_dumps(want);
  g_dumps_enabled = want;
  g_dumps_applied = true;
  qel_unlock_process_and_global();
}

// ---- deployment document ----

void load_deployment_json() {
  char* path = qel_path_join(qel_config_base_dir(), "deployment.json");
  qel_buffer doc = {};
  int err = qel_buffer_append_file(path, &doc);
  if (err != 0) {
    qel_log_write(__func__, err == ENOENT ? QEL_LOG_TRACE : QEL_LOG_ERROR, "QEL00088", err, false,
                  "Failed to read data from config file %s", path);
  } else {
    qel_buffer_append(&doc, 1, "");
    qel_xfree(g_deployment_json);
    g_deployment_json = (char*) doc.data;
    doc = {};
  }
  qel_buffer_free(&doc);
  qel_xfree(path);
}

const char* qel_config_deployment_json() { return g_deployment_json; }

void qel_config_reset_state() {
  delete g_lib_config;
  g_lib_config = nullptr;
  qel_xfree(g_deployment_json);
  g_deployment_json = nullptr;
  g_dumps_applied = false;
  g_dumps_enabled = false;
}

// Library settings: the settings record, its name tables, the hooks and the
// kept program context, and the precedence of stored and command-line values
// at start-up (the library configuration itself is in config_lib.cpp).
#include "libqel/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/config_store.h"

// The loaders and the store step below dereference it without a check, so it must be set before
// they run.
qel_settings* qel_cfg = nullptr;

namespace {

// Copied by value, so the caller's hooks record need not outlive the call.
qel_config_hooks g_hooks;

// description and version are copies owned here; the callbacks are kept as given.
struct context_copy {
  char* description;
  char* version;
  qel_print_config_cb print_config;
  qel_config_version_cb config_version;
} g_context;

// NULL for an absent or empty stored text.
const char* nonempty(const char* text) { return text && *text ? text : nullptr; }

void replace_string(char** field, const char* value) {
  // The copy is made before the old text is freed, so value may be *field itself.
  char* copy = value ? qel_xstrdup(value) : nullptr;
  qel_xfree(*field);
  *field = copy;
}

// A stored port ("%hu"), kept in 16 bits as strtoul reads it; 0 when absent.
// A stored port that is present and not empty is the port, even when it
// reads as 0 (the protocol default); *found says whether one was stored.
uint16_t stored_port(const char* name, bool* found = nullptr) {
  const char* text = nonempty(qel_config_load_string_entry(name));
  if (found) *found = text != nullptr;
  // The cast keeps only the low 16 bits, so a stored "70000" becomes 4464; text that is not a
  // number reads as 0.
  return text ? (uint16_t) strtoul(text, nullptr, 10) : 0;
}

}  // namespace

// Set by the build (QX_CONTROLLER_HOST) for this file alone.
#ifndef QX_DEFAULT_CONTROLLER_HOST
#define QX_DEFAULT_CONTROLLER_HOST "controller.qx.invalid"
#endif
const char* qel_config_default_controller_host() { return QX_DEFAULT_CONTROLLER_HOST; }

void qel_config_set_hooks(const qel_config_hooks* hooks) { g_hooks = *hooks; }

const qel_config_hooks* qel_config_get_hooks() { return &g_hooks; }

void qel_config_keep_context(const char* description, const char* version,
                             qel_print_config_cb print_config, qel_config_version_cb config_version) {
  // NULL is kept as "", and the getters below also answer "" before anything has been kept.
  replace_string(&g_context.description, description ? description : "");
  replace_string(&g_context.version, version ? version : "");
  g_context.print_config = print_config;
  g_context.config_version = config_version;
}

const char* qel_config_description() { return g_context.description ? g_context.description : ""; }
const char* qel_config_program_version() { return g_context.version ? g_context.version : ""; }
qel_config_version_cb qel_config_version_callback() { return g_context.config_version; }
qel_print_config_cb qel_config_print_callback() { return g_context.print_config; }

// ---- name tables ----

const char* qel_config_mode_name(uint32_t mode) {
  switch (mode) {
    case QEL_MODE_AGENT: return "agent";
    case QEL_MODE_LOCAL: return "local";
    case QEL_MODE_REMOTE: return "remote";
    default: return "unknown";
  }
}

const char* qel_config_host_type_name(uint32_t host_type) {
  switch (host_type) {
    case QEL_HOST_TYPE_STANDALONE: return "standalone";
    case QEL_HOST_TYPE_AMAZON_EC2: return "amazon_ec2";
    case QEL_HOST_TYPE_CLOUDSTACK: return "cloudstack";
    case QEL_HOST_TYPE_MS_AZURE: return "ms_azure";
    case QEL_HOST_TYPE_AMAZON_ECS: return "amazon_ecs";
    default: return "unknown";
  }
}

bool qel_config_host_type_from_name(const char* text, uint32_t* out_type) {
  // UNKNOWN is in the table, so "unknown" parses successfully; the host type loader skips it.
  static const uint32_t types[] = {QEL_HOST_TYPE_UNKNOWN,   QEL_HOST_TYPE_STANDALONE,
                                   QEL_HOST_TYPE_AMAZON_EC2, QEL_HOST_TYPE_CLOUDSTACK,
                                   QEL_HOST_TYPE_MS_AZURE,  QEL_HOST_TYPE_AMAZON_ECS};
  if (!text) return false;
  for (uint32_t t : types) {
    if (strcmp(text, qel_config_host_type_name(t)) == 0) {
      *out_type = t;
      return true;
    }
  }
  return false;
}

const char* qel_config_log_level_name(int32_t level) {
  static const char* const names[] = {"critical", "error", "warning", "info", "trace", "debug"};
  // Levels 1 to 6 map in order, so 3 gives "warning"; any other level gives "unknown".
  return level >= 1 && level <= 6 ? names[level - 1] : "unknown";
}

// The instance type sent in provisioning: an explicit one, else what the
// mode and the held identities say.
const char* qel_config_inst_type_name() {
  const qel_settings* s = qel_cfg;
  // An explicit type wins, and any non-zero type other than appliance or role reads as host.
  // Without one, anything but an agent is an appliance, and an agent is a role only when it holds
  // both a host and a role instance identity.
  uint32_t t = s ? s->reg_inst_type : 0;
  if (t == QEL_INST_TYPE_APPLIANCE) return "appliance";
  if (t == QEL_INST_TYPE_ROLE) return "role";
  if (t != 0) return "host";
  if (!s || s->mode != QEL_MODE_AGENT) return "appliance";
  if (!s->host_uuid) return "host";
  return s->role_instance_uuid ? "role" : "host";
}

// ---- precedence ----

bool qel_config_stored_gives_way(uint8_t local_flag, const char* what) {
  // True means the command line already set the value, so the stored value is skipped; the skip is
  // logged at trace level.
  if (!local_flag) return false;
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00102", 0, false,
                "Ignoring stored %s due to command line override", what);
  return true;
}

bool qel_config_remote_gives_way(uint8_t local_flag, const char* what) {
  if (!local_flag) return false;
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00100", 0, false,
                "Ignoring stored/remotely requested %s due to local override", what);
  return true;
}

void qel_config_load_stored_log_mbytes() {
  qel_settings* s = qel_cfg;
  const char* text = qel_config_load_string_entry("debug_log");
  if (!text) return;
  unsigned long mbytes = strtoul(text, nullptr, 10);
  // Absent, zero or non-numeric text changes nothing and leaves the log configuration untouched.
  if (mbytes == 0) return;
  if (!qel_config_stored_gives_way(s->log_file_mbytes_local, "log_config.log_file_mbytes")) {
    s->log_config.log_file_mbytes = (uint32_t) mbytes;
    // Once a value is taken, the flag is set, so both give-way checks return true for this setting
    // afterwards.
    s->log_file_mbytes_local = 1;
  }
  qel_log_configure(&s->log_config);
}

// Controller host: "-H", else the remembered home controller, else the
// stored controller host, else the default. The port is chosen on its own.
void qel_config_load_controller_endpoints() {
  qel_settings* s = qel_cfg;
  // An empty "-H" host is resolved here and sets both the primary and the current controller host.
  // default_controller records whether the result equals the built-in default.
  if (!nonempty(s->primary_controller_host)) {
    const char* host = nonempty(qel_config_load_string_entry("home_controller_host"));
    if (!host) host = nonempty(qel_config_load_string_entry("controller_host"));
    if (!host) host = qel_config_default_controller_host();
    replace_string(&s->primary_controller_host, host);
    replace_string(&s->controller_host, host);
    s->default_controller = strcmp(host, qel_config_default_controller_host()) == 0;
  }
  if (s->primary_controller_port == 0) {
    bool home = false;
    // A stored home port wins even when it reads 0. controller_port is used only without one, and
    // with neither the port stays 0.
    uint16_t port = stored_port("home_controller_port", &home);
    if (!home) port = stored_port("controller_port");
    s->primary_controller_port = port;
    s->controller_port = port;
  }
  // Backup values are taken only when stored; otherwise they stay NULL and 0.
  if (!s->backup_controller_host) {
    const char* host = nonempty(qel_config_load_string_entry("backup_controller_host"));
    if (host) replace_string(&s->backup_controller_host, host);
  }
  if (s->backup_controller_port == 0) s->backup_controller_port = stored_port("backup_controller_port");
}

// Takes ownership of parsed: it is freed when the command line already set a proxy, and otherwise
// replaces the old proxy.
void qel_config_take_stored_proxy(char* parsed) {
  qel_settings* s = qel_cfg;
  if (qel_config_stored_gives_way(s->proxy_local, "proxy_url")) {
    qel_xfree(parsed);
    return;
  }
  qel_xfree(s->proxy);
  s->proxy = parsed;
  s->proxy_local = 1;
}

void qel_config_load_stored_direct_transport() {
  qel_settings* s = qel_cfg;
  const char* text = nonempty(qel_config_load_string_entry("use_direct_transport"));
  if (!text) return;
  if (qel_config_stored_gives_way(s->use_direct_transport_local, "use_direct_transport")) return;
  // Any non-zero number enables it; text that is not a number reads as 0 and disables it.
  s->use_direct_transport = strtoul(text, nullptr, 10) != 0;
  s->use_direct_transport_local = 1;
}

void qel_config_load_stored_host_type() {
  qel_settings* s = qel_cfg;
  uint32_t type = 0;
  if (!qel_config_host_type_from_name(qel_config_load_string_entry("host_type"), &type)) return;
  // Unrecognised names and "unknown" leave the host type as it was.
  if (type == QEL_HOST_TYPE_UNKNOWN) return;
  if (qel_config_stored_gives_way(s->host_type_local, "host_type")) return;
  s->host_type = type;
  s->host_type_local = 1;
}

// "configure" steps for the endpoints: the host and port in force replace
// any remembered home controller.
bool qel_config_store_controller_endpoints() {
  const qel_settings* s = qel_cfg;
  bool ok = true;
  // Eight bytes hold the five digits of 65535 and the terminator.
  char port[8];
  if (nonempty(s->primary_controller_host)) {
    // The home entries are deleted because the loader prefers them over controller_host and
    // controller_port, so they would hide what is stored here.
    ok &= qel_config_store_string_entry(s->primary_controller_host, "controller_host");
    qel_config_delete_entry("home_controller_port");
    qel_config_delete_entry("home_controller_host");
  }
  if (s->primary_controller_port != 0) {
    qel_snprintf(port, sizeof port, "%hu", s->primary_controller_port);
    ok &= qel_config_store_string_entry(port, "controller_port");
    qel_config_delete_entry("home_controller_port");
    qel_config_delete_entry("home_controller_host");
  }
  // ok collects only the store results; the deletions do not affect it.
  if (nonempty(s->backup_controller_host))
    ok &= qel_config_store_string_entry(s->backup_controller_host, "backup_controller_host");
  if (s->backup_controller_port != 0) {
    qel_snprintf(port, sizeof port, "%hu", s->backup_controller_port);
    ok &= qel_config_store_string_entry(port, "backup_controller_port");
  }
  return ok;
}

// Whether a component's required version is installed: a package asks its
// version commands, an executable is asked for its version; strict means
// only the identical version text counts.
#include <cstring>

#include "libqel/buffer.h"
#include "libqel/component.h"
#include "libqel/log.h"
#include "updater/install.h"

int qel_proto_version_cmp(const char* installed, const char* required) {
  if (strcmp(installed, required) == 0) return 2;
  return qel_proto_compare_versions(installed, required, 0, true);
}

// The first version command that succeeds with some output; its output, as
// a NUL-terminated text, is in out. False when the last one run failed.
static bool package_version(const component_proto::component_info& info, qel_buffer* out) {
  int result = QEL_COMMAND_FAILURE;
  for (const component_proto::component_command& cmd : info.version_command()) {
    out->length = 0;
    int32_t code = -1;
    result = qel_proto_run_command(nullptr, &code, cmd, info, out, nullptr, 0);
    if (result == QEL_COMMAND_SUCCESS) qel_buffer_append(out, 1, "");
    qel_log_write("is_component_present", QEL_LOG_TRACE, "QUP00005", 0, false,
                  "Command '%s' exit status: %d", qel_proto_loggable_command(cmd.command_line()).c_str(), code);
    if (result == QEL_COMMAND_SUCCESS && out->data[0]) break;
  }
  return !info.version_command().empty() && result == QEL_COMMAND_SUCCESS;
}

static bool undeterminable(const char* name) {
  qel_log_write("is_component_present", QEL_LOG_WARNING, "QUP00006", 0, false,
                "Unable to determine version for component %s", name);
  return false;
}

// Compares the installed text with the required one by the strict rule.
static bool version_counts(const char* name, const char* installed, const char* required, bool strict) {
  const char* fn = "is_component_present";
  if (!*installed) {
    qel_log_write(fn, QEL_LOG_TRACE, "QUP00007", 0, false, "Component %s is not installed", name);
    return false;
  }
  int cmp = qel_proto_version_cmp(installed, required);
  if (strict && cmp != 2) {
    qel_log_write(fn, QEL_LOG_TRACE, "QUP00008", 0, false,
                  "Component %s version '%s' installed != '%s' required", name, installed, required);
    return false;
  }
  if (!strict && cmp == 1) {
    qel_log_write(fn, QEL_LOG_TRACE, "QUP00028", 0, false,
                  "Component %s version '%s' installed < '%s' required", name, installed, required);
    return false;
  }
  qel_log_write(fn, QEL_LOG_TRACE, "QUP00009", 0, false,
                "Component %s version '%s' is already installed ('%s')", name, required, installed);
  return true;
}

bool is_component_present(component_proto::component_type type, const char* name,
                          const char* required, const component_proto::component_info* info,
                          bool strict) {
  if (type == component_proto::package) {
    qel_buffer out = {};
    bool known = info && package_version(*info, &out);
    bool present = known && version_counts(name, (const char*) out.data, required, strict);
    qel_buffer_free(&out);
    return known ? present : undeterminable(name);
  }
  char version[QEL_EXE_VERSION_SIZE];
  if (!qel_proto_get_exe_version(name, version)) return undeterminable(name);
  return version_counts(name, version, required, strict);
}

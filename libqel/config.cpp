// Library settings: the settings record, its name tables and defaults, and
// the library configuration the controller sends.
#include "libqel/config.h"

#include <cstring>

qel_settings* qel_cfg = nullptr;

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

// The instance type sent in provisioning: an explicit one, else what the
// mode and the held identities say.
const char* qel_config_inst_type_name() {
  const qel_settings* s = qel_cfg;
  uint32_t t = s ? s->reg_inst_type : 0;
  if (t == QEL_INST_TYPE_APPLIANCE) return "appliance";
  if (t == QEL_INST_TYPE_ROLE) return "role";
  if (t != 0) return "host";
  if (!s || s->mode != QEL_MODE_AGENT) return "appliance";
  if (!s->host_uuid) return "host";
  return s->role_instance_uuid ? "role" : "host";
}

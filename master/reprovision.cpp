// The primary-supervisor check among the product families on the host, and
// the identity reset, re-provisioning and de-provisioning.
#include "master/reprovision.h"


#include <cstring>

#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/identity.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/provision.h"
#include "master/commands.h"
#include "master/instances.h"
#include "platform/plat_crt.h"

size_t master_commands_family_index(const char* key_path) {
  size_t n = strlen(key_path);
  for (size_t i = 0; i < QEL_CONFIG_FAMILY_COUNT; i++) {
    char suffix[16];
    qel_snprintf(suffix, sizeof suffix, "\\%s-%s", qel_config_families[i],
                 qel_config_mode_name(qel_cfg->mode));
    size_t m = strlen(suffix);
    if (strcmp(key_path + (n > m ? n - m : 0), suffix) == 0) return i;
  }
  return QEL_CONFIG_FAMILY_COUNT;
}

static size_t family_position(const char* family) {
  for (size_t i = 0; i < QEL_CONFIG_FAMILY_COUNT; i++)
    if (strcmp(qel_config_families[i], family) == 0) return i;
  return QEL_CONFIG_FAMILY_COUNT;
}

// A "role_instance_uuid" of a higher family that is not ours; its text
// compared as text, whatever NULs the stored value carries.
static bool higher_family_active(const char* key, size_t own) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (qel_config_read_key_value(key, "role_instance_uuid", PLAT_REG_SZ, &data, &size) != 0) return false;
  const char* value = (const char*)data;
  if (strcmp(value, qel_cfg->role_instance_uuid) == 0) return false;
  size_t family = master_commands_family_index(key);
  if (family >= own) return false;
  qel_log_write("master_commands_is_primary", QEL_LOG_INFO, "QMS00174", 0, false,
                "Current master is not primary (role instance '%s' of product '%s' is active on the host)",
                value, qel_config_families[family]);
  return true;
}

bool master_commands_is_primary(const char* module_path) {
  const char* fn = __func__;
  if (qel_cfg->mode != QEL_MODE_AGENT || !qel_cfg->role_instance_uuid || !*qel_cfg->role_instance_uuid) {
    qel_log_write(fn, QEL_LOG_DEBUG, "QMS00175", 0, false, "Current master is primary (not a role)");
    return true;
  }
  const char* family = qel_config_find_installed_family(module_path, "agent");
  if (!family) {
    qel_log_write(fn, QEL_LOG_DEBUG, "QMS00176", 0, false,
                  "Current master is primary (installed as universal: '%s')", module_path);
    return true;
  }
  qel_log_write(fn, QEL_LOG_DEBUG, "QMS00178", 0, false, "Current master was installed by '%s' installer", family);
  size_t own = family_position(family);
  for (const char* key : qel_cfg->base_reg_paths)
    if (key && higher_family_active(key, own)) return false;
  qel_log_write(fn, QEL_LOG_DEBUG, "QMS00177", 0, false,
                "Current master is primary (no higher priority instances found)");
  return true;
}

// The check runs under both locks; the instances are stopped outside them,
// so that a child that needs the machine lock to end is not kept waiting.
void master_commands_check_reset_id() {
  qel_lock_process_and_global();
  bool changed = qel_config_connect_id_changed();
  qel_unlock_process_and_global();
  if (!changed) return;
  qel_log_write(__func__, QEL_LOG_INFO, "QMS00178", 0, false, "Host connection identity has changed; resetting the master");
  master_commands_disable();
  qel_lock_process_and_global();
  master_commands_delete_stored_config();
  qel_config_unregister();
  qel_unlock_process_and_global();
}

bool master_commands_reprovision(const char* api_key) {
  qel_config_set_api_key(api_key);
  master_commands_disable();
  qel_lock_process_and_global();
  master_commands_delete_stored_config();
  bool ok = qel_config_reprovision_host();
  qel_unlock_process_and_global();
  qel_config_set_api_key(nullptr);
  return ok;
}

bool master_commands_deprovision() {
  master_commands_disable();
  qel_lock_process_and_global();
  master_commands_delete_stored_config();
  if (qel_cfg->mode == QEL_MODE_AGENT) qel_config_delete_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID");
  if (qel_cfg->host_key_path) plat_crt_unlink(qel_cfg->host_key_path);
  if (qel_cfg->host_cert_path) plat_crt_unlink(qel_cfg->host_cert_path);
  qel_config_clear_api_key();
  qel_unlock_process_and_global();
  return true;
}

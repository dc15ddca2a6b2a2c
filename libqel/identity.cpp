// Host identity and registration state. The certificate files and the
// registry values are shared by every process built on the library, so
// loading, storing and comparing the registration hold the process and
// machine locks together.
#include "libqel/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/credentials.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "platform/plat_answer.h"
#include "platform/plat_registry.h"

namespace {

// SHA-1 of the empty input.
const uint8_t k_empty_hash[QEL_ID_HASH_SIZE] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                                0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                                0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

bool uses_identity(const qel_settings* s) {
  return s->use_https && (s->mode == QEL_MODE_AGENT || s->mode == QEL_MODE_REMOTE);
}

bool file_exists(const char* path) {
  std::error_code ec;
  return path && *path && std::filesystem::exists(path, ec);
}

// "%s_api_key" with the mode name.
void api_key_value_name(char* out, size_t size) {
  qel_snprintf(out, size, "%s_api_key", qel_config_mode_name(qel_cfg->mode));
}

void wipe_string(char** text) {
  if (!*text) return;
  OPENSSL_cleanse(*text, strlen(*text));
  qel_xfree(*text);
  *text = nullptr;
}

// Holds and stores a non-empty identity, or drops it and deletes it from
// every key.
bool replace_id(char** field, const char* id, const char* name) {
  qel_xfree(*field);
  *field = nullptr;
  if (!id || !*id) return qel_config_delete_entry(name);
  *field = qel_xstrdup(id);
  return qel_config_store_string_entry(id, name);
}

// A stored identity, copied out of the shared read buffer; NULL when absent
// or empty.
char* load_id(const char* name) {
  const char* text = qel_config_load_string_entry(name);
  return text && *text ? qel_xstrdup(text) : nullptr;
}

// The stored hash (at most its first 20 bytes) over the held one.
void load_stored_hash(qel_settings* s) {
  const uint8_t* data = nullptr;
  int32_t size = qel_config_load_binary_entry("reg_id_hash", &data);
  if (size > 0) memcpy(s->reg_id_hash, data, size < QEL_ID_HASH_SIZE ? (size_t) size : (size_t) QEL_ID_HASH_SIZE);
}

}  // namespace

void qel_config_empty_id_hash(uint8_t out[QEL_ID_HASH_SIZE]) { memcpy(out, k_empty_hash, QEL_ID_HASH_SIZE); }

// ---- API key ----

void qel_config_set_api_key(const char* key) {
  qel_settings* s = qel_cfg;
  if (s->api_key_local) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00126", 0, false, "API key is overridden from the command line");
    return;
  }
  bool set = key && *key;
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00089", 0, false, "%s API key", set ? "Setting" : "Clearing");
  wipe_string(&s->api_key);
  if (set) s->api_key = qel_xstrdup(key);
}

void qel_config_load_api_key() {
  char name[64];
  api_key_value_name(name, sizeof name);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (qel_config_read_key_value(qel_cfg->shared_reg_path, name, PLAT_REG_SZ, &data, &size) != 0) {
    qel_config_set_api_key(nullptr);
    return;
  }
  qel_config_set_api_key((const char*) data);
  // No copy of the key stays in the shared read buffer.
  OPENSSL_cleanse(const_cast<uint8_t*>(data), size);
}

void qel_config_clear_api_key() {
  char name[64];
  api_key_value_name(name, sizeof name);
  qel_config_delete_key_value(qel_cfg->shared_reg_path, name);
  qel_config_set_api_key(nullptr);
}

// ---- connection identity ----

// The hash of the host certificate in out, or the empty input's where no
// identity is used. PLAT_SEEN when out holds it; PLAT_GONE or PLAT_REFUSED
// when the certificate is missing or refuses reading (out then holds the
// empty input's hash); PLAT_NOT_KNOWN_NOW when the read or the digest
// failed for lack of resources, and out says nothing of the identity.
static plat_answer id_hash(uint8_t out[QEL_ID_HASH_SIZE]) {
  const qel_settings* s = qel_cfg;
  memcpy(out, k_empty_hash, QEL_ID_HASH_SIZE);
  if (!uses_identity(s)) return PLAT_SEEN;
  qel_buffer cert = {};
  int err = qel_buffer_append_file(s->host_cert_path, &cert);
  if (err != 0) {
    qel_log_write("compute_id_hash", err == ENOENT ? QEL_LOG_TRACE : QEL_LOG_ERROR, "QEL00122", err, false,
                  "Could not open \"%s\"", s->host_cert_path ? s->host_cert_path : "");
    return plat_errno_answer(err);
  }
  unsigned int length = 0;
  bool ok = EVP_Digest(cert.data, cert.length, out, &length, EVP_sha1(), nullptr) == 1 &&
            length == QEL_ID_HASH_SIZE;
  if (!ok) memcpy(out, k_empty_hash, QEL_ID_HASH_SIZE);
  qel_buffer_free(&cert);
  return ok ? PLAT_SEEN : PLAT_NOT_KNOWN_NOW;
}

bool compute_id_hash(uint8_t out[QEL_ID_HASH_SIZE]) { return id_hash(out) == PLAT_SEEN; }

// Whether the certificate's hash differs from the held one. A hash not
// known now says nothing of the identity: it counts as unchanged, and the
// next look decides.
static bool id_differs(const uint8_t held[QEL_ID_HASH_SIZE]) {
  uint8_t now[QEL_ID_HASH_SIZE];
  return id_hash(now) != PLAT_NOT_KNOWN_NOW && memcmp(now, held, QEL_ID_HASH_SIZE) != 0;
}

bool qel_config_connect_id_changed() {
  const qel_settings* s = qel_cfg;
  if (!uses_identity(s) || !s->host_uuid) return false;
  qel_lock_process_and_global();
  bool changed = id_differs(s->reg_id_hash);
  qel_unlock_process_and_global();
  return changed;
}

// ---- registration ----

void load_host_ids() {
  qel_settings* s = qel_cfg;
  qel_lock_process_and_global();
  qel_config_load_api_key();
  if (uses_identity(s)) qel_credentials_check();
  if (uses_identity(s) && !qel_config_holds_cert_pair()) {
    qel_config_unregister();  // a host that is not provisioned keeps no registration
    qel_unlock_process_and_global();
    return;
  }
  qel_xfree(s->host_uuid);
  s->host_uuid = load_id("host_uuid");
  qel_xfree(s->role_instance_uuid);
  s->role_instance_uuid = load_id("role_instance_uuid");
  if (s->use_https) {
    qel_config_empty_id_hash(s->reg_id_hash);
    load_stored_hash(s);
    if (id_differs(s->reg_id_hash)) {
      if (s->host_uuid)
        qel_log_write(__func__, QEL_LOG_INFO, "QEL00116", 0, false,
                      "Connection id does not match registration id, unregistering host");
      qel_config_unregister();
    }
  }
  qel_unlock_process_and_global();
}

// A registration whose hash could not be stored would be dropped at the
// next start while the controller takes it as made, so that write counts
// like the others.
bool qel_config_set_host_ids(const char* host_uuid, const char* role_instance_uuid) {
  qel_settings* s = qel_cfg;
  qel_lock_process_and_global();
  uint8_t hash[QEL_ID_HASH_SIZE];
  bool ok = replace_id(&s->host_uuid, host_uuid, "host_uuid") &&
            replace_id(&s->role_instance_uuid, role_instance_uuid, "role_instance_uuid") &&
            compute_id_hash(hash);
  if (ok) {
    memcpy(s->reg_id_hash, hash, QEL_ID_HASH_SIZE);
    ok = qel_config_store_binary_entry("reg_id_hash", hash, QEL_ID_HASH_SIZE);
  }
  if (!ok) qel_config_unregister();
  qel_unlock_process_and_global();
  return ok;
}

void qel_config_unregister() {
  qel_settings* s = qel_cfg;
  const qel_config_hooks* hooks = qel_config_get_hooks();
  qel_log_write(__func__, QEL_LOG_INFO, "QEL00083", 0, false, "clean up registration artefacts");
  qel_config_delete_entry("reg_id_hash");
  qel_config_empty_id_hash(s->reg_id_hash);
  qel_config_delete_entry("role_instance_uuid");
  qel_xfree(s->role_instance_uuid);
  s->role_instance_uuid = nullptr;
  qel_config_delete_entry("host_uuid");
  qel_xfree(s->host_uuid);
  s->host_uuid = nullptr;
  if (hooks->reset_controller_socket) hooks->reset_controller_socket();
  if (hooks->remove_transport_config) hooks->remove_transport_config();
  if (hooks->force_metadata_refresh) hooks->force_metadata_refresh();
}

bool qel_config_is_registered() {
  const qel_settings* s = qel_cfg;
  if (s->mode != QEL_MODE_AGENT && s->mode != QEL_MODE_REMOTE) return true;
  return s->host_uuid != nullptr;
}

bool qel_config_is_provisioned() {
  const qel_settings* s = qel_cfg;
  return !uses_identity(s) || qel_config_holds_cert_pair();
}

bool qel_config_holds_cert_pair() {
  return file_exists(qel_cfg->host_cert_path) && file_exists(qel_cfg->host_key_path);
}

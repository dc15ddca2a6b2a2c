// The "provision" command with its retries, API key validation, and the
// controller endpoints: the primary/backup switch and the home controller.
#include <cstdio>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/cmdline.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/credentials.h"
#include "libqel/identity.h"
#include "libqel/lock.h"
#include "libqel/path.h"
#include "libqel/provision.h"
#include "libqel/windows/wnq_system.h"
#include "qel_provision.piqi.pb.h"

int64_t qel_config_prov_time_left(time_t start, const qel_provision::error_description* err) {
  int32_t timeout = qel_cfg->prov_timeout;
  if (timeout == 0) return 0;
  int64_t total = timeout > 0 ? timeout : (int64_t)err->retry_timeout();
  int64_t left = total - (int64_t)(time(nullptr) - start);
  return left > 0 ? left : 0;
}

// Retries while time is left and the answer asks for it, alternating
// controllers on "request_error".
static int provision_retries(time_t start) {
  qel_provision::error_description err;
  err.set_retry_timeout(120);
  bool switched = false;
  for (;;) {
    int64_t left = qel_config_prov_time_left(start, &err);
    if (qel_config_provision_host(left, &err)) return QEL_EXIT_OK;
    bool not_found = qel_autoclaim_is_deployment_not_found(&err);
    int64_t left2 = qel_config_prov_time_left(start, &err);
    bool request_error = err.error_code() == "request_error";
    if ((left > 0 || left2 > 0) && (not_found || request_error)) {
      int64_t wait = (int64_t)err.retry_wait_hint() < left2 ? (int64_t)err.retry_wait_hint() : left2;
      qel_log_write("qel_config_provision_command", QEL_LOG_INFO, "QEL00127", 0, false,
                    "Will make another attempt in %u seconds of %u left", (unsigned)wait, (unsigned)left2);
      if (request_error) {
        switched = !switched;
        qel_config_switch_controller(switched);
      }
      uint64_t ms = (uint64_t)wait * 1000;
      wnq_system_sleep(ms > 4294967295u ? 0xFFFFFFFFu : (uint32_t)ms);
      wnq_system_sleep(0);
      if (!qel_shutdown_requested) continue;
    }
    return not_found ? QEL_EXIT_TRY_AGAIN : QEL_EXIT_FAILURE;
  }
}

int qel_config_provision_command() {
  time_t start = time(nullptr);
  int code = QEL_EXIT_FAILURE;
  qel_lock_process_and_global();
  if (qel_cfg->use_https && qel_config_is_provisioned()) {
    qel_log_write("qel_config_provision_command", QEL_LOG_ERROR, "QEL00118", 0, false,
                  "Cannot automatically provision an already provisioned host");
  } else {
    code = provision_retries(start);
  }
  qel_unlock_process_and_global();
  if (code != QEL_EXIT_OK)
    qel_log_write("qel_config_provision_command", QEL_LOG_ERROR, "QEL00079", 0, false,
                  "Could not provision the host%s", code == QEL_EXIT_TRY_AGAIN ? ", try again" : "");
  return code;
}

// The key as one URL path segment: everything but letters, digits and
// "-._~" is percent-encoded, so that no key can change the request. False
// when it does not fit.
static bool key_segment(const char* key, char* out, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*)key; *p; p++) {
    bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                 strchr("-._~", *p);
    if (o + (plain ? 1 : 3) >= size) return false;
    if (plain) {
      out[o++] = (char)*p;
    } else {
      out[o++] = '%';
      out[o++] = hex[*p >> 4];
      out[o++] = hex[*p & 15];
    }
  }
  out[o] = '\0';
  return true;
}

bool qel_config_validate_key(const char* key) {
  const qel_settings* s = qel_cfg;
  qel_log_write("qel_config_validate_key", QEL_LOG_TRACE, "QEL00401", 0, false,
                "Trying to validate the host api_key");
  if (!qel_config_is_provisioned()) return false;  // only a provisioned host can validate
  if (!key || !*key) return false;
  char segment[256], prefix[256];
  if (!key_segment(key, segment, sizeof segment) ||
      snprintf(prefix, sizeof prefix, "/ostrel/validate/%s", segment) >= (int)sizeof prefix)
    return false;
  qel_http_conn conn;
  memset(&conn, 0, sizeof conn);
  qel_config_init_http_conn(&conn);
  conn.path_prefix = prefix;
  conn.quiet = 1;
  qel_socket* session = qel_socket_connect_ex(&conn, false, false, s->debug_http ? 2 : 0);
  if (!session) {
    printf("Failed to connect to the backend.\n");
    return false;
  }
  bool ok = qel_socket_request(session, nullptr, nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET) == 0;
  qel_socket_close(session, false);
  return ok;
}

bool qel_config_switch_controller(bool to_backup) {
  qel_settings* s = qel_cfg;
  if (!s->backup_controller_host || !*s->backup_controller_host) return false;
  // The current host is a copy of its own until the first switch; from then
  // on it points at the primary or the backup text.
  char* own = s->controller_host != s->primary_controller_host &&
                      s->controller_host != s->backup_controller_host
                  ? s->controller_host
                  : nullptr;
  if (to_backup) {
    s->controller_host = s->backup_controller_host;
    s->controller_port = s->backup_controller_port;
  } else {
    s->controller_host = s->primary_controller_host;
    s->controller_port = s->primary_controller_port;
  }
  qel_xfree(own);
  qel_log_write("qel_config_switch_controller", QEL_LOG_INFO, "QEL00336", 0, false,
                "Switching the controller to %s:%hu.\n", s->controller_host, s->controller_port);
  return true;
}

bool qel_config_store_home_controller(const char* host, uint16_t port) {
  char text[8];
  snprintf(text, sizeof text, "%hu", port);
  // Both values or neither: a port without its host would be dialled on
  // the configured controller host.
  if (!qel_config_begin_changes()) return false;
  bool ok = qel_config_store_string_entry(text, "home_controller_port");
  ok = qel_config_store_string_entry(host, "home_controller_host") && ok;
  return qel_config_end_changes(ok);
}

void qel_config_process_redirect_url(const char* host, uint16_t port) {
  if (!host || !*host) return;
  qel_settings* s = qel_cfg;
  if (!qel_config_store_home_controller(host, port))
    qel_log_write("qel_config_process_redirect_url", QEL_LOG_ERROR, "QEL00334", 0, false,
                  "Failed to store home controller info from redirect url %s:%hu", host, port);
  bool on_backup = s->controller_host && s->controller_host == s->backup_controller_host;
  char* old_primary = s->primary_controller_host;
  char* old_current = s->controller_host;
  s->primary_controller_host = qel_xstrdup(host);
  s->primary_controller_port = port;
  if (!on_backup) {
    s->controller_host = s->primary_controller_host;
    s->controller_port = port;
    if (old_current != old_primary) qel_xfree(old_current);
  }
  qel_xfree(old_primary);
}

bool qel_config_reprovision_host() {
  qel_settings* s = qel_cfg;
  char* tmp_key = qel_path_join(s->shared_dir, "tmp_key.pem");
  char* tmp_crt = qel_path_join(s->shared_dir, "tmp_crt.pem");
  if (s->mode == QEL_MODE_AGENT) qel_config_delete_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID");
  char* key = s->host_key_path;
  char* crt = s->host_cert_path;
  s->host_key_path = tmp_key;
  s->host_cert_path = tmp_crt;
  qel_provision::error_description err;
  bool ok = qel_config_provision_host(0, &err);
  s->host_key_path = key;
  s->host_cert_path = crt;
  if (ok) {
    // The old pair stays in use until the new one is complete and checked;
    // a switch that stopped halfway is finished or undone by the check.
    bool key_moved;
    ok = qel_credentials_switch(tmp_key, tmp_crt, &key_moved);
    if (!ok) qel_credentials_check();
    if (key_moved) qel_config_unregister();
  }
  qel_xfree(tmp_key);
  qel_xfree(tmp_crt);
  return ok;
}

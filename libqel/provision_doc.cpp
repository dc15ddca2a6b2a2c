// What a provisioning request carries besides the identity document: the
// legacy agent identifier and token, the sending of the body and the
// reading of the service's error answers.

#include <cctype>
#include <cstdint>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/json.h"
#include "libqel/provision.h"
#include "libqel/provision_priv.h"
#include "libqel/windows/wnq_net.h"
#include "libqel/windows/wnq_sysinfo.h"
#include "platform/plat_winsock.h"
#include "qel_provision.piqi.pb.h"

static const char* member_string(json_t* obj, const char* name) {
  json_t* v = json_object_get(obj, name);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

// An integer member that fits the 32-bit count of seconds it fills; a
// negative or larger number counts as absent rather than wrapping around.
static bool member_seconds(json_t* obj, const char* name, uint32_t* out) {
  json_t* v = obj ? json_object_get(obj, name) : nullptr;
  if (!json_is_integer(v) || json_integer_value(v) < 0 || json_integer_value(v) > (json_int_t)UINT32_MAX)
    return false;
  *out = (uint32_t)json_integer_value(v);
  return true;
}

void qel_autoclaim_provision_error(const char* answer, uint64_t status,
                                   qel_provision::error_description* err) {
  json_t* root = qel_json_load(answer, false);
  json_t* obj = json_is_object(root) ? root : nullptr;
  json_t* code = obj ? json_object_get(obj, "code") : nullptr;
  if (json_is_string(code)) {
    err->set_error_code(json_string_value(code));
  } else if (json_is_integer(code)) {
    err->set_error_code(std::to_string((long long)json_integer_value(code)));
  } else {
    err->set_error_code("request_error");
  }
  const char* originator = obj ? member_string(obj, "originator") : nullptr;
  err->set_originator(originator ? originator : "ostrel");
  const char* description = obj ? member_string(obj, "description") : nullptr;
  if (description) {
    err->set_description(description);
  } else {
    char text[64];
    snprintf(text, sizeof text, "Response HTTP code is %llu", (unsigned long long)status);
    err->set_description(text);
  }
  uint32_t seconds = 0;
  if (member_seconds(obj, "retry_wait_hint", &seconds)) err->set_retry_wait_hint(seconds);
  if (member_seconds(obj, "retry_timeout", &seconds)) err->set_retry_timeout(seconds);
  else if (qel_autoclaim_is_deployment_not_found(err)) err->set_retry_timeout(900);
  qel_log_write("qel_autoclaim_provision_error", QEL_LOG_DEBUG, "QEL01407", 0, false,
                "Provisioning service error: (%u/%s/%s): %s; timeout %u s, next %u s", (unsigned)status,
                err->originator().c_str(), err->error_code().c_str(), err->description().c_str(),
                err->retry_timeout(), err->retry_wait_hint());
  qel_json_release(&root);
}

bool qel_autoclaim_is_deployment_not_found(const qel_provision::error_description* err) {
  return err->originator() == "deploy" &&
         (err->error_code() == "not_found" || err->error_code() == "404");
}

int qel_autoclaim_send_body(qel_socket* s, const char* text, int64_t length) {
  if (length < 0) return -1;
  return qel_socket_request(s, nullptr, nullptr, 0, text, (size_t)length, 0,
                            length > 0 ? QEL_HTTP_POST : QEL_HTTP_GET);
}

char* provision_legacy_id() {
  char* id = qel_config_legacy_agent_id();
  if (id && strlen(id) == 36) {
    for (char* p = id; *p; p++) *p = (char)toupper((unsigned char)*p);
    return id;
  }
  qel_xfree(id);
  return nullptr;
}

// Written by the installer beside the legacy agent identifier; never built in.
const char* provision_legacy_auth_token() {
  static char token[51];
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (qel_config_read_key_value(QEL_CONFIG_LEGACY_KEY, "AuthToken", PLAT_REG_SZ, &data, &size) != 0)
    return nullptr;
  const char* text = (const char*)data;
  if (strlen(text) != 50) return nullptr;
  for (const char* p = text; *p; p++)
    if (!isdigit((unsigned char)*p) && !(*p >= 'a' && *p <= 'f')) return nullptr;
  memcpy(token, text, 51);
  return token;
}

// What a provisioning request carries: the host's document and identity
// token, the legacy agent identifier and token, and the reading of the
// service's error answers. Only the document of a host outside the clouds
// (host name and addresses) is built here; the cloud documents come with
// the metadata services.
#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/provision.h"
#include "libqel/provision_priv.h"
#include "libqel/windows/wnq_net.h"
#include "libqel/windows/wnq_sysinfo.h"
#include "qel_provision.piqi.pb.h"

static const char* const FN = "qel_autoclaim_fetch_registration_body_identity_token";

// A JSON string literal of text (quotes included), appended to doc.
static void append_json_string(qel_buffer* doc, const char* text) {
  json_t* v = json_string(text);
  char* s = v ? json_dumps(v, JSON_ENCODE_ANY) : nullptr;
  const char* out = s ? s : "\"\"";
  qel_buffer_append(doc, (uint32_t)strlen(out), out);
  free(s);
  json_decref(v);
}

static void append_text(qel_buffer* doc, const char* text) {
  qel_buffer_append(doc, (uint32_t)strlen(text), text);
}

// Loopback and unspecified addresses say nothing about the host.
static bool listed_address(const uint8_t* raw, char* out, size_t size) {
  sockaddr_storage ss;
  memcpy(&ss, raw, sizeof ss < 128 ? sizeof ss : 128);  // the record's bytes are not aligned
  const sockaddr* sa = (const sockaddr*)&ss;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in = (const sockaddr_in*)sa;
    uint32_t a = ntohl(in->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == 0) return false;
    return inet_ntop(AF_INET, &in->sin_addr, out, (socklen_t)size) != nullptr;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = (const sockaddr_in6*)sa;
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return false;
    return inet_ntop(AF_INET6, &in6->sin6_addr, out, (socklen_t)size) != nullptr;
  }
  return false;
}

static void append_addresses(qel_buffer* doc) {
  uint32_t count = 0;
  wnq_local_addr* addrs = nullptr;
  if (wnq_system_get_local_addrs(&count, &addrs) != 0) {
    qel_log_write(FN, QEL_LOG_WARNING, "QEL01415", 0, false, "Unable to get local IPs");
    return;
  }
  append_text(doc, ", \"ip_addresses\": [");
  bool first = true;
  for (uint32_t i = 0; i < count; i++) {
    char text[64];
    if (!listed_address(addrs[i].addr, text, sizeof text)) continue;
    if (!first) append_text(doc, ", ");
    append_json_string(doc, text);
    first = false;
  }
  append_text(doc, "]");
  qel_xfree(addrs);
}

// The document of a data-centre host; the token stays empty.
static void local_document(qel_buffer* doc) {
  append_text(doc, "{\"environment_type\": \"datacenter\"");
  char name[WNQ_COMPUTER_NAME_SIZE];
  uint32_t e = wnq_system_get_computer_name(name);
  if (e) {
    qel_log_write(FN, QEL_LOG_WARNING, "QEL01414", (int)e, true, "Unable to get local hostname");
  } else {
    for (char* p = name; *p; p++) *p = (char)tolower((unsigned char)*p);
    append_text(doc, ", \"local_hostname\": ");
    append_json_string(doc, name);
  }
  append_addresses(doc);
  append_text(doc, "}");
}

bool qel_autoclaim_fetch_registration_body_identity_token(int64_t seconds_left, qel_buffer* doc,
                                                          qel_buffer* token) {
  doc->length = token->length = 0;
  uint32_t type = qel_config_get_host_type();
  if (type == QEL_HOST_TYPE_AMAZON_EC2 || type == QEL_HOST_TYPE_MS_AZURE ||
      type == QEL_HOST_TYPE_AMAZON_ECS) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL01400", 0, false,
                  "Provisioning documents of host type %s are not available in this build",
                  qel_config_host_type_name(type));
    return false;
  }
  local_document(doc);
  if (seconds_left >= 0) {
    char member[48];
    snprintf(member, sizeof member, ", \"time_remaining\": %lld}", (long long)seconds_left);
    doc->length--;  // drop the closing brace
    append_text(doc, member);
  }
  qel_buffer_append(doc, 1, "");
  qel_buffer_append(token, 1, "");
  return true;
}

static const char* member_string(json_t* obj, const char* name) {
  json_t* v = json_object_get(obj, name);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

void qel_autoclaim_provision_error(const char* answer, uint64_t status,
                                   qel_provision::error_description* err) {
  json_error_t jerr;
  json_t* root = json_loads(answer ? answer : "", JSON_DECODE_ANY | JSON_ALLOW_NUL, &jerr);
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
  json_t* hint = obj ? json_object_get(obj, "retry_wait_hint") : nullptr;
  if (json_is_integer(hint)) err->set_retry_wait_hint((uint32_t)json_integer_value(hint));
  json_t* timeout = obj ? json_object_get(obj, "retry_timeout") : nullptr;
  if (json_is_integer(timeout)) err->set_retry_timeout((uint32_t)json_integer_value(timeout));
  else if (qel_autoclaim_is_deployment_not_found(err)) err->set_retry_timeout(900);
  qel_log_write("qel_autoclaim_provision_error", QEL_LOG_DEBUG, "QEL01407", 0, false,
                "Provisioning service error: (%u/%s/%s): %s; timeout %u s, next %u s", (unsigned)status,
                err->originator().c_str(), err->error_code().c_str(), err->description().c_str(),
                err->retry_timeout(), err->retry_wait_hint());
  json_decref(root);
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

bool provision_subject_line(char* out, size_t size) {
  int n = snprintf(out, size,
                   "X-SSL-Certificate-Subject: /C=US/ST=California/O=Vantrel, inc./OU=%s/OU=%s"
                   "/CN=00000000-0000-0000-0000-000000000000",
                   qel_cfg->cust_uuid ? qel_cfg->cust_uuid : "", qel_config_inst_type_name());
  return n >= 0 && (size_t)n < size;
}

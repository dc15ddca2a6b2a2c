// Metadata service sessions and single items: the connection descriptions
// of the collection and of the detection probes, one item fetched within a
// time budget (404 as empty, EC2 session tokens on 401, proxies refused),
// the EC2 token itself, and first lines of answers.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libqel/cloud.h"
#include "libqel/cloud_priv.h"
#include "libqel/config.h"
#include "libqel/log.h"

static const char META_ADDRESS[] = "169.254.169.254";
static const char TOKEN_HEADER[] = "X-AWS-EC2-Metadata-Token: ";
enum { TOKEN_MAX = 4096 };

static qel_cloud_test_endpoint g_test;

void qel_cloud_set_test_endpoint(const qel_cloud_test_endpoint* endpoint) {
  g_test = endpoint ? *endpoint : qel_cloud_test_endpoint{};
}

const char* qel_host_metadata_address() { return g_test.host ? g_test.host : META_ADDRESS; }

const char* cloud_endpoint_host(const char* host) {
  return !host || !strcmp(host, META_ADDRESS) ? qel_host_metadata_address() : host;
}

uint16_t cloud_endpoint_port() { return g_test.port ? g_test.port : 80; }

// The fields both metadata connections share.
static qel_socket* open_session(const char* host, bool probe) {
  static const char* const keep_alive[] = {"Connection: keep-alive"};
  qel_http_conn c;
  memset(&c, 0, sizeof c);
  c.host = cloud_endpoint_host(host);
  c.port = g_test.port;
  c.headers = keep_alive;
  c.header_count = 1;
  c.proxy = "";
  c.retry_on_status = 1;
  c.accept = "text/plain";
  c.store_headers = 1;  // the "Via" header tells that a proxy answered
  if (probe) {
    c.connect_timeout_ms = g_test.connect_ms ? g_test.connect_ms : 5000;
    c.transfer_timeout_ms = g_test.transfer_ms ? g_test.transfer_ms : 30000;
    c.quiet = 1;
  } else {
    c.transfer_timeout_ms = QEL_CLOUD_BUDGET_MS;
    c.ignore_http_errors = 1;
  }
  // Trace without data dumps: answers may be tokens.
  return qel_socket_connect_ex(&c, false, false, qel_cfg && qel_cfg->debug_http ? 2 : 0);
}

qel_socket* qel_host_open_metadata_session(const char* host) { return open_session(host, false); }
qel_socket* cloud_open_probe_session(const char* host) { return open_session(host, true); }

bool cloud_proxy_seen(qel_socket* s) { return qel_socket_get_header(s, "via") != nullptr; }

// The extra header line as a request's header list (count 0 when empty).
static int32_t header_list(const qel_buffer* header, const char** line) {
  if (header->length == 0) return 0;
  *line = (const char*)header->data;
  return 1;
}

int cloud_get(qel_socket* s, const char* path, const qel_buffer* header, uint32_t timeout_ms) {
  const char* line = nullptr;
  int32_t n = header_list(header, &line);
  return qel_socket_request(s, path, &line, n, nullptr, 0, timeout_ms, QEL_HTTP_GET);
}

static void header_clear(qel_buffer* header) {
  header->length = 0;
  if (header->data) header->data[0] = 0;
}

// Reads the whole answer body into out at its length, NUL-terminated.
// False when the length is unknown, too large or the read falls short.
bool cloud_read_body(qel_socket* s, qel_buffer* out) {
  int64_t length = qel_socket_get_response_length(s);
  if (length < 0 || length > QEL_CLOUD_MAX_ITEM) return false;
  qel_buffer_reserve(out, out->length + (uint32_t)length + 1);
  int32_t got = length ? qel_socket_recv_data(s, out->data + out->length, (int32_t)length) : 0;
  if (got != (int32_t)length) {
    out->data[out->length] = 0;
    return false;
  }
  out->length += (uint32_t)got;
  out->data[out->length] = 0;
  return true;
}

// A token becomes a header value: one line of visible characters only.
static bool token_usable(const uint8_t* t, uint32_t n) {
  if (n == 0 || n > TOKEN_MAX) return false;
  for (uint32_t i = 0; i < n; i++)
    if (t[i] < 0x21 || t[i] > 0x7e) return false;
  return true;
}

bool fetch_ec2_meta_token(qel_socket* s, qel_buffer* header, uint32_t budget_ms) {
  header_clear(header);
  char ttl[64];
  snprintf(ttl, sizeof ttl, "X-AWS-EC2-Metadata-Token-TTL-Seconds: %u", budget_ms / 1000);
  const char* lines[] = {ttl};
  if (qel_socket_request(s, "/latest/api/token", lines, 1, nullptr, 0, budget_ms, QEL_HTTP_PUT) != 0 ||
      s->last_status >= 300 || cloud_proxy_seen(s))
    return false;
  qel_buffer body = {};
  bool ok = cloud_read_body(s, &body);
  // A token with a trailing line end is still one line.
  while (ok && body.length && (body.data[body.length - 1] == '\n' || body.data[body.length - 1] == '\r'))
    body.length--;
  if (ok && token_usable(body.data, body.length)) {
    qel_buffer_append(header, sizeof TOKEN_HEADER - 1, TOKEN_HEADER);
    qel_buffer_append(header, body.length, body.data);
    qel_buffer_reserve(header, header->length + 1);
    header->data[header->length] = 0;
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00743", 0, false, "EC2 metadata session token extracted");
  }
  if (body.data) memset(body.data, 0, body.capacity);
  qel_buffer_free(&body);
  return header->length > 0;
}

static const char* const FN = "qel_host_fetch_api_meta_item";

// A host type given with -t (or stored by configure -t) is not detected:
// only its own metadata service is asked, and on a machine of another kind
// every attempt fails the same way. Empty for a detected or remote type.
static void given_type_note(uint32_t type, char* out, size_t size) {
  const qel_settings* s = qel_cfg;
  out[0] = '\0';
  if (!s || !s->host_type_local || s->host_type != type || type == QEL_HOST_TYPE_UNKNOWN) return;
  const char* name = qel_config_host_type_name(type);
  snprintf(out, size,
           " (the host type %s was given with -t, so only its metadata service is asked; on a machine that "
           "is not %s, configure -t unknown to detect the type, or -t standalone)",
           name, name);
}

// One GET with its answer status; false after logging.
static bool item_once(qel_socket* s, qel_buffer* header, time_t start, uint32_t budget_ms,
                      uint32_t type, const char* path, uint32_t* status) {
  bool retried = false;
  char note[256];
  given_type_note(type, note, sizeof note);
  for (;;) {
    uint32_t left = qel_time_remaining_ms(budget_ms, start);
    if (left == 0) {
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00729", 0, false,
                    "Could not extract API metadata item '%s': %u ms timeout expired%s", path, budget_ms, note);
      return false;
    }
    qel_log_write(FN, QEL_LOG_TRACE, "QEL00730", 0, false, "Fetching API metadata item '%s'", path);
    if (cloud_get(s, path, header, left) != 0) {
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00700", 0, false, "Could not extract API metadata item '%s'%s", path,
                    note);
      return false;
    }
    if (cloud_proxy_seen(s)) {
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00712", 0, false,
                    "HTTP proxy detected while fetching metadata item '%s'", path);
      return false;
    }
    *status = (uint32_t)s->last_status;
    if (*status == 401 && header->length == 0 && type == QEL_HOST_TYPE_AMAZON_EC2 && !retried) {
      retried = true;
      if (fetch_ec2_meta_token(s, header, budget_ms)) continue;
    }
    return true;
  }
}

bool qel_host_fetch_api_meta_item(qel_socket* s, qel_buffer* header, time_t start, uint32_t budget_ms,
                                  uint32_t type, qel_buffer* answer, bool identity, const char* fmt, ...) {
  char path[QEL_CLOUD_PATH_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(path, sizeof path, fmt, ap);
  va_end(ap);
  if (n < 0 || n > QEL_CLOUD_PATH_MAX) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00700", 0, false, "Could not extract API metadata item '%s'", fmt);
    return false;
  }
  qel_buffer_reserve(answer, answer->length + 1);
  answer->data[answer->length] = 0;
  uint32_t status = 0;
  if (!item_once(s, header, start, budget_ms, type, path, &status)) return false;
  if (status == 404) {
    qel_log_write(FN, QEL_LOG_TRACE, "QEL00724", 0, false,
                  "Response code 404 treated as empty data for item '%s'", path);
    return true;
  }
  if (status >= 300) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00728", 0, false,
                  "Could not extract API metadata item '%s': response code is %u", path, status);
    return false;
  }
  uint32_t at = answer->length;
  if (!cloud_read_body(s, answer)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00711", 0, false, "Size %d of metadata item '%s' is invalid",
                  (int)qel_socket_get_response_length(s), path);
    answer->length = at;
    answer->data[at] = 0;
    return false;
  }
  if (!identity)
    qel_log_write(FN, QEL_LOG_DEBUG, "QEL00731", 0, false, "Extracted API metadata item '%s' raw value '%s'",
                  path, (const char*)answer->data + at);
  return true;
}

static bool is_uuid(const char* t) {
  if (strlen(t) != 36) return false;
  for (int i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !isxdigit((unsigned char)t[i])) return false;
  }
  return true;
}

char* qel_host_first_line(char* text, bool upper_uuid) {
  if (!text) return nullptr;
  text += strspn(text, "\r\n");
  text[strcspn(text, "\r\n")] = 0;
  if (!*text) return nullptr;
  if (upper_uuid && is_uuid(text))
    for (char* p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
  return text;
}

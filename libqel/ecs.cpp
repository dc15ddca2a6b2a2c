// Finding the ECS task metadata service: the candidate URLs, the probe that
// asks each for its task document, the remembered Fargate endpoint, and the
// connection description of the task collection.
#include "libqel/ecs.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "libqel/cloud.h"
#include "libqel/config.h"
#include "libqel/ecs_priv.h"
#include "libqel/json.h"
#include "libqel/lock.h"
#include "libqel/unreachable.h"
#include "libqel/log.h"
#include "libqel/socket.h"

namespace {

// Bound for the URL and text buffers below; split rejects a host or path that would not fit.
enum { URL_SIZE = 256, TEXT_SIZE = 256 };
// Probed last, passed as the suffix with a NULL variable.
const char kFixedUrl[] = "http://169.254.170.2/v2/metadata";
const char* const kHeaders[] = {"Connection: keep-alive"};

// Filled only by remember, and only after a Fargate answer. Every read and write holds the process
// lock. Connections from qel_container_get_ecs_task_meta_conn point at host and path here.
struct ecs_endpoint_cache {
  bool filled;
  char host[TEXT_SIZE];
  uint16_t port;
  char path[TEXT_SIZE];  // with its leading "/"
  bool https;
};
ecs_endpoint_cache g_cache;

// What is kept of the controller's description: the CA file and the
// redirect switch; the rest is the metadata service's own.
void base_conn(qel_http_conn* c) {
  // Zeroed first, so timeouts, host and port not set here start at 0.
  memset(c, 0, sizeof(*c));
  // With no configuration there is no CA file and redirect switch 0.
  c->ca_file = qel_cfg ? qel_cfg->ca_cert_path : nullptr;
  c->follow_redirects = qel_cfg ? qel_cfg->default_controller : 0;
  c->header_count = 1;
  c->headers = kHeaders;
  c->proxy = "";
  c->verify_server = 1;
  c->retry_on_status = 1;
  c->store_headers = 1;  // the "Via" header tells that a proxy answered
  c->accept = "application/json";
}

struct split_url {
  char text[URL_SIZE];
  char* host;
  uint16_t port;
  char path[URL_SIZE];
  bool https;
};

bool split(const char* url, split_url* out) {
  char *user, *password, *path;
  qel_snprintf(out->text, sizeof(out->text), "%s", url);
  if (!qel_url_split(out->text, &out->https, &user, &password, &out->host, &out->port, &path))
    return false;
  return qel_snprintf(out->path, sizeof(out->path), "/%s", path ? path : "") < URL_SIZE &&
         strlen(out->host) < TEXT_SIZE;
}

// A task document says the service was found; Fargate unless it names
// another launch type.
bool task_says_fargate(const json_t* doc, bool* searching) {
  qel_json_value v;
  // Without a string TaskARN the answer is not a task document; searching stays set and the next
  // candidate is tried.
  if (qel_json_get_member(&v, doc, "TaskARN") != QEL_JSON_STRING) return false;
  *searching = false;
  qel_json_kind kind = qel_json_get_member(&v, doc, "LaunchType");
  // Example: LaunchType "EC2" counts as found but not Fargate, so the loop stops with false.
  return kind == QEL_JSON_NONE || (kind == QEL_JSON_STRING && strcasecmp(v.string.text, "fargate") == 0);
}

// Probes one candidate: the variable's value and suffix, or the fixed URL
// when var is NULL. The Fargate result; *searching cleared when found.
bool qel_container_probe_ecs_task_meta(qel_http_conn* conn, const char* var, char* url,
                                       const char* suffix, bool* searching, split_url* parts) {
  // An unset or empty variable, or a URL of 256 bytes or more, skips this candidate.
  if (var) {
    const char* value = getenv(var);
    if (!value || !*value || qel_snprintf(url, URL_SIZE, "%s%s", value, suffix) >= URL_SIZE)
      return false;
  } else {
    qel_snprintf(url, URL_SIZE, "%s", suffix);
  }
  if (!split(url, parts)) return false;
  // Port 0 means the URL named none; the scheme default is used only for the unreachable
  // bookkeeping, while conn->port keeps 0.
  uint16_t port = parts->port ? parts->port : parts->https ? 443 : 80;
  // Only the fixed address waits for the predial from qel_container_predial_fixed_ecs; any host
  // already known unreachable is then skipped without connecting.
  if (!var) qel_unreachable_await(parts->host, port);
  if (qel_unreachable_known(parts->host, port)) return false;
  base_conn(conn);
  conn->connect_timeout_ms = 5000;
  conn->transfer_timeout_ms = 30000;
  conn->quiet = 1;
  conn->host = parts->host;
  conn->port = parts->port;
  conn->path_prefix = parts->path;
  conn->use_https = parts->https;
  qel_socket* s = qel_socket_connect_ex(conn, false, false, qel_cfg && qel_cfg->debug_http ? 1 : 0);
  if (!s) return false;
  qel_buffer body = {};
  bool fargate = false;
  // A failed read marks host and port unreachable, so later probes skip them; a failed connect
  // returns before this.
  if (ecs_read_document(s, parts->path, 0, &body)) {
    json_t* doc = qel_json_load((const char*) body.data, false);
    fargate = task_says_fargate(doc, searching);
    qel_json_release(&doc);
  } else {
    qel_unreachable_note(s, parts->host, port);
  }
  qel_buffer_free(&body);
  qel_socket_close(s, false);
  return fargate;
}

// Copies the strings, since parts lives on the caller's stack.
void remember(const split_url& parts) {
  qel_lock_process();
  g_cache.filled = true;
  qel_snprintf(g_cache.host, sizeof(g_cache.host), "%s", parts.host);
  g_cache.port = parts.port;
  qel_snprintf(g_cache.path, sizeof(g_cache.path), "%s", parts.path);
  g_cache.https = parts.https;
  qel_unlock_process();
}

}  // namespace

bool ecs_read_document(qel_socket* s, const char* path, uint32_t timeout_ms, qel_buffer* out) {
  if (qel_socket_request(s, path, nullptr, 0, nullptr, 0, timeout_ms, QEL_HTTP_GET) != 0)
    return false;
  int64_t length = qel_socket_get_response_length(s);
  // A negative length or one above QEL_CLOUD_MAX_ITEM is refused before anything is read.
  if (length < 0 || length > QEL_CLOUD_MAX_ITEM) {
    qel_log_write(__func__, s->error_level, "QEL00711", 0, false,
                  "Size %d of metadata item '%s' is invalid", (int) length, path);
    return false;
  }
  // One extra byte for the NUL written after the body, which callers parse as a C string.
  qel_buffer_reserve(out, (uint32_t) length + 1);
  int got = length ? qel_socket_recv_data(s, out->data, (int32_t) length) : 0;
  if (got != length) {
    qel_log_write(__func__, s->error_level, "QEL00711", 0, false,
                  "Size %d of metadata item '%s' is invalid", (int) length, path);
    return false;
  }
  out->length = (uint32_t) length;
  out->data[out->length] = '\0';
  return true;
}

// Starts connecting to the fixed address early, limited to 5000 ms; qel_unreachable_await in the
// probe later uses its outcome. A missing port becomes 80.
void qel_container_predial_fixed_ecs() {
  char url[URL_SIZE];
  split_url parts;
  qel_snprintf(url, URL_SIZE, "%s", kFixedUrl);
  if (split(url, &parts)) qel_unreachable_predial(parts.host, parts.port ? parts.port : 80, 5000);
}

// A cached Fargate endpoint answers at once. Non-Fargate results are never cached, so each such
// call probes again.
bool qel_container_is_fargate() {
  qel_lock_process();
  bool cached = g_cache.filled;
  qel_unlock_process();
  if (cached) return true;
  struct candidate {
    const char* var;
    const char* suffix;
  } const candidates[] = {{"ECS_CONTAINER_METADATA_URI_V4", "/task"},
                          {"ECS_CONTAINER_METADATA_URI", "/task"},
                          {nullptr, kFixedUrl}};
  bool searching = true;
  bool fargate = false;
  // Tried in order: the V4 variable, the older variable, then the fixed URL. The loop stops at the
  // first task document, Fargate or not, and fargate is the last probe's result.
  for (const candidate& c : candidates) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02203", 0, false,
                  "Trying ECS task metadata service '%s%s%s'", c.var ? "$" : "",
                  c.var ? c.var : "", c.suffix);
    qel_http_conn conn;
    char url[URL_SIZE];
    split_url parts;
    fargate = qel_container_probe_ecs_task_meta(&conn, c.var, url, c.suffix, &searching, &parts);
    if (fargate) remember(parts);
    if (!searching) break;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL02202", 0, false,
                "ECS task metadata service found: %d, Fargate: %d", searching ? 0 : 1,
                fargate ? 1 : 0);
  return fargate;
}

// The connection's host and path point into g_cache rather than holding copies. Only the transfer
// timeout is set; the connect timeout stays 0.
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn) {
  memset(conn, 0, sizeof(*conn));
  if (!qel_container_is_fargate()) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL02201", 0, false, "No ECS task metadata service found");
    return false;
  }
  base_conn(conn);
  conn->transfer_timeout_ms = ECS_TASK_TIMEOUT_MS;
  qel_lock_process();
  conn->host = g_cache.host;
  conn->port = g_cache.port;
  conn->path_prefix = g_cache.path;
  conn->use_https = g_cache.https;
  qel_unlock_process();
  return true;
}

// Clears filled, so the next qel_container_is_fargate probes the candidates again.
void qel_container_reset_ecs_cache() {
  qel_lock_process();
  memset(&g_cache, 0, sizeof(g_cache));
  qel_unlock_process();
}

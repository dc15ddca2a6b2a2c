// Upload of one document to the data-transport endpoints: the body
// (compressed when a level is set), the endpoints in order from the one that
// last accepted, one time budget for all of them, and the back-off that a
// refusing answer's Retry-After asks for.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/provision.h"
#include "libqel/transport.h"
#include "libqel/transport_priv.h"
#include "libqel/windows/wnq_system.h"
#include "qel_control_proto.piqi.pb.h"

static const char DATA_TYPE[] = "hostmeta";
enum : uint32_t {
  BUDGET_MS = 120000,
  MAX_BACKOFF_MS = 900000,
  DETAILS_MAX = 1000,
  OUT_KEEP_LIMIT = 8388608,
  TEXT_SIZE = 256,
};

static qel_socket_clock g_clock;

void qel_transport_set_clock(const qel_socket_clock* clock) {
  g_clock = clock ? *clock : qel_socket_clock{};
}
static time_t now_s() { return g_clock.now ? g_clock.now() : time(nullptr); }
static void sleep_s(uint32_t seconds) {
  if (g_clock.sleep_s) g_clock.sleep_s(seconds);
  else wnq_system_sleep(seconds * 1000);
}

// What one upload call works with.
struct upload {
  const void* body;
  uint32_t length;
  bool negative_size;
  time_t start;
  bool first;
  char type_line[TEXT_SIZE];
  const char* lines[2];
  int32_t line_count;
  transport::status* status;
};

static void set_outcome(upload* u, int32_t error, const char* details) {
  u->status->set_request_error(error);
  if (details) u->status->set_details(details);
  else u->status->clear_details();
}

// The compressed body in the transport's own buffer, or the document itself.
static void prepare_body(upload* u, const void* doc, int32_t size, int32_t level) {
  qel_transport_state* t = transport_state();
  t->out.length = 0;
  qel_compress_reset_ex(level, &t->compress);
  u->body = doc;
  u->length = size > 0 ? (uint32_t) size : 0;
  if (t->compress->level != 0 && size >= 0) {
    qel_compress_append(&t->out, t->compress, doc, size, size / 8, Z_FINISH);
    u->body = t->out.data;
    u->length = t->out.length;
  }
  snprintf(u->type_line, sizeof u->type_line, "Content-Type: %s", QEL_TRANSPORT_MEDIA_TYPE);
  u->lines[0] = u->type_line;
  u->lines[1] = "Content-Encoding: deflate";
  u->line_count = t->compress->level != 0 ? 2 : 1;
}

// False when the budget is gone or the back-off would outlast it; else
// waits out the back-off and leaves the time still to use in *remaining.
static bool wait_turn(upload* u, uint32_t* remaining) {
  qel_transport_state* t = transport_state();
  time_t now = now_s();
  uint64_t elapsed = now > u->start ? (uint64_t) (now - u->start) : 0;
  *remaining = elapsed * 1000 < BUDGET_MS ? BUDGET_MS - (uint32_t) (elapsed * 1000) : 0;
  uint64_t since = now > t->backoff_start ? (uint64_t) (now - t->backoff_start) * 1000 : 0;
  uint32_t left = t->backoff_ms > since ? t->backoff_ms - (uint32_t) since : 0;
  qel_log_write("qel_transport_send_ex", QEL_LOG_TRACE, "QEL01612", 0, false,
                "Remaining times for request: %u ms timeout, %u ms back-off", *remaining, left);
  if (*remaining == 0 || left >= *remaining) {
    static const char text[] = "Transfer timeout has expired or back-off period exceeds remaining timeout";
    if (u->first) {
      u->status->set_response_code(0);
      set_outcome(u, QEL_TRANSPORT_NO_TIME, text);
    }
    qel_log_write("qel_transport_send_ex", QEL_LOG_ERROR, "QEL01614", 0, false, "%s", text);
    return false;
  }
  if (left > 0) {
    qel_log_write("qel_transport_send_ex", QEL_LOG_TRACE, "QEL01615", 0, false,
                  "Retry-After: sleeping for %u ms", left);
    sleep_s(left / 1000);
    *remaining -= (left / 1000) * 1000;
  }
  u->first = false;
  t->backoff_ms = 0;
  return true;
}

// The transport description for endpoint i; false when direct transport is
// switched off for a direct endpoint.
static bool describe_endpoint(upload* u, int i, const transport::uri& e) {
  qel_transport_state* t = transport_state();
  qel_http_conn* c = &t->conn;
  const char* const* lines = c->headers;
  int32_t count = c->header_count;
  memset(c, 0, sizeof *c);
  qel_config_init_http_conn(c);
  c->headers = lines;
  c->header_count = count;
  c->connect_timeout_ms = 30000;
  c->transfer_timeout_ms = 120000;
  c->max_retries = 10;
  c->follow_redirects = 1;
  c->retry_on_status = 1;
  c->ignore_http_errors = 1;
  c->path_prefix = nullptr;
  if (transport_is_direct(e)) {
    c->use_https = e.schema() == transport::https;
    c->host = e.host().c_str();
    c->port = (uint16_t) e.port();
    c->url_host = nullptr;
    if (!qel_cfg->use_direct_transport) {
      char text[TEXT_SIZE];
      snprintf(text, sizeof text, "Transport endpoint (%d) %s://%s:%hu is disabled by local config", i,
               c->use_https ? "https" : "http", c->host, c->port);
      set_outcome(u, QEL_TRANSPORT_DIRECT_DISABLED, text);
      qel_log_write("qel_transport_send_ex", QEL_LOG_TRACE, "QEL01613", 0, false, "%s", text);
      return false;
    }
  } else if (e.port() != 0) {
    c->port = (uint16_t) e.port();
  }
  return true;
}

static const char* scheme_of(const qel_http_conn* c) { return c->use_https ? "https" : "http"; }

// The first bytes of a refusing answer's body, as they came: the controller
// reads them, and the logger cleans what goes into a log line.
static void refusal_details(upload* u, qel_socket* s) {
  int64_t length = qel_socket_get_response_length(s);
  if (length <= 0) return;
  char text[DETAILS_MAX + 1];
  int32_t want = length < DETAILS_MAX ? (int32_t) length : (int32_t) DETAILS_MAX;
  int32_t got = 0, n;
  while (got < want && (n = qel_socket_recv_data(s, text + got, want - got)) > 0) got += n;
  if (got < want) {
    u->status->clear_details();
    return;
  }
  u->status->set_details(text, (size_t) got);
}

// Posts the body over the open session; true when it was accepted.
static bool post_to(upload* u, int i, uint32_t remaining, const transport::uri& e) {
  qel_transport_state* t = transport_state();
  const qel_http_conn* c = &t->conn;
  const transport_config::config& cfg = t->loaded->config();
  char path[TEXT_SIZE], text[TEXT_SIZE * 2];
  int n = snprintf(path, sizeof path, "%s/%s/data/%s%s%s", e.uri_ref().c_str(), cfg.account_id().c_str(),
                   DATA_TYPE, "", "");
  bool fits = n >= 0 && n < (int) sizeof path;
  if (!fits || u->negative_size ||
      qel_socket_request(t->session, path, u->lines, u->line_count, u->body, u->length, remaining,
                         QEL_HTTP_POST) < 0) {
    snprintf(text, sizeof text, "Could not transport data to endpoint (%d) %s://%s:%hu%s", i, scheme_of(c),
             c->host, c->port, fits ? path : " (path too long)");
    set_outcome(u, QEL_TRANSPORT_REQUEST_FAILED, text);
    qel_log_write("qel_transport_send_ex", QEL_LOG_ERROR, "QEL01609", 0, false, "%s", text);
    return false;
  }
  qel_socket* s = t->session;
  u->status->set_response_code(s->last_status);
  set_outcome(u, QEL_TRANSPORT_ANSWERED, nullptr);
  if (s->last_status >= 200 && s->last_status <= 299) {
    qel_log_write("qel_transport_send_ex", QEL_LOG_TRACE, "QEL01610", 0, false,
                  "Successfully sent data to (%d) %s://%s:%hu%s", i, scheme_of(c), c->host, c->port, path);
    return true;
  }
  t->backoff_start = now_s();
  t->backoff_ms = s->retry_after_ms < MAX_BACKOFF_MS ? s->retry_after_ms : MAX_BACKOFF_MS;
  refusal_details(u, s);
  qel_log_write("qel_transport_send_ex", QEL_LOG_ERROR, "QEL01611", 0, false,
                "Received %d response transporting to endpoint (%d) %s://%s:%hu%s: %s", s->last_status, i,
                scheme_of(c), c->host, c->port, path, u->status->details().c_str());
  return false;
}

// One endpoint: true when it accepted the document.
static bool try_endpoint(upload* u, int i, uint32_t remaining) {
  qel_transport_state* t = transport_state();
  const transport::uri& e = t->loaded->config().endpoints(i);
  if (!t->session) {
    if (!describe_endpoint(u, i, e)) return false;
    t->session = qel_socket_connect_ex(&t->conn, false, false, qel_cfg->debug_http ? 1 : 0);
    if (!t->session) {
      char text[TEXT_SIZE];
      snprintf(text, sizeof text, "Cound not set up transport endpoint (%d) %s://%s:%hu", i,
               scheme_of(&t->conn), t->conn.host ? t->conn.host : "", t->conn.port);
      set_outcome(u, QEL_TRANSPORT_NO_SESSION, text);
      qel_log_write("qel_transport_send_ex", QEL_LOG_ERROR, "QEL01608", 0, false, "%s", text);
      return false;
    }
    // The configured header values may be credentials: the trace masks them.
    qel_socket_mask_headers(t->session, t->lines, t->line_count);
  }
  return post_to(u, i, remaining, e);
}

// Tries the endpoints from the preferred one; a failure of the preferred
// one starts over from the first.
static bool send_to_endpoints(upload* u) {
  qel_transport_state* t = transport_state();
  int count = t->loaded->config().endpoints_size();
  int i = t->preferred < count ? t->preferred : 0;
  for (;;) {
    uint32_t remaining = 0;
    if (!wait_turn(u, &remaining)) return false;
    if (try_endpoint(u, i, remaining)) {
      t->preferred = i;
      return true;
    }
    if (t->session) qel_socket_close(t->session, false);
    t->session = nullptr;
    if (t->preferred != 0) {
      t->preferred = 0;
      i = 0;
    } else if (++i >= count) {
      return false;
    }
  }
}

bool qel_transport_send_ex(const void* document, int32_t size, int32_t level,
                           transport::status* status) {
  upload u = {};
  u.start = now_s();
  u.first = true;
  u.status = status;
  u.negative_size = size < 0;
  status->Clear();
  status->set_response_code(0);
  status->set_request_error(QEL_TRANSPORT_NOT_ATTEMPTED);
  qel_lock_process();
  bool sent = false;
  if (!qel_transport_enabled()) {
    char text[TEXT_SIZE];
    snprintf(text, sizeof text, "No transport config or data type %s is not enabled", DATA_TYPE);
    status->set_details(text);
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01607", 0, false, "%s", text);
  } else {
    prepare_body(&u, document, size, level);
    sent = send_to_endpoints(&u);
  }
  qel_transport_state* t = transport_state();
  if (t->out.capacity > OUT_KEEP_LIMIT) qel_buffer_free(&t->out);
  qel_unlock_process();
  return sent;
}

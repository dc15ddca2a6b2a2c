// Provisioning: one attempt posts the host's document to the provisioning
// service and saves the certificate and key of the answer as the host's
// connection identity. Callers hold the process and machine locks.
#include "libqel/provision.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/credentials.h"
#include "libqel/identity.h"
#include "libqel/path.h"
#include "libqel/provision_priv.h"
#include "libqel/windows/wnq_file.h"
#include "platform/plat_crash.h"
#include "qel_provision.piqi.pb.h"

static const char* const FN = "qel_config_provision_host";
static const char RSA_KEY_MARK[] = "-----BEGIN RSA PRIVATE KEY-----";
static const char PKCS8_KEY_MARK[] = "-----BEGIN PRIVATE KEY-----";
static const char CERT_MARK[] = "-----BEGIN CERTIFICATE-----";
enum { HEADER_SIZE = 256, READ_SIZE = 128 };
#define KEY_HEADER "X-Vantrel-API-Key: "

size_t qel_config_api_key_max() { return HEADER_SIZE - 1 - (sizeof KEY_HEADER - 1); }

void qel_config_init_http_conn(qel_http_conn* c) {
  const qel_settings* s = qel_cfg;
  c->host = s->controller_host;
  c->port = s->controller_port;
  c->url_host = qel_config_default_controller_host();
  c->path_prefix = s->controller_url_path;
  c->proxy = s->proxy;
  c->follow_redirects = s->default_controller;
  c->use_https = c->use_client_cert = s->use_https;
  c->verify_server = s->https_verify_server;
  c->ca_file = s->ca_cert_path;
  c->cert_file = s->host_cert_path;
  c->key_file = s->host_key_path;
}

static void preset_error(qel_provision::error_description* err) {
  err->set_originator("agent");
  err->set_error_code("request_error");
  err->set_description("Failed to issue provisioning request");
  err->set_retry_wait_hint(rand() % 30 + 30);
  if (!err->has_retry_timeout()) err->set_retry_timeout(120);
}

// One attempt's resources, released on every path.
struct attempt {
  qel_buffer doc;
  qel_buffer token;
  qel_buffer answer;
  char* legacy_id;
  char* path;
  char* prov_crt;
  char* prov_key;
  qel_socket* session;
  char lines[6][HEADER_SIZE];
  const char* headers[6];
  int count;
};

static void attempt_free(attempt* a) {
  if (a->session) qel_socket_close(a->session, false);
  qel_buffer_free(&a->doc);
  qel_buffer_free(&a->token);
  if (a->answer.data) memset(a->answer.data, 0, a->answer.length);  // holds a private key
  qel_buffer_free(&a->answer);
  qel_xfree(a->legacy_id);
  qel_xfree(a->path);
  qel_xfree(a->prov_crt);
  qel_xfree(a->prov_key);
}

static bool fail(qel_provision::error_description* err, const char* code, const char* id,
                 const char* text) {
  qel_log_write(FN, QEL_LOG_ERROR, id, 0, false, "%s", text);
  if (code) err->set_error_code(code);
  return false;
}

// The failure end: no half identity stays behind.
static bool failure_end() {
  if (qel_cfg->mode == QEL_MODE_AGENT) qel_config_delete_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID");
  remove(qel_cfg->host_key_path);
  remove(qel_cfg->host_cert_path);
  return false;
}

static bool add_line(attempt* a, const char* fmt, const char* value) {
  int n = snprintf(a->lines[a->count], HEADER_SIZE, fmt, value);
  if (n < 0 || n >= HEADER_SIZE) return false;
  a->headers[a->count] = a->lines[a->count];
  a->count++;
  return true;
}

static bool build_headers(attempt* a, qel_provision::error_description* err) {
  const qel_settings* s = qel_cfg;
  if (s->api_key && !add_line(a, KEY_HEADER "%s", s->api_key))
    return fail(err, "prereq_not_met", "QEL00071", "API key is too long");
  if (!add_line(a, "X-Vantrel-Inst-Type: %s", qel_config_inst_type_name()))
    return fail(err, "prereq_not_met", "QEL00081", "Instance type is too long");
  const char* auth = a->legacy_id ? provision_legacy_auth_token() : nullptr;
  if (auth) add_line(a, "X-Vantrel-Auth-Token: %s", auth);
  else if (a->legacy_id)
    qel_log_write(FN, QEL_LOG_WARNING, "QEL00047", 0, false,
                  "Legacy agent identifier sent without a provisioning token (no valid \"AuthToken\")");
  const char* token = (const char*)a->token.data;
  if (token && *token) {
    char cut[HEADER_SIZE];
    snprintf(cut, sizeof cut, "%s", token);
    cut[HEADER_SIZE - 1 - strlen("X-Vantrel-Identity-Token: ")] = 0;
    add_line(a, "X-Vantrel-Identity-Token: %s", cut);
  }
  add_line(a, "%s", "Content-Type: application/json");
  if (!s->use_https && !qel_socket_subject_line(a->lines[a->count], HEADER_SIZE, nullptr))
    return fail(err, "prereq_not_met", "QEL00072", "Provisioning UUID header is too long");
  if (!s->use_https) a->headers[a->count] = a->lines[a->count], a->count++;
  return true;
}

// The installer's pair is checked before it is presented: TLS would only
// say that some key or certificate could not be set, and a server that
// refuses it would not say which file is wrong. Retrying a faulty pair
// changes nothing; one that could not be read for lack of resources is
// tried again as a failed request is.
static bool prov_pair_usable(const attempt* a, qel_provision::error_description* err) {
  char why[1024];
  qel_pair_state state = qel_credentials_usable(a->prov_crt, a->prov_key, why, sizeof why);
  if (state == QEL_PAIR_USABLE) return true;
  qel_log_write(FN, QEL_LOG_ERROR, "QEL00158", 0, false,
                "The provisioning pair cannot be used: %s; the installer lays out the provisioning certificate "
                "prov_crt.pem and its key prov_key.pem in %s, both from the controller's deployment",
                why, qel_config_base_dir());
  if (state != QEL_PAIR_UNREAD) err->set_error_code("prereq_not_met");
  return false;
}

static bool open_session(attempt* a, qel_provision::error_description* err) {
  qel_http_conn conn;
  memset(&conn, 0, sizeof conn);
  qel_config_init_http_conn(&conn);
  a->path = qel_config_url_path("ostrel", "new", a->legacy_id);
  conn.path_prefix = a->path;
  conn.ignore_http_errors = 1;
  conn.headers = a->headers;
  conn.header_count = a->count;
  if (qel_cfg->use_https) {
    a->prov_crt = qel_path_join(qel_config_base_dir(), "prov_crt.pem");
    a->prov_key = qel_path_join(qel_config_base_dir(), "prov_key.pem");
    conn.cert_file = a->prov_crt;
    conn.key_file = a->prov_key;
    if (!prov_pair_usable(a, err)) return false;
  }
  a->session = qel_socket_connect_ex(&conn, false, false, qel_cfg->debug_http ? 2 : 0);
  if (!a->session) return fail(err, nullptr, "QEL00073", "Cound not initialize provisioning request");
  return true;
}

static bool read_answer(attempt* a, qel_provision::error_description* err) {
  for (;;) {
    qel_buffer_reserve(&a->answer, a->answer.length + READ_SIZE + 1);
    int n = qel_socket_recv_data(a->session, a->answer.data + a->answer.length, READ_SIZE);
    if (n < 0) return fail(err, nullptr, "QEL00075", "Could not fetch provisioning response");
    a->answer.length += (uint32_t)n;
    if (n < READ_SIZE) break;
  }
  a->answer.data[a->answer.length] = 0;
  return true;
}

// Whether the block that starts at begin has its end line before limit.
static bool block_whole(const char* begin, const char* limit, const char* end_mark) {
  return std::string_view(begin, (size_t)(limit - begin)).find(end_mark) != std::string_view::npos;
}

bool provision_save_identity(const char* text, qel_provision::error_description* err) {
  const char* key = strstr(text, RSA_KEY_MARK);
  const char* key_end_mark = "-----END RSA PRIVATE KEY-----";
  if (!key) {
    key = strstr(text, PKCS8_KEY_MARK);
    key_end_mark = "-----END PRIVATE KEY-----";
  }
  if (!key) return fail(err, nullptr, "QEL00076", "No private key eyecatcher in the provisioning response");
  // Only a whole certificate may stand before the key, and the key must be
  // whole too: anything else would leave the host "provisioned" with an
  // identity that no session can load.
  const char* cert = strstr(text, CERT_MARK);
  if (!cert || cert > key)
    return fail(err, nullptr, "QEL00135", "No certificate before the private key in the provisioning response");
  if (!block_whole(cert, key, "-----END CERTIFICATE-----"))
    return fail(err, nullptr, "QEL00193", "Certificate in the provisioning response has no end line");
  if (!block_whole(key, key + strlen(key), key_end_mark))
    return fail(err, nullptr, "QEL00194", "Private key in the provisioning response has no end line");
  const qel_settings* s = qel_cfg;
  int e = qel_path_write_file(s->host_cert_path, text, key - text);
  if (e) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00077", e, false, "Could not save \"%s\"", s->host_cert_path);
    err->set_error_code("storage_error");
    return false;
  }
  plat_crash_point("provision.cert_saved");
  // The key file is created readable by its owner only (temporary file
  // then rename); the access list is then narrowed before any use.
  e = qel_path_write_file(s->host_key_path, key, strlen(key));
  if (e || !wnq_system_restrict_access(s->host_key_path)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00078", e, false, "Could not save \"%s\"", s->host_key_path);
    err->set_error_code("storage_error");
    return false;
  }
  return true;
}

static bool attempt_run(attempt* a, int64_t seconds_left, qel_provision::error_description* err) {
  if (!qel_autoclaim_fetch_registration_body_identity_token(seconds_left, &a->doc, &a->token))
    return fail(err, nullptr, "QEL00069", "Failed to fetch auto deployment document and identity token");
  a->legacy_id = provision_legacy_id();
  if (!build_headers(a, err) || !open_session(a, err)) return false;
  const char* doc = (const char*)a->doc.data;
  int64_t len = doc ? (int64_t)strlen(doc) : 0;
  if (qel_autoclaim_send_body(a->session, doc, len) < 0)
    return fail(err, nullptr, "QEL00074", "Could not issue provisioning request");
  if (!read_answer(a, err)) return false;
  if (a->session->last_status >= 300) {
    qel_autoclaim_provision_error((const char*)a->answer.data, a->session->last_status, err);
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00120", 0, false, "Unable to provision an agent: (%s/%s) %s",
                  err->originator().c_str(), err->error_code().c_str(), err->description().c_str());
    return false;
  }
  if (!provision_save_identity((const char*)a->answer.data, err)) return false;
  if (a->session->redirect_host[0])
    qel_config_process_redirect_url(a->session->redirect_host, a->session->redirect_port);
  return true;
}

bool qel_config_provision_host(int64_t seconds_left, qel_provision::error_description* err) {
  preset_error(err);
  uint32_t type = qel_config_get_host_type();
  qel_log_write(FN, QEL_LOG_TRACE, "QEL00068", 0, false, "Trying to provision the host of type %s",
                qel_config_host_type_name(type));
  if (!qel_cfg->api_key && type != QEL_HOST_TYPE_AMAZON_EC2 && type != QEL_HOST_TYPE_MS_AZURE &&
      type != QEL_HOST_TYPE_AMAZON_ECS) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00070", 0, false,
                  "No API key configured, cannot automatically provision the host in the environment "
                  "that doesn't support autoclaim");
    err->set_error_code("prereq_not_met");
    return false;
  }
  attempt a;
  memset(&a, 0, sizeof a);
  bool ok = attempt_run(&a, seconds_left, err);
  attempt_free(&a);
  if (!ok) return failure_end();
  qel_log_write(FN, QEL_LOG_INFO, "QEL00080", 0, false, "Fetched host certificate \"%s\", \"%s\"",
                qel_cfg->host_cert_path, qel_cfg->host_key_path);
  qel_config_clear_api_key();
  err->Clear();
  return true;
}

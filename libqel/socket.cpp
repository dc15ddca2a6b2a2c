// HTTP sessions: libcurl start-up on the library's allocator, the shared
// cookie store, opening a session from a connection description (options in
// a fixed order), the base URL with its connection mapping, the identity
// header lines and closing.
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/proxy.h"
#include "libqel/socket_priv.h"
#include "platform/plat_checked.h"
#include "platform/plat_crt.h"

// Used in the subject line when the configuration holds no host UUID.
static const char NO_HOST_UUID[] = "00000000-0000-0000-0000-000000000000";
// The certificate subject of the identity line, with the maker's state.
static const char SUBJECT_FORMAT[] =
    "X-SSL-Certificate-Subject: /C=US/ST=California/O=Vantrel, inc./OU=%s/OU=%s/CN=%s";
// A response buffer whose capacity exceeds RESPONSE_KEEP_LIMIT is freed at reset instead of being
// kept for reuse.
enum { RESPONSE_KEEP_LIMIT = 8388608, CA_PATH_SIZE = QEL_SOCKET_PATH };

// The cookie share handle. A non-NULL value means qel_socket_init has already succeeded.
static CURLSH* g_share;

// libcurl treats NULL as out of memory, so zero-byte requests get one byte.
static void* curl_malloc_cb(size_t n) { return qel_xmalloc(n ? n : 1); }
static void curl_free_cb(void* p) { qel_xfree(p); }
static void* curl_realloc_cb(void* p, size_t n) { return qel_xrealloc(p, n ? n : 1); }
static char* curl_strdup_cb(const char* str) { return qel_xstrdup(str); }
// A zero count or zero size becomes one element of one byte, for the same reason as the malloc
// callback.
static void* curl_calloc_cb(size_t n, size_t size) {
  if (n == 0 || size == 0) n = size = 1;
  return qel_xcalloc(n, size);
}

// Every kind of shared data and every access mode maps onto the single process lock.
static void share_lock(CURL*, curl_lock_data, curl_lock_access, void*) { qel_lock_process(); }
static void share_unlock(CURL*, curl_lock_data, void*) { qel_unlock_process(); }

static bool share_opt_failed(const char* name, CURLSHcode rc) {
  if (rc == CURLSHE_OK) return false;
  qel_log_write("qel_socket_init", QEL_LOG_ERROR, "QEL00350", 0, false, "Unable to set %s: (%d) %s",
                name, (int) rc, curl_share_strerror(rc));
  return true;
}

// g_share is set last, only after global start-up and all share options have succeeded. Each
// failure undoes the global start-up, so a later call can retry from the beginning.
bool qel_socket_init() {
  if (g_share) return true;
  CURLcode rc = curl_global_init_mem(CURL_GLOBAL_ALL, curl_malloc_cb, curl_free_cb, curl_realloc_cb,
                                     curl_strdup_cb, curl_calloc_cb);
  if (rc != CURLE_OK) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00348", 0, false,
                  "Failed to initialize cURL library (%d)", (int) rc);
    return false;
  }
  CURLSH* share = curl_share_init();
  if (!share) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00349", 0, false,
                  "Failed to initialize cURL share handle");
    curl_global_cleanup();
    return false;
  }
  // The chain stops at the first option that fails. The lock functions are installed before
  // cookies become shared.
  if (share_opt_failed("CURLSHOPT_LOCKFUNC", curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock)) ||
      share_opt_failed("CURLSHOPT_UNLOCKFUNC",
                       curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock)) ||
      share_opt_failed("CURLSHOPT_SHARE",
                       curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE))) {
    curl_share_cleanup(share);
    curl_global_cleanup();
    return false;
  }
  g_share = share;
  return true;
}

// Prefers the text libcurl wrote to the session's error buffer over the generic message for the
// code. The message is logged at the session's level, so a quiet session logs it as trace.
bool socket_opt_ok(qel_socket* s, const char* func, const char* name, CURLcode rc) {
  if (rc == CURLE_OK) return true;
  const char* text = s->error_text[0] ? s->error_text : curl_easy_strerror(rc);
  qel_log_write(func, s->error_level, "QEL00302", 0, false, "Unable to set %s: (%d) %s", name,
                (int) rc, text);
  return false;
}

static bool multi_opt_ok(qel_socket* s, const char* name, CURLMcode rc) {
  if (rc == CURLM_OK) return true;
  qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00365", 0, false,
                "Unable to set %s: (%d) %s", name, (int) rc, curl_multi_strerror(rc));
  return false;
}
#define OPEN_SET(s, opt, value) SOCKET_SET_IN((s), "qel_socket_connect_ex", opt, value)
#define MULTI_SET(s, opt, value) multi_opt_ok((s), #opt, curl_multi_setopt((s)->multi, opt, value))

// An allocation failure ends the process with code 12 instead of returning, so callers never hold
// a partly built list.
void socket_slist_append(curl_slist** list, const char* line) {
  curl_slist* grown = curl_slist_append(*list, line);
  if (!grown) qel_die(12, "Failed to allocate slist element");
  *list = grown;
}

// Every header line of a session is added here. A line break in a value
// would start a line of its own on the wire, so such a line is refused; the
// log names only the header, since its value may be a secret.
bool socket_header_append(qel_socket* s, const char* fn, const char* line) {
  // Example: "X-Token: a\r\nB: c" is refused. strcspn stops at ':', so the log shows only
  // "X-Token".
  if (strpbrk(line, "\r\n")) {
    qel_log_write(fn, s->error_level, "QEL00397", 0, false,
                  "Refused header %.*s: its value holds a line break", (int) strcspn(line, ":\r\n"),
                  line);
    return false;
  }
  socket_slist_append(&s->headers, line);
  return true;
}

int append_curl_header(qel_socket* s, const char* fmt, ...) {
  // A line that would be truncated is refused instead of being sent cut short.
  char line[QEL_SOCKET_TEXT];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t) n >= sizeof(line)) {
    qel_log_write(__func__, s->error_level, "QEL00325", 0, false, "Unable to add header %s", fmt);
    return -1;
  }
  // The handle's list pointer is cleared before the list changes and then set to the current head.
  // The result is -1 if the line was refused or the option failed; a refused line still
  // re-installs the unchanged list.
  curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, (curl_slist*) nullptr);
  bool added = socket_header_append(s, __func__, line);
  return SOCKET_SET(s, CURLOPT_HTTPHEADER, s->headers) && added ? 0 : -1;
}

// Removes only the first match. With exact false, any line that starts with text matches, so
// "Content-Encoding:" removes "Content-Encoding: gzip". The node is unlinked before it is freed,
// so the rest of the list survives.
int remove_curl_header(qel_socket* s, const char* text, bool exact) {
  curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, (curl_slist*) nullptr);
  size_t len = strlen(text);
  for (curl_slist** link = &s->headers; *link; link = &(*link)->next) {
    curl_slist* node = *link;
    bool match = exact ? strcmp(node->data, text) == 0 : strncmp(node->data, text, len) == 0;
    if (!match) continue;
    *link = node->next;
    node->next = nullptr;
    curl_slist_free_all(node);
    break;
  }
  return SOCKET_SET(s, CURLOPT_HTTPHEADER, s->headers) ? 0 : -1;
}

// Points every connection at host:port when the URL names another host. A
// target that is the URL host itself drops an earlier mapping, so that a
// redirect back home dials home again.
static int set_connect_to(qel_socket* s, const char* host, uint16_t port) {
  if (!s->url_host) return 0;
  if (strcmp(host, s->url_host) == 0) {
    if (!s->connect_to) return 0;
    if (!SOCKET_SET_IN(s, "set_base_url", CURLOPT_CONNECT_TO, (curl_slist*) nullptr))
      return CURLE_BAD_FUNCTION_ARGUMENT;
    curl_slist_free_all(s->connect_to);
    s->connect_to = nullptr;
    return 0;
  }
  // A bare IPv6 address is bracketed, as the mapping's syntax needs.
  bool bare_v6 = strchr(host, ':') && host[0] != '[';
  const char* lb = bare_v6 ? "[" : "";
  const char* rb = bare_v6 ? "]" : "";
  char entry[QEL_SOCKET_TEXT];
  // The entry has an empty source host and port, so it applies to any URL host. A zero port leaves
  // the target port empty. Example: "fe80::1" with port 8443 gives "::[fe80::1]:8443".
  int n = port ? snprintf(entry, sizeof(entry), "::%s%s%s:%hu", lb, host, rb, port)
               : snprintf(entry, sizeof(entry), "::%s%s%s:", lb, host, rb);
  if (n < 0 || (size_t) n >= sizeof(entry)) return CURLE_URL_MALFORMAT;
  curl_slist* list = nullptr;
  socket_slist_append(&list, entry);
  // The new list is installed before the old one is freed, so the handle never points at freed
  // memory. If installing fails, the earlier mapping stays in place.
  CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_CONNECT_TO, list);
  if (!socket_opt_ok(s, "set_base_url", "CURLOPT_CONNECT_TO", rc)) {
    curl_slist_free_all(list);
    return rc;
  }
  curl_slist_free_all(s->connect_to);
  s->connect_to = list;
  return 0;
}

int set_base_url(qel_socket* s, const char* password, const char* user, char* dest, bool https,
                 const char* host, uint16_t port) {
  if (!host) host = "";
  int rc = set_connect_to(s, host, port);
  if (rc != 0) return rc;
  bool mapped = s->url_host && strcmp(host, s->url_host) != 0;
  char userinfo[QEL_SOCKET_TEXT];
  int n = 0;
  if (user && *user && password && *password)
    n = snprintf(userinfo, sizeof(userinfo), "%s:%s@", user, password);
  else if (user && *user)
    n = snprintf(userinfo, sizeof(userinfo), "%s@", user);
  else
    userinfo[0] = '\0';
  if (n < 0 || (size_t) n >= sizeof(userinfo)) return CURLE_URL_MALFORMAT;
  const char* scheme = https ? "https" : "http";
  const char* name = mapped ? s->url_host : host;
  n = port ? snprintf(dest, QEL_SOCKET_TEXT, "%s://%s%s:%hu", scheme, userinfo, name, port)
           : snprintf(dest, QEL_SOCKET_TEXT, "%s://%s%s", scheme, userinfo, name);
  if (n < 0 || n >= QEL_SOCKET_TEXT) {
    dest[0] = '\0';
    return CURLE_URL_MALFORMAT;
  }
  return 0;
}

// Returns false when the line would not fit in size. A missing customer UUID prints as empty; a
// missing host UUID prints NO_HOST_UUID.
bool qel_socket_subject_line(char* out, size_t size, const char* host_uuid) {
  const qel_settings* cfg = qel_cfg;
  int n = snprintf(out, size, SUBJECT_FORMAT, cfg && cfg->cust_uuid ? cfg->cust_uuid : "", qel_config_inst_type_name(),
                   host_uuid && *host_uuid ? host_uuid : NO_HOST_UUID);
  return n >= 0 && (size_t) n < size;
}

// Runs when a session opens and before each send. The subject line is replaced every time, so a
// host UUID set later is picked up. The role line is added once, after which role_header is
// cleared. Content-Encoding is touched only when it differs from the recorded value; NULL or empty
// removes it.
int socket_identity_headers(qel_socket* s, const char* content_encoding) {
  const qel_settings* cfg = qel_cfg;
  if (s->subject_header) {
    remove_curl_header(s, "X-SSL-Certificate-Subject:", false);
    char line[QEL_SOCKET_TEXT];
    if (!qel_socket_subject_line(line, sizeof line, cfg ? cfg->host_uuid : nullptr)) {
      qel_log_write("append_curl_header", s->error_level, "QEL00325", 0, false, "Unable to add header %s",
                    SUBJECT_FORMAT);
      return -1;
    }
    if (append_curl_header(s, "%s", line) != 0) return -1;
  }
  if (s->role_header && cfg && cfg->role_instance_uuid && *cfg->role_instance_uuid) {
    if (append_curl_header(s, "X-Role-Inst-ID: %s", cfg->role_instance_uuid) != 0) return -1;
    s->role_header = 0;
  }
  const char* wanted = content_encoding ? content_encoding : "";
  if (strcmp(wanted, s->content_encoding) != 0) {
    remove_curl_header(s, "Content-Encoding:", false);
    if (*wanted && append_curl_header(s, "Content-Encoding: %s", wanted) != 0) return -1;
    qel_snprintf(s->content_encoding, sizeof(s->content_encoding), "%s", wanted);
  }
  return 0;
}

void socket_reset_response(qel_socket* s) {
  // The whole capacity is zeroed, so bytes from the previous response do not linger in reused
  // memory.
  if (s->response.data) memset(s->response.data, 0, s->response.capacity);
  if (s->response.capacity > RESPONSE_KEEP_LIMIT) qel_buffer_free(&s->response);
  s->response.length = 0;
  s->response_pos = 0;
  s->body_received = 0;
  s->body_overflow = 0;
  s->content_left = -1;
  s->user_buf = nullptr;
  s->user_wanted = 0;
  s->chunk_offset = 0;
  s->transfer_result = CURLE_OK;
  s->writer_paused = 0;
}

// Safe to call on a half-built session because each handle is checked. The easy handle is detached
// from the multi handle before either is cleaned up.
static void socket_free(qel_socket* s) {
  if (s->multi && s->easy) curl_multi_remove_handle(s->multi, s->easy);
  if (s->easy) curl_easy_cleanup(s->easy);
  if (s->multi) curl_multi_cleanup(s->multi);
  curl_slist_free_all(s->headers);
  curl_slist_free_all(s->connect_to);
  qel_buffer_free(&s->stored_headers);
  if (s->response.data) memset(s->response.data, 0, s->response.capacity);
  qel_buffer_free(&s->response);
  qel_xfree(s);
}

static int alpn_select_callback(SSL*, unsigned char** out, unsigned char* outlen,
                                const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  // The result of the selection is ignored and success is always reported, so the handshake goes
  // on whatever the server offers.
  SSL_select_next_proto(out, outlen, in, inlen, h2, sizeof(h2));
  return SSL_TLSEXT_ERR_OK;
}

// HTTP/2 with prior knowledge over TLS: offer "h2" ourselves, since libcurl
// does not negotiate in that mode. A verified server's certificate refused
// for its dates is noted for the failure's line.
static CURLcode ssl_ctx_callback(CURL*, void* ctx, void* data) {
  static const unsigned char h2[] = {2, 'h', '2'};
  // s is the session set as CURLOPT_SSL_CTX_DATA. The callback is installed either for prior
  // knowledge or for verification, never twice.
  qel_socket* s = (qel_socket*) data;
  if (s->h2_prior) {
    SSL_CTX_set_next_proto_select_cb((SSL_CTX*) ctx, alpn_select_callback, nullptr);
    SSL_CTX_set_alpn_protos((SSL_CTX*) ctx, h2, sizeof(h2));
  }
  if (s->verifying) socket_tls_watch_verification(s, (SSL_CTX*) ctx);
  return CURLE_OK;
}

static bool set_ssl_ctx_callback(qel_socket* s) {
  return OPEN_SET(s, CURLOPT_SSL_CTX_DATA, s) && OPEN_SET(s, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
}

// Step 5-7 of the opening: cookies, connection reuse limits, Unix socket.
static bool open_connection_opts(qel_socket* s, const qel_http_conn* c) {
  // The share and the cookie engine are set under the process lock, the same lock the share
  // callbacks take. An empty COOKIEFILE turns cookies on without reading a file. Only the
  // COOKIEFILE result is checked.
  if (c->share_cookies) {
    qel_lock_process();
    OPEN_SET(s, CURLOPT_SHARE, g_share);
    bool ok = OPEN_SET(s, CURLOPT_COOKIEFILE, "");
    qel_unlock_process();
    if (!ok) return false;
  }
  // Keeps one cached connection, no pipelining and one stream at a time, and does not reuse a
  // connection older than 600 seconds.
  if (!OPEN_SET(s, CURLOPT_MAXCONNECTS, 1L) || !MULTI_SET(s, CURLMOPT_MAXCONNECTS, 1L) ||
      !MULTI_SET(s, CURLMOPT_PIPELINING, 0L) || !MULTI_SET(s, CURLMOPT_MAX_CONCURRENT_STREAMS, 1L) ||
      !OPEN_SET(s, CURLOPT_MAXAGE_CONN, 600L))
    return false;
  return !c->unix_socket_path || OPEN_SET(s, CURLOPT_UNIX_SOCKET_PATH, c->unix_socket_path);
}

// Steps 8-12: base URL, path prefix, header lines, identity headers.
static bool open_header_opts(qel_socket* s, const qel_http_conn* c, bool subject, bool role) {
  // url_host must be set before set_base_url, which reads it to decide whether to map. The pointer
  // is borrowed from c.
  s->url_host = c->url_host;
  if (set_base_url(s, c->password, c->user, s->base_url, c->use_https, c->host, c->port) != 0) {
    qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00302", 0, false,
                  "Unable to set %s: (%d) %s", "base URL", (int) CURLE_URL_MALFORMAT,
                  "host or user does not fit the URL");
    return false;
  }
  if (c->path_prefix &&
      qel_snprintf(s->path_prefix, sizeof(s->path_prefix), "%s", c->path_prefix) >=
          (int) sizeof(s->path_prefix)) {
    qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00302", 0, false,
                  "Unable to set %s: (%d) %s", "path prefix", (int) CURLE_URL_MALFORMAT,
                  "path prefix too long");
    return false;
  }
  // Configured headers and the Accept line pass the line-break check. The empty "Expect:" line
  // stops libcurl from sending "Expect: 100-continue"; its result is not checked.
  for (int32_t i = 0; i < c->header_count; i++)
    if (!socket_header_append(s, "qel_socket_connect_ex", c->headers[i])) return false;
  if (c->accept && *c->accept) {
    qel_snprintf(s->content_type, sizeof(s->content_type), "%s", c->accept);
    s->accept_set = 1;
    char line[QEL_SOCKET_SHORT];
    qel_snprintf(line, sizeof(line), "Accept: %s", c->accept);
    if (!socket_header_append(s, "qel_socket_connect_ex", line)) return false;
  }
  socket_header_append(s, "qel_socket_connect_ex", "Expect:");
  // The list is installed before the identity headers, because append_curl_header detaches it and
  // installs it again.
  if (!OPEN_SET(s, CURLOPT_HTTPHEADER, s->headers)) return false;
  s->subject_header = subject;
  s->role_header = role;
  return socket_identity_headers(s, nullptr) == 0;
}

// Steps 13-17: encodings, HTTP version, TLS negotiation, TCP.
static bool open_protocol_opts(qel_socket* s, const qel_http_conn* c) {
  // An empty string accepts every encoding libcurl supports, while NULL turns decoding off.
  OPEN_SET(s, CURLOPT_ACCEPT_ENCODING, c->accept_encoding ? "" : (const char*) nullptr);
  // A value of 1 selects HTTP/1.0, 2 selects negotiated HTTP/2, 3 selects HTTP/2 with prior
  // knowledge, and anything else selects HTTP/1.1.
  long version = c->http_version == 1   ? CURL_HTTP_VERSION_1_0
                 : c->http_version == 2 ? CURL_HTTP_VERSION_2_0
                 : c->http_version == 3 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                        : CURL_HTTP_VERSION_1_1;
  if (!OPEN_SET(s, CURLOPT_HTTP_VERSION, version)) return false;
  // libcurl 7.88 breaks the second request on a reused connection with
  // prior knowledge ("Error in the HTTP2 framing layer"): one per request.
  if (c->http_version == 3 && !OPEN_SET(s, CURLOPT_FORBID_REUSE, 1L)) return false;
  // NPN and ALPN are on only for HTTPS with version 2. With prior knowledge, the context callback
  // offers h2 instead.
  long negotiate = c->use_https && c->http_version == 2 ? 1L : 0L;
  if (!OPEN_SET(s, CURLOPT_SSL_ENABLE_NPN, negotiate) ||
      !OPEN_SET(s, CURLOPT_SSL_ENABLE_ALPN, negotiate))
    return false;
  // Set here, before open_tls_opts runs, so that open_tls_opts does not install the callback a
  // second time.
  s->h2_prior = c->use_https && c->http_version == 3;
  if (s->h2_prior && !set_ssl_ctx_callback(s)) return false;
  return OPEN_SET(s, CURLOPT_TCP_NODELAY, 1L);
}

// Keeps the proxy in use for the line of a failed transfer: shown without
// its user information.
static void note_proxy(qel_socket* s, const char* proxy, bool explicit_proxy) {
  qel_socket_safe_url(proxy, s->proxy_shown, sizeof(s->proxy_shown));
  s->proxy_explicit = explicit_proxy;
  // Records whether the given text had user information, which the shown copy leaves out.
  s->proxy_credentials = strchr(proxy, '@') != nullptr;
}

static bool open_proxy_opts(qel_socket* s, const qel_http_conn* c) {
  if (c->proxy) {
    note_proxy(s, c->proxy, true);
    qel_log_write("qel_socket_connect_ex", QEL_LOG_TRACE, "QEL00351", 0, false,
                  "Using explicit proxy: %s", s->proxy_shown);
    return OPEN_SET(s, CURLOPT_PROXY, c->proxy);
  }
  // Without an explicit proxy, the WinHTTP configuration is consulted for the host being dialled.
  // An empty CURLOPT_PROXY turns off proxy use, including proxies set in environment variables.
  const char* proxy = wnq_socket_get_host_proxy(c->host ? c->host : "", c->use_https);
  if (proxy) note_proxy(s, proxy, false);
  qel_log_write("qel_socket_connect_ex", QEL_LOG_TRACE, "QEL00343", 0, false,
                "Using imported Windows proxy: %s", proxy ? s->proxy_shown : "(null)");
  return OPEN_SET(s, CURLOPT_PROXY, proxy ? proxy : "");
}

// Neither CA file can be read, so verification will fail: says which files
// are missing and where each comes from, at every attempt (the session's
// own error follows).
static void log_no_ca_file(qel_socket* s, const char* ca_file, int error) {
  qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00399", error, false,
                "No CA bundle to verify the server with: neither %s nor %s.current can be read; "
                "the install step lays out the supervisor's built-in bundle as %s (install again "
                "to restore it), and the supervisor's service writes it as %s.current when it starts",
                ca_file, ca_file, ca_file, ca_file);
}

// The server is verified against the CA file: one that others could have
// written (or replaced) would let them vouch for any server.
static bool ca_file_trusted(qel_socket* s, const char* path) {
  // Clears any earlier failure so that plat_checked_failure describes this check.
  plat_checked_clear();
  if (plat_checked_path(path, S_IFREG) == 0) return true;
  qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00410", 0, false,
                "Refusing to verify the server with the CA file %s; it must belong to root or the "
                "service's user and be writable by no one else, nor the folders above it",
                plat_checked_failure());
  return false;
}

// The CA file to verify against: "<ca_file>.current" when it is readable.
static bool pick_ca_file(qel_socket* s, const char* ca_file, char* out) {
  // With no CA file, out stays empty and CURLOPT_CAINFO is not set, so libcurl's default bundle
  // applies.
  if (!ca_file) {
    out[0] = '\0';
    return true;
  }
  if (qel_snprintf(out, CA_PATH_SIZE, "%s.current", ca_file) >= CA_PATH_SIZE) {
    qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00302", 0, false,
                  "Unable to set %s: (%d) %s", "CURLOPT_CAINFO", (int) CURLE_BAD_FUNCTION_ARGUMENT,
                  "CA file path too long");
    return false;
  }
  // Example: for "/etc/q/ca.pem", "/etc/q/ca.pem.current" is used if readable, otherwise
  // "/etc/q/ca.pem". If neither can be read, the problem is logged and true is returned without
  // the ownership check, and verification then fails at the handshake.
  if (plat_crt_access(out, PLAT_ACCESS_READ) != 0) {
    qel_snprintf(out, CA_PATH_SIZE, "%s", ca_file);
    if (plat_crt_access(ca_file, PLAT_ACCESS_READ) != 0) {
      log_no_ca_file(s, ca_file, errno);
      return true;
    }
  }
  return ca_file_trusted(s, out);
}

static bool open_tls_opts(qel_socket* s, const qel_http_conn* c) {
  // Plain HTTP sets no TLS options.
  if (!c->use_https) {
    s->scheme = QEL_SOCKET_SCHEME_HTTP;
    return true;
  }
  if (c->verify_server) {
    char ca[CA_PATH_SIZE];
    if (!pick_ca_file(s, c->ca_file, ca)) return false;
    qel_snprintf(s->verify_file, sizeof s->verify_file, "%s", ca);
    // VERIFYHOST 2 also checks that the certificate names the host.
    if ((ca[0] && !OPEN_SET(s, CURLOPT_CAINFO, ca)) || !OPEN_SET(s, CURLOPT_SSL_VERIFYPEER, 1L) ||
        !OPEN_SET(s, CURLOPT_SSL_VERIFYHOST, 2L))
      return false;
    s->verifying = 1;
    if (!s->h2_prior && !set_ssl_ctx_callback(s)) return false;
  } else if (!OPEN_SET(s, CURLOPT_SSL_VERIFYPEER, 0L) || !OPEN_SET(s, CURLOPT_SSL_VERIFYHOST, 0L)) {
    return false;
  }
  // Only the certificate path is copied into the session; the key path is passed to libcurl as
  // given.
  if (c->use_client_cert) {
    qel_snprintf(s->client_cert, sizeof s->client_cert, "%s", c->cert_file ? c->cert_file : "");
    if (!OPEN_SET(s, CURLOPT_SSLCERT, c->cert_file) || !OPEN_SET(s, CURLOPT_SSLKEY, c->key_file)) return false;
  }
  s->scheme = QEL_SOCKET_SCHEME_HTTPS;
  return true;
}

// -1 marks sock and content_left as unset. A quiet session logs failures at trace level.
// max_retries 0 means 10. If either libcurl handle cannot be made, the session is freed and NULL
// is returned.
static qel_socket* socket_create(const qel_http_conn* c, int trace) {
  qel_socket* s = (qel_socket*) qel_xcalloc(1, sizeof(qel_socket));
  s->sock = -1;
  s->content_left = -1;
  s->error_level = c->quiet ? QEL_LOG_TRACE : QEL_LOG_ERROR;
  s->store_headers = c->store_headers;
  s->ignore_errors = c->ignore_http_errors;
  s->follow_redirects = c->follow_redirects;
  s->retry_on_status = c->retry_on_status;
  s->retry_limit = c->max_retries ? c->max_retries : 10;
  s->trace = trace;
  s->multi = curl_multi_init();
  if (!s->multi) {
    qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00366", 0, false,
                  "Unable to do curl_multi_init");
    socket_free(s);
    return nullptr;
  }
  s->easy = curl_easy_init();
  if (!s->easy) {
    qel_log_write("qel_socket_connect_ex", s->error_level, "QEL00300", 0, false,
                  "Unable to do curl_easy_init");
    socket_free(s);
    return nullptr;
  }
  return s;
}

qel_socket* qel_socket_connect_ex(const qel_http_conn* c, bool subject_header, bool role_header,
                                  int trace) {
  // A timeout below 1 ms takes the default. The transfer timeout is only stored on the session.
  long connect_ms = c->connect_timeout_ms < 1 ? QEL_SOCKET_DEFAULT_TIMEOUT_MS : c->connect_timeout_ms;
  uint32_t transfer_ms =
      c->transfer_timeout_ms < 1 ? QEL_SOCKET_DEFAULT_TIMEOUT_MS : (uint32_t) c->transfer_timeout_ms;
  qel_socket* s = socket_create(c, trace);
  if (!s) return nullptr;
  // The error buffer is set first so that every later failing option can report libcurl's text.
  // Protocol options come before TLS options so that h2_prior is known there. libcurl itself never
  // follows redirects. Tracing is installed only after all of these succeed.
  bool ok = SOCKET_SET(s, CURLOPT_ERRORBUFFER, s->error_text) && open_connection_opts(s, c) &&
            open_header_opts(s, c, subject_header, role_header) && open_protocol_opts(s, c) &&
            open_proxy_opts(s, c) && SOCKET_SET(s, CURLOPT_FOLLOWLOCATION, 0L) &&
            open_tls_opts(s, c);
  if (ok && trace != 0) socket_install_trace(s);
  ok = ok && SOCKET_SET(s, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
       SOCKET_SET(s, CURLOPT_NOPROGRESS, 1L) && SOCKET_SET(s, CURLOPT_NOSIGNAL, 1L);
  // Any failure frees the half-built session and returns NULL.
  if (!ok) {
    socket_free(s);
    return nullptr;
  }
  s->transfer_timeout_ms = transfer_ms;
  return s;
}

void qel_socket_close(qel_socket* s, bool clear_cookies) {
  if (!s) return;
  // With shared cookies, "ALL" erases the cookie store shared by every session, not only this
  // session's cookies.
  if (clear_cookies) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00353", 0, false, "Clearing HTTP session cookies");
    SOCKET_SET(s, CURLOPT_COOKIELIST, "ALL");
  }
  socket_free(s);
}

int qel_socket_send_header(qel_socket* s, int32_t body_length, const char* content_encoding) {
  // A negative body length is refused. The body fields and the response state are reset before the
  // identity headers are refreshed for the new request.
  if (body_length < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00326", 0, false,
                  "Invalid data sizes (header_len %d, packet_len %d)", 0, body_length);
    return -1;
  }
  s->body = nullptr;
  s->body_length = 0;
  s->body_pos = 0;
  socket_reset_response(s);
  return socket_identity_headers(s, content_encoding);
}

// What the line of a failed transfer says beside libcurl's words, which
// name neither the part that failed nor what to change: a proxy that
// refused the tunnel or could not be reached, the built-in controller name
// that resolved nowhere, a server that does not speak TLS, and of a failed
// TLS exchange the name checked, the CA file the server's certificate was
// checked against, the dates of a server certificate refused for them, and
// the server's refusal of the client certificate. The dates are noted by a
// verification callback that changes no outcome.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "libqel/buffer.h"
#include "libqel/credentials.h"
#include "libqel/socket_priv.h"

// --- dates of a refused server certificate

static int session_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

static void note_cert_dates(qel_socket* s, X509* cert, int error, int depth) {
  s->cert_date_error = error;
  s->cert_date_depth = depth;
  s->cert_subject[0] = '\0';
  BIO* b = BIO_new(BIO_s_mem());
  if (b && X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    int n = BIO_read(b, s->cert_subject, (int) sizeof s->cert_subject - 1);
    s->cert_subject[n > 0 ? n : 0] = '\0';
  }
  BIO_free(b);
  qel_credentials_time_text(X509_get0_notBefore(cert), s->cert_not_before, sizeof s->cert_not_before);
  qel_credentials_time_text(X509_get0_notAfter(cert), s->cert_not_after, sizeof s->cert_not_after);
}

// Notes a certificate that verification refuses for its dates; returns
// verification's own result unchanged.
static int verify_note_dates(int ok, X509_STORE_CTX* store) {
  int error = X509_STORE_CTX_get_error(store);
  if (ok || (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID)) return ok;
  SSL* ssl = (SSL*) X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
  qel_socket* s = ssl ? (qel_socket*) SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), session_index()) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (s && cert && !s->cert_date_error) note_cert_dates(s, cert, error, X509_STORE_CTX_get_error_depth(store));
  return ok;
}

void socket_tls_watch_verification(qel_socket* s, SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, session_index(), s);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verify_note_dates);
}

// A server certificate out of its dates: whose it is, its dates and the
// clock that judged them, which may be the one that is wrong.
static bool out_of_dates(const qel_socket* s, CURLcode rc, const char*, char* out, size_t size) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION || !s->cert_date_error) return false;
  const char* peer = s->url_host ? "controller" : "server";
  char now[QEL_CERT_TIME_TEXT], whose[QEL_SOCKET_TEXT];
  qel_credentials_time_text(nullptr, now, sizeof now);
  if (s->cert_date_depth == 0)
    qel_snprintf(whose, sizeof whose, "the %s's certificate", peer);
  else
    qel_snprintf(whose, sizeof whose, "the certificate of a CA in the %s's chain", peer);
  bool expired = s->cert_date_error == X509_V_ERR_CERT_HAS_EXPIRED;
  qel_snprintf(out, size,
               " (%s (%s) is valid from %s to %s and %s by this host's clock (%s): %s, or set this host's "
               "clock right if it is wrong)",
               whose, s->cert_subject, s->cert_not_before, s->cert_not_after,
               expired ? "has expired" : "is not valid yet", now,
               expired ? "renew the certificate" : "give the server a certificate that is valid now");
  return true;
}

// --- the name checked and the CA file

// A certificate that does not carry the URL's host name: on a session whose
// URL names another host than it dials (the controller's), the name checked
// is the built-in controller name, which the user may never have typed.
static bool name_check_origin(const qel_socket* s, CURLcode rc, const char* text, char* out,
                              size_t size) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION || !s->url_host || !strstr(text, "host name")) return false;
  const char* dialled = s->connect_to ? s->connect_to->data + 2 : s->url_host;
  qel_snprintf(out, size,
               " (the name checked is %s, the controller name built into this program "
               "(QX_CONTROLLER_HOST): the controller's certificate must carry it; -H and -P "
               "choose only the address dialled, %s)",
               s->url_host, dialled);
  return true;
}

static bool ends_with(const char* text, const char* end) {
  size_t n = strlen(text), m = strlen(end);
  return n >= m && strcmp(text + n - m, end) == 0;
}

// OpenSSL's texts for a chain that ends in no CA of the file (it calls one
// that ends in a root the file lacks self-signed); an expired or revoked
// certificate has others.
static bool unknown_issuer(const char* text) {
  static const char* const texts[] = {"self-signed", "self signed", "issuer certificate",
                                      "unable to verify the first certificate"};
  for (const char* t : texts)
    if (strstr(text, t)) return true;
  return false;
}

// A server certificate that no CA of the file signs: which file it was
// checked against, and what to change.
static bool unsigned_by_bundle(const qel_socket* s, CURLcode rc, const char* text, char* out,
                               size_t size) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION || !s->verify_file[0] || !unknown_issuer(text)) return false;
  const char* whence =
      ends_with(s->verify_file, ".current")
          ? ", the CA bundle built into the supervisor (QX_CA_BUNDLE), which it writes there at its start"
      : ends_with(s->verify_file, "/ca_crt.pem")
          ? ", which the install step lays out as the CA bundle built into the supervisor (QX_CA_BUNDLE)"
          : "";
  qel_snprintf(out, size,
               " (the server's certificate was checked against %s%s; no CA in it signs the "
               "certificate: give the server a certificate from a CA in that bundle, or build the "
               "agent with -DQX_CA_BUNDLE naming the CA that signs it)",
               s->verify_file, whence);
  return true;
}

// --- the client certificate

// The server's refusal of the client certificate: a TLS alert, or (under
// TLS 1.3, where the alert comes after the handshake and a client quicker to
// use the connection than to read it sees it closed instead) a connection
// closed without an answer on a session the server has not answered yet.
// Once the server has answered the session with this certificate, a closed
// connection is more likely a proxy or the network: the certificate is
// named as a possibility only.
static bool client_cert_refused(const qel_socket* s, CURLcode rc, const char* text, char* out,
                                size_t size) {
  if (!s->client_cert[0]) return false;
  static const char* const alerts[] = {"alert unknown ca", "alert bad certificate", "alert certificate unknown",
                                       "alert certificate required"};
  bool alert = false;
  for (const char* a : alerts) alert = alert || strstr(text, a);
  long status = 0;
  bool unanswered = (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) &&
                    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 0;
  if (!alert && !unanswered) return false;
  if (!alert && s->answered) {
    qel_snprintf(out, size,
                 " (the connection was closed without an answer after the server had answered this session: "
                 "a proxy or the network on the way may have dropped it, or the server may now refuse the "
                 "client certificate %s)",
                 s->client_cert);
    return true;
  }
  qel_snprintf(out, size,
               " (the server %s the client certificate %s: it does not trust the CA that issued "
               "it; the certificate and its key must come from the CA of this server's own "
               "deployment)",
               alert ? "refused"
                     : "closed the connection right after the TLS handshake without an answer, as it does when "
                       "it refuses",
               s->client_cert);
  return true;
}

// --- the proxy, the name and the server dialled

// The host and port the session dials: the mapped controller address, else
// the URL's own.
static const char* dialled(const qel_socket* s) {
  if (s->connect_to) return s->connect_to->data + 2;
  const char* sep = strstr(s->base_url, "://");
  const char* host = sep ? sep + 3 : s->base_url;
  const char* at = strchr(host, '@');
  return at ? at + 1 : host;
}

static const char* proxy_origin(const qel_socket* s) {
  return s->proxy_explicit ? "--proxy" : "the system's proxy settings";
}

// A proxy that answered CONNECT with a refusal: no TLS handshake took place,
// so neither the server nor its certificates had a say.
static bool proxy_refused(const qel_socket* s, CURLcode, const char*, char* out, size_t size) {
  long code = 0;
  if (!s->proxy_shown[0] || curl_easy_getinfo(s->easy, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK ||
      code < 300)
    return false;
  const char* origin = proxy_origin(s);
  char cause[QEL_SOCKET_TEXT];
  if ((code == 401 || code == 407) && s->proxy_credentials)
    qel_snprintf(cause, sizeof cause, "it did not take the credentials; check the credentials in %s", origin);
  else if (code == 401 || code == 407)
    qel_snprintf(cause, sizeof cause, "it asks for credentials; give them in %s",
                 s->proxy_explicit ? "--proxy as http://user:password@host:port" : origin);
  else if (code == 403)
    qel_snprintf(cause, sizeof cause, "it does not allow a tunnel to %s; check the proxy's rules and %s",
                 dialled(s), origin);
  else
    qel_snprintf(cause, sizeof cause, "check %s and that the proxy can reach %s", origin, dialled(s));
  qel_snprintf(out, size,
               " (the proxy %s answered the tunnel to %s with %ld, before any TLS handshake with the "
               "server: %s)",
               s->proxy_shown, dialled(s), code, cause);
  return true;
}

static bool proxy_unreachable(const qel_socket* s, CURLcode rc, const char*, char* out, size_t size) {
  if (!s->proxy_shown[0] || (rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_PROXY)) return false;
  qel_snprintf(out, size,
               " (the proxy %s (%s) could not be reached: check that it runs there and that %s names it)",
               s->proxy_shown, proxy_origin(s), proxy_origin(s));
  return true;
}

// The controller session dials the name built into the program when no
// other host was named; that it resolves nowhere says the host was left out.
static bool built_in_name(const qel_socket* s, CURLcode rc, const char*, char* out, size_t size) {
  if (rc != CURLE_COULDNT_RESOLVE_HOST || !s->url_host || s->connect_to) return false;
  qel_snprintf(out, size,
               " (%s is the controller name built into this program (QX_CONTROLLER_HOST), dialled because "
               "-H was never given: name the controller with -H, and keep it with configure -H)",
               s->url_host);
  return true;
}

// OpenSSL's words for a first answer that is no TLS record, or a peer that
// closed the connection in the handshake.
static bool not_tls(const qel_socket* s, CURLcode rc, const char* text, char* out, size_t size) {
  if (rc != CURLE_SSL_CONNECT_ERROR) return false;
  bool plain = strstr(text, "wrong version number") != nullptr;
  if (!plain && !strstr(text, "SSL_ERROR_SYSCALL")) return false;
  qel_snprintf(out, size, " (the server at %s does not speak TLS: it %s%s)", dialled(s),
               plain ? "answered the handshake in plain text" : "closed the connection in the handshake",
               s->url_host ? "; check that -P names the controller's HTTPS port" : "");
  return true;
}

void socket_failure_hint(const qel_socket* s, CURLcode rc, const char* text, char* out, size_t size) {
  using hint = bool (*)(const qel_socket*, CURLcode, const char*, char*, size_t);
  static const hint hints[] = {proxy_refused, proxy_unreachable, built_in_name, not_tls, out_of_dates,
                               name_check_origin, unsigned_by_bundle, client_cert_refused};
  out[0] = '\0';
  for (hint h : hints)
    if (h(s, rc, text, out, size)) return;
}

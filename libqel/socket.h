// The HTTP session layer: every HTTP and HTTPS exchange of the library goes
// through one qel_socket over libcurl. socket.cpp opens and closes sessions
// and keeps their header lines; socket_request.cpp runs requests (redirects,
// retries, answer checks, body reading and the debug trace).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libqel/buffer.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;
struct ssl_st;

// What a caller fills to open a session. Start from all zero; the texts and
// header lines must stay valid while the session is opened.
struct qel_http_conn {
  const char* host;              // host to dial
  uint16_t port;                 // 0: the protocol's default
  const char* url_host;          // host named in URLs; when it differs, connections map to host:port
  const char* unix_socket_path;  // dial this Unix-domain socket instead of TCP
  const char* user;
  const char* password;
  const char* path_prefix;  // path of requests that name none (at most 255 characters)
  int32_t header_count;
  const char* const* headers;  // "Name: value" lines sent with every request
  const char* proxy;           // NULL: the system proxy; "": no proxy
  uint8_t use_https;
  uint8_t verify_server;
  uint8_t use_client_cert;
  uint8_t spare;
  const char* ca_file;
  const char* cert_file;
  const char* key_file;
  int32_t connect_timeout_ms;   // below 1: 120000
  int32_t transfer_timeout_ms;  // below 1: 120000
  uint8_t quiet;                // failures logged at trace level
  uint8_t ignore_http_errors;
  uint8_t share_cookies;
  uint8_t follow_redirects;
  uint8_t retry_on_status;
  uint32_t max_retries;  // retries and redirects per request; 0: 10
  const char* accept;    // Accept media type that answers must carry
  int32_t http_version;  // 1 HTTP/1.0, 2 HTTP/2, 3 HTTP/2 with prior knowledge, else 1.1
  uint8_t store_headers;
  uint8_t accept_encoding;  // offer every content encoding libcurl decodes
};

enum {
  QEL_SOCKET_SCHEME_HTTPS = 2,
  QEL_SOCKET_SCHEME_HTTP = 3,
  QEL_SOCKET_TEXT = 256,   // base URL, path prefix, error text, URLs
  QEL_SOCKET_PATH = 260,   // a CA or certificate file
  QEL_SOCKET_SHORT = 64,   // content type, content encoding, redirect user/password
  QEL_SOCKET_AGAIN = -11,  // qel_socket_recv_data: no data ready yet
};
constexpr int64_t QEL_SOCKET_MAX_LENGTH = 2147483647;
constexpr int32_t QEL_SOCKET_DEFAULT_TIMEOUT_MS = 120000;
constexpr uint32_t QEL_SOCKET_MAX_BUFFERED_BODY = 64 * 1024 * 1024;  // larger bodies are streamed

enum { QEL_HTTP_GET = 0, QEL_HTTP_POST = 1, QEL_HTTP_PUT = 2 };

// One session; zero-filled at creation, owned by the caller until closed.
// Callers read error_level, transfer_timeout_ms, last_status, retry_after_ms,
// headers_complete and the redirect_* fields directly.
struct qel_socket {
  CURL* easy;
  CURLM* multi;
  long long sock;  // the connection libcurl opened last; -1 when none
  ssl_st* tls;     // set only after a protocol switch
  curl_slist* headers;
  int32_t scheme;
  char base_url[QEL_SOCKET_TEXT];
  const char* url_host;
  curl_slist* connect_to;
  char path_prefix[QEL_SOCKET_TEXT];
  // Request body (not copied) and answer.
  const uint8_t* body;
  size_t body_length;
  size_t body_pos;
  qel_buffer response;
  uint32_t response_pos;
  uint64_t body_received;  // answer body bytes of this attempt, buffered or streamed
  uint64_t bytes_moved;    // every byte libcurl handed to or took from the callbacks
  // Streaming: the body goes straight into the caller's buffer.
  uint8_t* user_buf;
  size_t user_wanted;
  size_t chunk_offset;
  double content_left;  // body bytes still expected; -1 unknown
  int transfer_result;
  uint8_t writer_paused;
  char content_type[QEL_SOCKET_SHORT];
  uint8_t accept_set;
  uint8_t stream_requested;  // the next accepted answer's body is streamed
  uint8_t streaming;
  uint8_t paused;
  char error_text[QEL_SOCKET_TEXT];
  uint8_t subject_header;
  uint8_t role_header;
  uint8_t upgrade_requested;
  uint8_t switched;
  char content_encoding[QEL_SOCKET_SHORT];
  int32_t error_level;
  uint8_t store_headers;
  uint8_t ignore_errors;
  uint8_t follow_redirects;
  uint8_t retry_on_status;
  uint8_t body_overflow;  // a buffered body passed QEL_SOCKET_MAX_BUFFERED_BODY
  int32_t trace;          // 0 none, 1 full, 2 without data dumps
  uint32_t retry_limit;
  uint32_t retry_after_ms;
  char redirect_user[QEL_SOCKET_SHORT];
  char redirect_password[QEL_SOCKET_SHORT];
  char redirect_host[QEL_SOCKET_TEXT];
  uint16_t redirect_port;
  uint32_t transfer_timeout_ms;
  int32_t last_status;
  qel_buffer stored_headers;
  uint8_t headers_complete;  // the last attempt's answer headers ended (also when its transfer failed)
  uint8_t encoded_seen;
  const char* const* masked_lines;  // caller's "Name: value" lines masked in the trace
  int32_t masked_count;
  // What a failed TLS handshake was checked with, for its log line.
  char verify_file[QEL_SOCKET_PATH];  // the CA file the server was verified against; empty: none
  char client_cert[QEL_SOCKET_PATH];  // the client certificate presented; empty: none
  uint8_t verifying;     // the server's certificate is verified
  uint8_t h2_prior;      // HTTP/2 with prior knowledge over TLS: "h2" offered by us
  uint8_t answered;      // the server has answered a request of this session
  // The proxy the session goes through, for the line of a failed transfer.
  char proxy_shown[QEL_SOCKET_TEXT];  // without its user information; empty: none
  uint8_t proxy_explicit;             // named by the description (--proxy), not the system's
  uint8_t proxy_credentials;          // its URL carries user information
  // A server certificate that the last handshake refused for its dates.
  int32_t cert_date_error;  // X509_V_ERR_CERT_HAS_EXPIRED or _NOT_YET_VALID; 0 none
  int32_t cert_date_depth;  // 0 the server's own, else a CA of its chain
  char cert_subject[QEL_SOCKET_TEXT];
  char cert_not_before[QEL_SOCKET_SHORT];
  char cert_not_after[QEL_SOCKET_SHORT];
};

// --- sessions (socket.cpp)

// Once per process: libcurl on the library's allocator and the shared
// cookie store.
bool qel_socket_init();
// trace: 0 none, 1 full trace, 2 trace without data dumps.
qel_socket* qel_socket_connect_ex(const qel_http_conn* conn, bool subject_header,
                                  bool role_header, int trace);
// The controller session (socket_controller.cpp).
qel_socket* qel_socket_connect();
void qel_socket_close(qel_socket* s, bool clear_cookies);
// Resets the per-request state and brings the identity and Content-Encoding
// header lines up to date before a packet is sent.
int qel_socket_send_header(qel_socket* s, int32_t body_length, const char* content_encoding);
int append_curl_header(qel_socket* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int remove_curl_header(qel_socket* s, const char* text, bool exact);
// Builds "scheme://[user[:password]@]host[:port]" into dest (QEL_SOCKET_TEXT
// bytes), mapping connections when the session's URL host differs from
// host. 0, or a libcurl error code (CURLE_URL_MALFORMAT when it does not fit).
int set_base_url(qel_socket* s, const char* password, const char* user, char* dest, bool https,
                 const char* host, uint16_t port);

// --- requests (socket_request.cpp)

// Sends a request with body (method QEL_HTTP_*); timeout_ms 0 means the
// session's transfer time-out. 0 for an accepted answer, else -1.
int qel_socket_request(qel_socket* s, const char* path, const char* const* headers,
                       int32_t header_count, const void* body, size_t body_length,
                       uint32_t timeout_ms, int method);
// True when the last request failed before any connection was made (the
// peer refused, or the connect time-out passed).
bool qel_socket_never_connected(qel_socket* s);
// True when the last request failed because the peer ended its HTTP/2
// stream before any answer header was handed over.
bool qel_socket_stream_ended_unanswered(qel_socket* s);
int qel_socket_send_request(qel_socket* s, const char* path, int method,
                            const char* const* headers, int32_t header_count,
                            uint32_t timeout_ms);
// Asks that the body of the next request's accepted answer be handed over
// through qel_socket_recv_data as it arrives instead of being buffered.
void qel_socket_stream_body(qel_socket* s);
// >0 bytes copied, 0 at the end, QEL_SOCKET_AGAIN when nothing is ready yet
// (streaming only), other negative values on error.
int qel_socket_recv_data(qel_socket* s, void* buf, int32_t n);
int64_t qel_socket_get_response_length(qel_socket* s);
// Value of the first stored header of that (lower-case) name, or NULL.
const char* qel_socket_get_header(qel_socket* s, const char* name);

// Splits an http or https URL in place; the outputs point into text.
bool qel_url_split(char* text, bool* https, char** user, char** password, char** host,
                   uint16_t* port, char** path);
uint32_t qel_time_remaining_ms(uint32_t budget_ms, time_t start_s);
int qel_hex_encode(char* dst, size_t n, const uint8_t* bytes, size_t dst_size);

// The identity line "X-SSL-Certificate-Subject: ..." for the customer id
// and instance type in force and host_uuid (NULL or empty: all zeros);
// false when it does not fit size bytes.
bool qel_socket_subject_line(char* out, size_t size, const char* host_uuid);

// Copies url into out (size bytes) without user information and with the
// API key segment masked, for log lines.
void qel_socket_safe_url(const char* url, char* out, size_t size);

// Copies one header or trace line to out with the values of secret headers
// (Authorization, Proxy-Authorization, API key, tokens) and the API key
// segment masked.
void qel_socket_mask_line(const char* line, size_t len, char* out, size_t size);
// Header lines ("Name: value") of the caller whose values the debug trace
// masks as well, for lines that carry credentials of their own. The texts
// must stay valid while the session is open.
void qel_socket_mask_headers(qel_socket* s, const char* const* lines, int32_t count);

// Time seams: the clock in whole seconds, the shutdown-aware sleep in whole
// seconds and the random source of growing retry delays. NULL restores the
// real ones. For tests.
struct qel_socket_clock {
  time_t (*now)();
  bool (*sleep_s)(uint32_t seconds);
  int (*random)();
};
void qel_socket_set_clock(const qel_socket_clock* clock);

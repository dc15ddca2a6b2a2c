// One request on an open session: the request line and body, the drive loop
// over libcurl's multi interface, redirects the session follows itself,
// retries with Retry-After and growing delays inside the time budget, the
// checks on an accepted answer, stored answer headers and the protocol
// switch. Body reading, URL splitting and the debug trace are in
// socket_read.cpp.
#include <openssl/ssl.h>
#include <strings.h>

#include <cstring>

#include "libqel/buffer.h"
#include "libqel/log.h"
#include "libqel/socket_priv.h"
#include "platform/plat_winsock.h"

// Between attempts a stored-header buffer whose capacity passed this (8 MiB) is freed; a smaller
// one is kept for reuse.
enum { RESPONSE_KEEP_LIMIT = 8388608 };
// Options set for a request are logged under the public function's name.
#define REQUEST_SET(s, opt, value) SOCKET_SET_IN((s), "qel_socket_send_request", opt, value)

// Statuses repeated when the session enables retry_on_status; any other non-redirect failure ends
// the attempts.
static const long RETRY_STATUSES[] = {429, 500, 502, 503, 504};
// Redirects whose target user, password, host and port are remembered and, once the request is
// accepted, become the session's base URL for later requests.
static const long REMEMBERED_REDIRECTS[] = {300, 301, 305, 308};

template <size_t N>
static bool status_in(const long (&table)[N], long status) {
  for (long v : table)
    if (v == status) return true;
  return false;
}

// n bounds the comparison because header lines from libcurl are not NUL-terminated.
static bool starts_with_ci(const char* line, size_t n, const char* prefix) {
  size_t len = strlen(prefix);
  return n >= len && strncasecmp(line, prefix, len) == 0;
}

// --- callbacks

static int sockopt_callback(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  qel_socket* s = (qel_socket*) clientp;
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00376", 0, false, "Session %p opened socket %lld",
                s->easy, (long long) fd);
  // Only the primary connection's socket is recorded; protocol_switch needs it after a 101 answer.
  if (purpose == CURLSOCKTYPE_IPCXN) s->sock = fd;
  return CURL_SOCKOPT_OK;
}

static int closesocket_callback(void* clientp, curl_socket_t fd) {
  qel_socket* s = (qel_socket*) clientp;
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00377", 0, false, "Session %p closing socket %lld",
                s->easy, (long long) fd);
  // Forgetting the recorded socket when it closes keeps protocol_switch from using a closed
  // descriptor; the callback closes fd itself because libcurl hands the close over to it.
  if (s->sock == fd) s->sock = -1;
  plat_ws_closesocket((plat_socket) fd);
  return 0;
}

static size_t read_callback(char* out, size_t size, size_t count, void* userp) {
  qel_socket* s = (qel_socket*) userp;
  // Hands the body out from body_pos; returning 0 once it is exhausted ends the upload.
  // bytes_moved counts this as progress for the drive loop.
  size_t want = size * count;
  size_t left = s->body_length - s->body_pos;
  if (want > left) want = left;
  if (want) memcpy(out, s->body + s->body_pos, want);
  s->body_pos += want;
  s->bytes_moved += want;
  return want;
}

static int seek_callback(void* userp, curl_off_t offset, int origin) {
  qel_socket* s = (qel_socket*) userp;
  // libcurl rewinds the body when it must send it again; only absolute positions inside the body
  // are allowed, anything else fails the rewind.
  if (origin != SEEK_SET || offset < 0 || (size_t) offset > s->body_length) return CURL_SEEKFUNC_FAIL;
  s->body_pos = (size_t) offset;
  return CURL_SEEKFUNC_OK;
}

// Streaming hand-over: copies what the caller still wants from a chunk that
// libcurl may deliver again after a pause (chunk_offset bytes of it were
// handed over before).
static size_t writer_stream(qel_socket* s, const char* data, size_t n) {
  qel_log_write("writer_callback", QEL_LOG_DEBUG, "QEL00373", 0, false,
                "Session %p socket got %llu bytes, user len %llu, read offset %llu", s->easy,
                (unsigned long long) n, (unsigned long long) s->user_wanted,
                (unsigned long long) s->chunk_offset);
  s->writer_paused = 0;
  // libcurl delivers a paused chunk again whole. Example: a 1000-byte chunk with 300 bytes wanted
  // copies 300, sets chunk_offset 300 and pauses; delivered again with 4096 wanted, the other 700
  // are copied and all 1000 consumed. An offset past the whole chunk consumes it and shrinks by
  // its size.
  if (s->chunk_offset > n) {
    s->chunk_offset -= n;
    return n;
  }
  size_t rest = n - s->chunk_offset;
  // More than the caller wants: fill the caller's buffer and return CURL_WRITEFUNC_PAUSE so
  // libcurl keeps the chunk; writer_paused tells recv_stream the buffer filled.
  if (rest > s->user_wanted) {
    if (s->user_wanted) memcpy(s->user_buf, data + s->chunk_offset, s->user_wanted);
    s->chunk_offset += s->user_wanted;
    s->user_buf += s->user_wanted;
    s->user_wanted = 0;
    s->writer_paused = 1;
    qel_log_write("writer_callback", QEL_LOG_DEBUG, "QEL00374", 0, false,
                  "Session %p caller buffer is full, pausing transfer", s->easy);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (rest) memcpy(s->user_buf, data + s->chunk_offset, rest);
  s->user_buf += rest;
  s->user_wanted -= rest;
  s->chunk_offset = 0;
  return n;
}

static size_t writer_callback(char* data, size_t size, size_t count, void* userp) {
  qel_socket* s = (qel_socket*) userp;
  size_t n = size * count;
  s->bytes_moved += n;
  if (s->streaming) return writer_stream(s, data, n);
  // A buffered body stops at QEL_SOCKET_MAX_BUFFERED_BODY: returning less than n makes libcurl
  // fail the transfer with a write error. The limit is logged only while body_overflow is still
  // unset.
  if (s->response.length + (uint64_t) n > QEL_SOCKET_MAX_BUFFERED_BODY) {
    if (!s->body_overflow)
      qel_log_write(__func__, s->error_level, "QEL00390", 0, false,
                    "Response body of session %p exceeds %u bytes", s->easy,
                    (unsigned) QEL_SOCKET_MAX_BUFFERED_BODY);
    s->body_overflow = 1;
    return 0;
  }
  qel_buffer_append(&s->response, (uint32_t) n, data);
  s->body_received += n;
  return n;
}

static void parse_retry_after(qel_socket* s, const char* value, size_t n) {
  char text[64];
  // The value is cut to 63 bytes and trimmed; it is either delta seconds or an HTTP date parsed by
  // curl_getdate.
  if (n > sizeof(text) - 1) n = sizeof(text) - 1;
  memcpy(text, value, n);
  while (n > 0 && strchr(" \t\r\n\v\f", text[n - 1])) n--;
  text[n] = '\0';
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  uint64_t ms = 0;
  bool number = *p != '\0';
  uint64_t v = 0;
  for (const char* q = p; *q; q++) {
    if (*q < '0' || *q > '9') {
      number = false;
      break;
    }
    // Growth stops at 10^10 so v * 1000 stays within uint64; the millisecond result is clamped to
    // uint32 below. A value of 0 fails the v * 1000 > 0 test and goes to the date parser.
    if (v < 10000000000ull) v = v * 10 + (uint64_t) (*q - '0');
  }
  if (number && v * 1000 > 0) {
    ms = v * 1000;
  } else {
    time_t when = curl_getdate(text, nullptr);
    time_t now = socket_now();
    // A date in the past, or one that does not parse, leaves 0 ms. Example: "120" gives 120000 ms.
    if (when != -1 && when > now) ms = (uint64_t) (when - now) * 1000;
  }
  s->retry_after_ms = ms > 4294967295ull ? 4294967295u : (uint32_t) ms;
  qel_log_write("header_callback", QEL_LOG_TRACE, "QEL00363", 0, false,
                "Requested Retry-After: %s (%u ms from now)", text, s->retry_after_ms);
}

static void maybe_pause(qel_socket* s) {
  long status = 0;
  if (curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return;
  // Called at the end of each header block. A 2xx answer whose body was asked to be streamed, or a
  // 101 after an upgrade request, pauses the transfer so perform_curl_request returns with the
  // body or the switched connection still unread; other statuses, interim ones included, do not
  // pause.
  bool stream = s->stream_requested && status >= 200 && status <= 299;
  if (!stream && !(s->upgrade_requested && status == 101)) return;
  qel_log_write("header_callback", QEL_LOG_DEBUG, "QEL00375", 0, false,
                "Session %p response headers received, pausing transfer", s->easy);
  curl_easy_pause(s->easy, CURLPAUSE_ALL);
  s->paused = 1;
}

// "name:value\0" with the name in lower case and the value trimmed.
static void store_header(qel_socket* s, const char* line, size_t n) {
  // header_callback calls this only for a line holding ':', so colon is set.
  const char* colon = (const char*) memchr(line, ':', n);
  static const char blanks[] = " \t\n\v\f\r";
  const char* v = colon + 1;
  const char* end = line + n;
  while (v < end && strchr(blanks, *v)) v++;
  while (end > v && strchr(blanks, end[-1])) end--;
  uint32_t name_len = (uint32_t) (colon - line);
  uint32_t value_len = (uint32_t) (end - v);
  // Each entry takes the name, the colon, the trimmed value and a NUL. Example: "Content-Type:
  // text/html\r\n" is stored as "content-type:text/html\0", 23 bytes.
  qel_buffer_reserve(&s->stored_headers, s->stored_headers.length + name_len + value_len + 2);
  uint8_t* out = s->stored_headers.data + s->stored_headers.length;
  for (uint32_t i = 0; i < name_len; i++)
    out[i] = (uint8_t) (line[i] >= 'A' && line[i] <= 'Z' ? line[i] + 32 : line[i]);
  out[name_len] = ':';
  memcpy(out + name_len + 1, v, value_len);
  out[name_len + 1 + value_len] = '\0';
  s->stored_headers.length += name_len + value_len + 2;
}

static size_t header_callback(char* line, size_t size, size_t count, void* userp) {
  qel_socket* s = (qel_socket*) userp;
  size_t n = size * count;
  s->bytes_moved += n;
  // Only the first Retry-After of an attempt counts (attempt_reset clears retry_after_ms), and
  // only when redirects or retries are enabled.
  if ((s->follow_redirects || s->retry_on_status) && s->retry_after_ms == 0 && n > 12 &&
      starts_with_ci(line, n, "Retry-After:")) {
    parse_retry_after(s, line + 12, n - 12);
  } else if (starts_with_ci(line, n, "Content-Encoding:") ||
             starts_with_ci(line, n, "Transfer-Encoding:")) {
    char head[64];
    size_t k = n < sizeof(head) - 1 ? n : sizeof(head) - 1;
    memcpy(head, line, k);
    head[k] = '\0';
    // A Content-Encoding or Transfer-Encoding line not naming identity in its first 63 bytes marks
    // the answer as encoded, which makes length_test skip the Content-Length checks.
    if (!strcasestr(head, "identity")) s->encoded_seen = 1;
  } else if (n == 2 && line[0] == '\r' && line[1] == '\n') {
    s->headers_complete = 1;
    maybe_pause(s);
  } else if (starts_with_ci(line, n, "HTTP/")) {
    s->headers_complete = 0;  // a new block (after an interim answer)
  }
  // Every header line holding a colon is stored, interim blocks included; returning anything but n
  // would abort the transfer.
  if (s->store_headers && memchr(line, ':', n)) store_header(s, line, n);
  return n;
}

// --- transfer

static bool prepare_upload(qel_socket* s, int method) {
  // The easy handle serves every request, so the upload options are reset first; otherwise a PUT
  // would leave CURLOPT_UPLOAD on for a later GET. POST and PUT both read the body through
  // read_callback with its size declared, and seek_callback allows a resend.
  bool upload = method == QEL_HTTP_POST || method == QEL_HTTP_PUT;
  if (!SOCKET_SET(s, CURLOPT_UPLOAD, 0L) || !SOCKET_SET(s, CURLOPT_INFILESIZE, -1L) ||
      !SOCKET_SET(s, CURLOPT_POST, 0L) || !SOCKET_SET(s, CURLOPT_POSTFIELDSIZE, -1L))
    return false;
  if (method == QEL_HTTP_POST &&
      (!SOCKET_SET(s, CURLOPT_POST, 1L) ||
       !SOCKET_SET(s, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) s->body_length)))
    return false;
  if (method == QEL_HTTP_PUT &&
      (!SOCKET_SET(s, CURLOPT_UPLOAD, 1L) ||
       !SOCKET_SET(s, CURLOPT_INFILESIZE_LARGE, (curl_off_t) s->body_length)))
    return false;
  if (!upload) return true;
  return SOCKET_SET(s, CURLOPT_READDATA, s) && SOCKET_SET(s, CURLOPT_READFUNCTION, read_callback) &&
         SOCKET_SET(s, CURLOPT_SEEKDATA, s) && SOCKET_SET(s, CURLOPT_SEEKFUNCTION, seek_callback);
}

static bool multi_failed(qel_socket* s, CURLMcode rc) {
  if (rc == CURLM_OK) return false;
  qel_log_write("perform_curl_request", s->error_level, "QEL00368", 0, false,
                "Unable to transfer data for session %p: (%d) %s", s->easy, (int) rc,
                curl_multi_strerror(rc));
  return true;
}

// The result of the finished transfer; true for CURLE_OK.
static bool transfer_done(qel_socket* s) {
  int left = 0;
  // The first finished-transfer message decides; its result is kept in transfer_result for
  // qel_socket_never_connected and qel_socket_stream_ended_unanswered. With no message the
  // transfer counts as done.
  while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    s->transfer_result = msg->data.result;
    if (msg->data.result == CURLE_OK) return true;
    const char* text = s->error_text[0] ? s->error_text : curl_easy_strerror(msg->data.result);
    char origin[3 * QEL_SOCKET_TEXT];
    // socket_failure_hint adds what the TLS checks and the proxy in use tell about the failure.
    socket_failure_hint(s, msg->data.result, text, origin, sizeof(origin));
    qel_log_write("perform_curl_request", s->error_level, "QEL00313", 0, false,
                  "Unable to transfer data for session %p: (%d) %s%s", s->easy,
                  (int) msg->data.result, text, origin);
    return false;
  }
  return true;
}

bool qel_socket_never_connected(qel_socket* s) {
  if (s->transfer_result == CURLE_COULDNT_CONNECT) return true;
  // A time-out with a connect time of 0 means the connection never completed; any other failure
  // counts as connected.
  curl_off_t connected_us = 0;
  return s->transfer_result == CURLE_OPERATION_TIMEDOUT &&
         curl_easy_getinfo(s->easy, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK &&
         connected_us == 0;
}

bool qel_socket_stream_ended_unanswered(qel_socket* s) {
  // headers_complete is cleared per attempt and per status line, so it is 0 only when no full
  // header block came in the failed attempt.
  return s->transfer_result == CURLE_HTTP2_STREAM && !s->headers_complete;
}

// Waits for activity on the transfer, at most 1000 ms; with nothing to wait
// on, sleeps for libcurl's own time-out (at most 1000 ms). False when the
// wait failed.
static bool drive_wait(qel_socket* s) {
  int active = 0;
  if (multi_failed(s, curl_multi_wait(s->multi, nullptr, 0, 1000, &active))) return false;
  // When no descriptor became active, libcurl's pending timer is slept (capped at 1000 ms) so the
  // loop does not spin; a timer of 0, or -1 for none, sleeps not at all. Example: 250 sleeps 250
  // ms, 5000 sleeps 1000.
  if (active == 0) {
    long wait_ms = 1000;
    curl_multi_timeout(s->multi, &wait_ms);
    if (wait_ms > 0) socket_idle_ms((uint32_t) (wait_ms > 1000 ? 1000 : wait_ms));
  }
  return true;
}

// libcurl may hold answer bytes it has already read from the socket (the
// rest of an HTTP/2 stream's data after one write, its trailers) with
// neither a readable socket nor a due timer to show for them: they come out
// on the next perform only. So a perform that moved bytes is followed by
// another at once, and the loop waits only after one that moved nothing.
static bool perform_curl_request(qel_socket* s) {
  // Removing and re-adding the easy handle starts a fresh transfer on the same handle for each
  // attempt; unpausing clears a pause left by an earlier streamed request.
  curl_multi_remove_handle(s->multi, s->easy);
  s->paused = 0;
  s->cert_date_error = 0;
  curl_easy_pause(s->easy, CURLPAUSE_CONT);
  CURLMcode rc = curl_multi_add_handle(s->multi, s->easy);
  if (rc != CURLM_OK) {
    qel_log_write(__func__, s->error_level, "QEL00367", 0, false,
                  "Unable to associate curl handle %p: (%d) %s", s->easy, (int) rc,
                  curl_multi_strerror(rc));
    return false;
  }
  int running = 1;
  bool moved = false;
  while (running) {
    // The first pass waits, since nothing has moved yet.
    if (!moved && !drive_wait(s)) return false;
    uint64_t before = s->bytes_moved;
    if (multi_failed(s, curl_multi_perform(s->multi, &running))) return false;
    moved = s->bytes_moved != before;
    // maybe_pause stopped at the end of the headers: the transfer stays in the multi handle for
    // qel_socket_recv_data, and its time-out option is set to 0, which libcurl takes as no limit.
    if (s->paused) {
      SOCKET_SET(s, CURLOPT_TIMEOUT_MS, 0L);
      return true;
    }
  }
  return transfer_done(s);
}

// --- request

static bool request_url(qel_socket* s, const char* path, char* url) {
  if (!path) path = s->path_prefix;
  const char* slash = path[0] == '/' ? "" : "/";
  int n = qel_snprintf(url, QEL_SOCKET_TEXT, "%s%s%s", s->base_url, slash, path);
  if (n >= QEL_SOCKET_TEXT) {
    qel_log_write("qel_socket_send_request", s->error_level, "QEL00391", 0, false,
                  "Request URL does not fit (%d characters)", n);
    return false;
  }
  return REQUEST_SET(s, CURLOPT_URL, url);
}

static bool upgrade_asked(const curl_slist* list) {
  // Scans the whole session list, the caller's lines of this request included: an Upgrade line, or
  // a Connection line with "upgrade" after its name, marks the request as asking for a protocol
  // switch.
  for (; list; list = list->next) {
    const char* line = list->data;
    if (strncasecmp(line, "Upgrade:", 8) == 0) return true;
    if (strncasecmp(line, "Connection:", 11) == 0 && strlen(line) > 13 && strstr(line + 13, "upgrade"))
      return true;
  }
  return false;
}

static void attempt_reset(qel_socket* s) {
  s->error_text[0] = '\0';
  // With an Accept type set, content_type holds that type for content_type_ok and is kept;
  // otherwise it is emptied to take the answer's type.
  if (!s->accept_set) s->content_type[0] = '\0';
  if (s->stored_headers.capacity > RESPONSE_KEEP_LIMIT) qel_buffer_free(&s->stored_headers);
  s->stored_headers.length = 0;
  s->headers_complete = 0;
  s->retry_after_ms = 0;
}

static uint32_t retry_delay(qel_socket* s, bool redirect, uint32_t n, uint32_t previous) {
  // A Retry-After from the answer wins; redirects and the first retry go at once; the second waits
  // 1000 ms; later ones multiply the last slept delay by 1, 2 or 3 at random. Example: previous
  // 1000 gives 1000, 2000 or 3000.
  if (s->retry_after_ms) return s->retry_after_ms;
  if (redirect || n < 2) return 0;
  if (previous == 0) return 1000;
  uint64_t grown = (uint64_t) previous * (uint64_t) (socket_random() % 3 + 1);
  return grown > 4294967295ull ? 4294967295u : (uint32_t) grown;
}

static bool copy_text(char* dst, size_t size, const char* src) {
  // NULL copies as empty; false when src had to be cut.
  return qel_snprintf(dst, size, "%s", src ? src : "") < (int) size;
}

static bool invalid_location(qel_socket* s, long status) {
  qel_log_write("qel_socket_send_request", s->error_level, "QEL00360", 0, false,
                "Redirect response %ld has no valid Location header", status);
  // Always false, so callers end the attempts by returning it.
  return false;
}

// Points the request at the Location target; false ends the attempts.
static bool follow_redirect(qel_socket* s, long status, char* url, uint32_t n, uint32_t remaining) {
  char* target = nullptr;
  char copy[QEL_SOCKET_TEXT];
  // The target is copied because qel_url_split writes into its text; one longer than
  // QEL_SOCKET_TEXT counts as invalid.
  if (curl_easy_getinfo(s->easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target ||
      !copy_text(copy, sizeof(copy), target))
    return invalid_location(s, status);
  bool https = false;
  char *user, *password, *host, *path;
  uint16_t port;
  // The target must keep the session's scheme; set_base_url rebuilds the base from its parts,
  // mapping the connection when its host differs from the URL host, and the path gets back its
  // leading slash.
  if (!qel_url_split(copy, &https, &user, &password, &host, &port, &path) ||
      https != (s->scheme == QEL_SOCKET_SCHEME_HTTPS))
    return invalid_location(s, status);
  char base[QEL_SOCKET_TEXT];
  if (set_base_url(s, password, user, base, https, host, port) != 0) return invalid_location(s, status);
  if (qel_snprintf(url, QEL_SOCKET_TEXT, "%s/%s", base, path ? path : "") >= QEL_SOCKET_TEXT)
    return invalid_location(s, status);
  if (!REQUEST_SET(s, CURLOPT_URL, url)) return false;
  // For remembered redirects the target's parts are copied for request_outcome; a part that does
  // not fit clears redirect_host, so no partial target is applied.
  if (status_in(REMEMBERED_REDIRECTS, status)) {
    if (!copy_text(s->redirect_user, sizeof(s->redirect_user), user) ||
        !copy_text(s->redirect_password, sizeof(s->redirect_password), password) ||
        !copy_text(s->redirect_host, sizeof(s->redirect_host), host)) {
      s->redirect_host[0] = '\0';
      return invalid_location(s, status);
    }
    s->redirect_port = port;
  }
  char safe[QEL_SOCKET_TEXT];
  qel_socket_safe_url(url, safe, sizeof(safe));
  qel_log_write("qel_socket_send_request", QEL_LOG_TRACE, "QEL00361", 0, false,
                "Following (%ld) redirect to \"%s\" (%s:%hu) (#%u, timeout %u ms)", status, safe, host,
                port, n, remaining);
  return true;
}

// Decides whether the answer is repeated; true to run another attempt.
static bool retry_decision(qel_socket* s, long status, char* url, int method, uint32_t timeout,
                           time_t start, uint32_t* n, uint32_t* previous) {
  const char* fn = "qel_socket_send_request";
  // n counts redirects and retries together and is checked before it grows: with a limit of 10,
  // the eleventh non-final answer of a request ends the attempts.
  if (*n >= s->retry_limit) {
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00357", 0, false, "No more retries available (%u allowed)",
                  s->retry_limit);
    return false;
  }
  (*n)++;
  bool redirect = status >= 300 && status <= 399;
  // Redirects need follow_redirects; other statuses need retry_on_status and a listed status. When
  // the attempts end here, run_attempts still returns true and request_outcome judges the status.
  bool allowed = redirect ? s->follow_redirects : s->retry_on_status && status_in(RETRY_STATUSES, status);
  if (!allowed) {
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00358", 0, false, "Retries for response %ld not enabled",
                  status);
    return false;
  }
  uint32_t remaining = qel_time_remaining_ms(timeout, start);
  uint32_t delay = retry_delay(s, redirect, *n, *previous);
  // Another attempt needs time left after the delay. Example: 5000 ms left with a 1500 ms delay
  // goes on; 1000 left with a 1000 delay stops.
  if (remaining <= delay) {
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00359", 0, false,
                  "Retrying response %ld would exceed remaining transfer timeout (%u ms left, %u ms "
                  "requested)",
                  status, remaining, delay);
    return false;
  }
  if (redirect && !follow_redirect(s, status, url, *n, remaining)) return false;
  if (!redirect) {
    char safe[QEL_SOCKET_TEXT];
    qel_socket_safe_url(url, safe, sizeof(safe));
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00364", 0, false,
                  "Retrying (%ld) failed request \"%s\" (#%u, timeout %u ms)", status, safe, *n,
                  remaining);
  }
  if (delay > 0) {
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00362", 0, false, "Retry-After: sleeping for %u ms", delay);
    // The sleep is in whole seconds, so 1500 ms sleeps 1 s; previous keeps the full delay for the
    // next growth.
    socket_sleep(delay / 1000);
    *previous = delay;
  }
  // A body is sent again from its start, and this attempt's answer (an error page, a redirect
  // body) is dropped.
  if (method == QEL_HTTP_POST || method == QEL_HTTP_PUT) s->body_pos = 0;
  socket_reset_response(s);
  // The next attempt gets what is left of the budget after the sleep.
  uint32_t left = remaining - (delay / 1000) * 1000;
  // The time-out covers what the budget still holds after the whole seconds slept: 5000 ms left
  // and a 1500 ms delay give 4000 ms.
  return REQUEST_SET(s, CURLOPT_TIMEOUT_MS, (long) (left ? left : 1));
}

// Runs attempts until one is final; false when a transfer failed.
static bool run_attempts(qel_socket* s, char* url, int method, uint32_t timeout, time_t start,
                         long* status) {
  // n and previous carry across attempts for retry_decision's limit and delay growth.
  uint32_t n = 0, previous = 0;
  for (;;) {
    attempt_reset(s);
    if (!perform_curl_request(s)) return false;
    CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, status);
    if (rc != CURLE_OK) {
      qel_log_write("qel_socket_send_request", s->error_level, "QEL00314", 0, false,
                    "Unable to get response code: (%d) %s", (int) rc, curl_easy_strerror(rc));
      return false;
    }
    // A non-zero status shows the server has answered on this session at least once.
    if (*status) s->answered = 1;
    // 2xx is final, and so is any status below 200 when an upgrade was asked (the 101 switch).
    if ((*status >= 200 && *status <= 299) || (*status < 200 && s->upgrade_requested)) return true;
    if (!retry_decision(s, *status, url, method, timeout, start, &n, &previous)) return true;
  }
}

static int protocol_switch(qel_socket* s) {
  const char* fn = "qel_socket_send_request";
  // Over HTTPS the OpenSSL handle of the connection is taken from libcurl and kept in tls for use
  // after the switch; any other TLS backend fails the switch.
  if (s->scheme == QEL_SOCKET_SCHEME_HTTPS) {
    curl_tlssessioninfo* info = nullptr;
    CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_TLS_SSL_PTR, &info);
    if (rc != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
      qel_log_write(fn, s->error_level, "QEL00386", 0, false,
                    "Failed to get TLS handle after protocol switch: (%d) %s", 1,
                    curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
      return -1;
    }
    s->tls = (ssl_st*) info->internals;
  }
  if (s->sock < 0) {
    qel_log_write(fn, s->error_level, "QEL00387", 0, false, "Failed to get socket fd after protocol switch");
    return -1;
  }
  // A failure to make the socket non-blocking is logged, at trace level when that is the session's
  // error level and as a warning otherwise, but does not fail the switch.
  uint32_t err = plat_ws_set_nonblocking((plat_socket) s->sock);
  if (err)
    qel_log_write(fn, s->error_level == QEL_LOG_TRACE ? QEL_LOG_TRACE : QEL_LOG_WARNING, "QEL00388",
                  (int) err, true, "Failed to set non-blocking mode after protocol switch");
  // The buffered answer is freed and the session marked streaming and switched;
  // qel_socket_send_request refuses any later HTTP request on it.
  qel_buffer_free(&s->response);
  s->streaming = 1;
  s->switched = 1;
  return 0;
}

// The answer's media type (before ";", blanks trimmed) must be the Accept type.
static bool content_type_ok(qel_socket* s, const char* type) {
  // Example: "application/x-qel-proto; charset=x" is cut to "application/x-qel-proto" and compared
  // in any case against the whole Accept type.
  size_t len = strcspn(type, ";");
  while (len > 0 && (type[len - 1] == ' ' || type[len - 1] == '\t')) len--;
  if (len == strlen(s->content_type) && strncasecmp(type, s->content_type, len) == 0) return true;
  qel_log_write("qel_socket_send_request", s->error_level, "QEL00345", 0, false,
                "Response Content-Type \"%s\" does not match Accept type \"%s\"", type, s->content_type);
  return false;
}

static int length_test(qel_socket* s) {
  // -1 tells recv_stream the length is unknown. An encoded answer skips the checks, since its
  // Content-Length need not equal the bytes handed over.
  s->content_left = -1;
  if (s->encoded_seen) return 0;
  curl_off_t length = -1;
  CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (rc != CURLE_OK) {
    qel_log_write("qel_socket_send_request", s->error_level, "QEL00307", 0, false,
                  "Unable to get content length info: (%d) %s", (int) rc, curl_easy_strerror(rc));
    return -1;
  }
  // A streamed body has not arrived yet, so its declared length only becomes content_left (-1 when
  // libcurl knows none).
  if (s->streaming) {
    s->content_left = (double) length;  // the body is still to come
    return 0;
  }
  // A buffered body must match a declared length: Content-Length 512 with 500 bytes received
  // fails.
  if (length >= 0 && (uint64_t) length != s->body_received) {
    qel_log_write("qel_socket_send_request", s->error_level, "QEL00340", 0, false,
                  "Content-Length %llu does not match the actual data size %llu",
                  (unsigned long long) length, (unsigned long long) s->body_received);
    return -1;
  }
  return 0;
}

static int request_outcome(qel_socket* s, long status) {
  const char* fn = "qel_socket_send_request";
  s->last_status = (int32_t) status;
  // Error statuses, and 1xx without an upgrade request, fail unless errors are ignored; an ignored
  // one gets the length check but no content type check.
  if (status >= 300 || (status < 200 && !s->upgrade_requested)) {
    if (!s->ignore_errors) {
      qel_log_write(fn, s->error_level, "QEL00315", 0, false, "Response http code is %ld", status);
      return -1;
    }
    qel_log_write(fn, QEL_LOG_TRACE, "QEL00342", 0, false, "Response code %d ignored", (int) status);
    return length_test(s);
  }
  // A remembered redirect becomes the session's base URL only now, after an accepted answer.
  if (s->redirect_host[0] &&
      set_base_url(s, s->redirect_password, s->redirect_user, s->base_url,
                   s->scheme == QEL_SOCKET_SCHEME_HTTPS, s->redirect_host, s->redirect_port) != 0)
    return -1;
  // A paused 101 becomes the protocol switch; a paused 2xx is streamed through
  // qel_socket_recv_data.
  if (s->upgrade_requested && s->paused && status == 101) return protocol_switch(s);
  if (s->paused) s->streaming = 1;
  char* type = nullptr;
  CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_CONTENT_TYPE, &type);
  if (rc != CURLE_OK) {
    qel_log_write(fn, s->error_level, "QEL00344", 0, false, "Unable to get content type info: (%d) %s",
                  (int) rc, curl_easy_strerror(rc));
    return -1;
  }
  // Without an Accept type the answer's type is recorded; with one, a missing type passes and a
  // different one fails.
  if (!s->accept_set) copy_text(s->content_type, sizeof(s->content_type), type);
  else if (type && !content_type_ok(s, type)) return -1;
  return length_test(s);
}

static bool request_setup(qel_socket* s, const char* path, int method, const char* const* headers,
                          int32_t count, uint32_t timeout, char* url) {
  // The caller's lines join the session list for this request only and are removed afterwards; a
  // line holding CR or LF fails the request.
  for (int32_t i = 0; i < count; i++)
    if (!socket_header_append(s, "qel_socket_send_request", headers[i])) return false;
  if (count > 0 && !REQUEST_SET(s, CURLOPT_HTTPHEADER, s->headers)) return false;
  s->upgrade_requested = upgrade_asked(s->headers);
  if (!request_url(s, path, url)) return false;
  if (!REQUEST_SET(s, CURLOPT_WRITEDATA, s) || !REQUEST_SET(s, CURLOPT_WRITEFUNCTION, writer_callback) ||
      !REQUEST_SET(s, CURLOPT_HEADERDATA, s) || !REQUEST_SET(s, CURLOPT_HEADERFUNCTION, header_callback) ||
      !REQUEST_SET(s, CURLOPT_SOCKOPTDATA, s) ||
      !REQUEST_SET(s, CURLOPT_SOCKOPTFUNCTION, sockopt_callback) ||
      !REQUEST_SET(s, CURLOPT_CLOSESOCKETDATA, s) ||
      !REQUEST_SET(s, CURLOPT_CLOSESOCKETFUNCTION, closesocket_callback))
    return false;
  if (!prepare_upload(s, method)) return false;
  // Redirect targets remembered by an earlier request are cleared, so request_outcome applies only
  // this request's.
  s->redirect_user[0] = s->redirect_password[0] = s->redirect_host[0] = '\0';
  s->redirect_port = 0;
  return REQUEST_SET(s, CURLOPT_TIMEOUT_MS, (long) timeout);
}

int qel_socket_send_request(qel_socket* s, const char* path, int method, const char* const* headers,
                            int32_t count, uint32_t timeout_ms) {
  // The start is taken first so the whole request, retries and sleeps included, stays within one
  // time budget.
  time_t start = socket_now();
  if (s->switched) {
    qel_log_write(__func__, s->error_level, "QEL00381", 0, false,
                  "Cannot run more HTTP requests after successful protocol switch");
    return -1;
  }
  // streaming is cleared so an answer that is not paused is read from the buffer.
  s->streaming = 0;
  uint32_t timeout = timeout_ms ? timeout_ms : s->transfer_timeout_ms;
  char url[QEL_SOCKET_TEXT];
  long status = 0;
  int result = -1;
  if (request_setup(s, path, method, headers, count, timeout, url) &&
      run_attempts(s, url, method, timeout, start, &status))
    result = request_outcome(s, status);
  // The streaming request and the caller's header lines last one request, whatever its outcome; a
  // line that cannot be removed turns the result to -1.
  s->stream_requested = 0;
  for (int32_t i = 0; i < count; i++)
    if (remove_curl_header(s, headers[i], true) != 0) result = -1;
  return result;
}

int qel_socket_request(qel_socket* s, const char* path, const char* const* headers, int32_t count,
                       const void* body, size_t body_length, uint32_t timeout_ms, int method) {
  // The body is not copied: it must stay valid until the request returns, since retries send it
  // again from position 0. A NULL body sends nothing whatever body_length says.
  s->body_pos = 0;
  socket_reset_response(s);
  s->body = (const uint8_t*) body;
  s->body_length = body ? body_length : 0;
  return qel_socket_send_request(s, path, method, headers, count, timeout_ms);
}

// Only sets a flag; maybe_pause acts on it at the next 2xx answer, and qel_socket_send_request
// clears it after that request.
void qel_socket_stream_body(qel_socket* s) { s->stream_requested = 1; }

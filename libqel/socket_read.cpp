// Reading answers of the session layer: the body (buffered or streamed as it
// arrives), stored headers, the URL splitter, the time budget, the clock
// seams, and the debug trace with its masking of secrets.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/socket_priv.h"
#include "libqel/windows/wnq_system.h"

static const char MASK[] = "********";
static const char KEY_SEGMENT[] = "/ostrel/validate/";
// Header lines whose value never reaches a log line.
static const char* const SECRET_HEADERS[] = {
    "Authorization",         "Proxy-Authorization",      "X-Vantrel-API-Key",
    "X-Vantrel-Auth-Token",  "X-Vantrel-Identity-Token", "X-AWS-EC2-Metadata-Token",
};

// --- clock seams

static qel_socket_clock g_clock;

// Copies the seams by value, so the caller's struct need not outlive the call; NULL zero-fills
// them, and each seam left NULL falls back to the real clock, sleep or rand().
void qel_socket_set_clock(const qel_socket_clock* clock) {
  g_clock = clock ? *clock : qel_socket_clock{};
}
time_t socket_now() { return g_clock.now ? g_clock.now() : time(nullptr); }
bool socket_sleep(uint32_t seconds) { return g_clock.sleep_s ? g_clock.sleep_s(seconds) : qel_sleep(seconds); }
int socket_random() { return g_clock.random ? g_clock.random() : rand(); }
void socket_idle_ms(uint32_t ms) { wnq_system_sleep(ms); }

// Elapsed time is measured in whole seconds and turned into milliseconds, saturating at the uint32
// maximum from 4294967 s on. Example: a budget of 120000 with 7 s elapsed leaves 113000; with 130
// s elapsed it leaves 0.
uint32_t qel_time_remaining_ms(uint32_t budget_ms, time_t start_s) {
  uint64_t elapsed = (uint64_t) (socket_now() - start_s);
  uint32_t elapsed_ms = elapsed < 4294967 ? (uint32_t) (elapsed * 1000) : 4294967295u;
  return budget_ms > elapsed_ms ? budget_ms - elapsed_ms : 0;
}

// --- body

static int recv_buffered(qel_socket* s, void* buf, int32_t n) {
  // Unread bytes of the buffered answer, capped so the count always fits the int return; a read
  // past the end copies nothing and returns 0, which is the end of the body.
  uint32_t left = s->response.length - s->response_pos;
  if (left > QEL_SOCKET_MAX_LENGTH) left = QEL_SOCKET_MAX_LENGTH;
  uint32_t count = (uint32_t) n < left ? (uint32_t) n : left;
  if (count) memcpy(buf, s->response.data + s->response_pos, count);
  s->response_pos += count;
  return (int) count;
}

static int recv_ended(qel_socket* s) {
  // A known length not yet reached means the transfer stopped early, which is reported as an error
  // rather than as the end of the body.
  if (s->content_left > 0) {
    qel_log_write("qel_socket_recv_data", s->error_level, "QEL00371", 0, false,
                  "Session %p interrupted with %lld bytes left to receive: %s", s->easy,
                  (long long) s->content_left, s->error_text);
    return -1;
  }
  int left = 0;
  // Only a finished transfer with a failing result turns the end into an error; its code is kept
  // in transfer_result for qel_socket_never_connected and the other checks on the last transfer.
  while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
    s->transfer_result = msg->data.result;
    qel_log_write("qel_socket_recv_data", s->error_level, "QEL00372", 0, false,
                  "Session %p got transport error: (%d) %s", s->easy, (int) msg->data.result,
                  s->error_text[0] ? s->error_text : curl_easy_strerror(msg->data.result));
    return -1;
  }
  qel_log_write("qel_socket_recv_data", QEL_LOG_DEBUG, "QEL00380", 0, false, "Session %p got EOF", s->easy);
  // Later calls see content_left 0 and report the end at once, without driving libcurl.
  s->content_left = 0;
  return 0;
}

static int recv_stream(qel_socket* s, void* buf, int32_t n) {
  // With a known length, an exhausted body ends here and the request is shrunk to what is left:
  // 100 bytes left and n of 4096 asks for 100.
  if (s->content_left >= 0) {
    if (s->content_left < 1) {
      qel_log_write("qel_socket_recv_data", QEL_LOG_DEBUG, "QEL00378", 0, false,
                    "Session %p complete response received", s->easy);
      return 0;
    }
    if ((double) n > s->content_left) n = (int32_t) s->content_left;
  }
  // The writer callback copies into buf during the perform below and counts user_wanted down;
  // unpausing lets libcurl deliver the chunk it held back at the last pause.
  s->user_buf = (uint8_t*) buf;
  s->user_wanted = (size_t) n;
  s->writer_paused = 0;
  curl_easy_pause(s->easy, CURLPAUSE_CONT);
  int running = 0;
  CURLMcode rc = curl_multi_perform(s->multi, &running);
  if (rc != CURLM_OK) {
    qel_log_write("qel_socket_recv_data", s->error_level, "QEL00370", 0, false,
                  "Session %p stream error: (%d) %s", s->easy, (int) rc, curl_multi_strerror(rc));
    return -1;
  }
  // Bytes delivered are what the writer took off user_wanted: n of 4096 with 3096 still wanted
  // gives 1000.
  int got = n - (int) s->user_wanted;
  s->user_buf = nullptr;
  if (s->content_left >= 0) s->content_left -= got;
  if (got > 0) {
    qel_log_write("qel_socket_recv_data", QEL_LOG_DEBUG, "QEL00379", 0, false,
                  "Session %p received %d bytes, %lld left", s->easy, got, (long long) s->content_left);
    return got;
  }
  // Nothing arrived: a running transfer yields 0 when the writer paused on a full buffer (only
  // with n of 0) and QEL_SOCKET_AGAIN when no data was ready; a finished one goes to recv_ended.
  if (running) return s->writer_paused ? 0 : QEL_SOCKET_AGAIN;
  return recv_ended(s);
}

// Dispatches on whether the last accepted answer is streamed (a paused transfer or a protocol
// switch) or was buffered whole.
int qel_socket_recv_data(qel_socket* s, void* buf, int32_t n) {
  if (n < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00328", 0, false, "Invalid data size (%d)", n);
    return -1;
  }
  return s->streaming ? recv_stream(s, buf, n) : recv_buffered(s, buf, n);
}

// Buffered: the bytes not read yet. Streamed: the body bytes still expected, or -1 when the answer
// gave no usable length (none declared, or an encoded body).
int64_t qel_socket_get_response_length(qel_socket* s) {
  if (!s->streaming) {
    uint32_t left = s->response.length - s->response_pos;
    return left > QEL_SOCKET_MAX_LENGTH ? QEL_SOCKET_MAX_LENGTH : left;
  }
  if (s->content_left < 0) return -1;
  return s->content_left > QEL_SOCKET_MAX_LENGTH ? QEL_SOCKET_MAX_LENGTH : (int64_t) s->content_left;
}

// Stored headers are consecutive "name:value\0" entries with lower-case names, so name must be
// lower case to match; the first match wins, interim blocks included. Example: the entry
// "content-type:text/plain" and the name "content-type" give "text/plain".
const char* qel_socket_get_header(qel_socket* s, const char* name) {
  size_t len = strlen(name);
  const char* p = (const char*) s->stored_headers.data;
  const char* end = p + s->stored_headers.length;
  while (p < end) {
    size_t line = strlen(p);
    if (line > len && p[len] == ':' && memcmp(p, name, len) == 0) return p + len + 1;
    p += line + 1;
  }
  return nullptr;
}

// --- URLs

// Port text: decimal digits only, at most 65535.
static bool parse_port(const char* text, uint16_t* port) {
  // Checking the bound at each digit keeps v from overflowing on long digit strings; "0" is
  // accepted and gives port 0.
  if (!*text) return false;
  uint32_t v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (uint32_t) (*p - '0');
    if (v > 65535) return false;
  }
  *port = (uint16_t) v;
  return true;
}

// The host part "host[:port]", with a bracketed IPv6 literal kept whole.
static bool split_host_port(char* hostpart, char** host, uint16_t* port) {
  char* colon = nullptr;
  // A bracketed IPv6 literal keeps its brackets in *host and may be followed only by ":port":
  // "[::1]:8080" gives host "[::1]" and port 8080. Other hosts split at their last colon.
  if (hostpart[0] == '[') {
    char* close = strchr(hostpart, ']');
    if (!close) return false;
    if (close[1] == ':') colon = close + 1;
    else if (close[1] != '\0') return false;
  } else {
    colon = strrchr(hostpart, ':');
  }
  *port = 0;
  // Without a colon the port stays 0; an empty port ("host:") or an empty host fails.
  if (colon) {
    *colon = '\0';
    if (!parse_port(colon + 1, port)) return false;
  }
  *host = hostpart;
  return *hostpart != '\0';
}

bool qel_url_split(char* text, bool* https, char** user, char** password, char** host,
                   uint16_t* port, char** path) {
  *https = false;
  *user = *password = *host = *path = nullptr;
  *port = 0;
  char* sep = strstr(text, "://");
  // The scheme must be non-empty and hold none of ':', '/' or '@', so a "://" found later, inside
  // user information or a path, is not taken as the end of the scheme.
  if (!sep || sep == text || strcspn(text, ":/@") < (size_t) (sep - text)) return false;
  *sep = '\0';
  if (strcasecmp(text, "https") == 0) *https = true;
  else if (strcasecmp(text, "http") != 0) return false;
  char* rest = sep + 3;
  char* slash = strchr(rest, '/');
  // The path is what follows the first slash of the rest, without that slash; a bare "/" leaves
  // *path NULL.
  if (slash) {
    *slash = '\0';
    if (slash[1]) *path = slash + 1;
  }
  char* at = strrchr(rest, '@');
  char* hostpart = rest;
  if (at) {
    *at = '\0';
    hostpart = at + 1;
    char* colon = strchr(rest, ':');
    if (colon) {
      *colon = '\0';
      if (colon[1]) *password = colon + 1;
    }
    if (*rest) *user = rest;
    if (*password && !*user) return false;
  }
  return split_host_port(hostpart, host, port);
}

int qel_hex_encode(char* dst, size_t n, const uint8_t* bytes, size_t dst_size) {
  // Needs 2n+1 bytes, two digits per byte plus the terminator; the first test keeps 2n+1 from
  // overflowing. Too small a buffer gets an empty string and -1. Returns the digit count, e.g. 6
  // for 3 bytes.
  if (n > (SIZE_MAX - 1) / 2 || n + n + 1 > dst_size) {
    if (dst_size) dst[0] = '\0';
    return -1;
  }
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    dst[2 * i] = digits[bytes[i] >> 4];
    dst[2 * i + 1] = digits[bytes[i] & 15];
  }
  dst[2 * n] = '\0';
  return (int) (2 * n);
}

// Copies len bytes of text to out (size bytes), masking the path segment
// that follows the API key prefix.
static void mask_key_segment(const char* text, size_t len, char* out, size_t size) {
  size_t o = 0, i = 0, klen = strlen(KEY_SEGMENT);
  while (i < len && o + 1 < size) {
    if (len - i >= klen && memcmp(text + i, KEY_SEGMENT, klen) == 0) {
      o += (size_t) qel_snprintf(out + o, size - o, "%s%s", KEY_SEGMENT, MASK);
      if (o >= size) o = size - 1;
      i += klen;
      while (i < len && !strchr("/?# \r\n", text[i])) i++;
      continue;
    }
    out[o++] = text[i++];
  }
  out[o] = '\0';
}

void qel_socket_safe_url(const char* url, char* out, size_t size) {
  const char* sep = strstr(url, "://");
  size_t auth = sep ? (size_t) (sep - url) + 3 : 0;
  size_t auth_end = auth + strcspn(url + auth, "/?#");
  const char* at = nullptr;
  for (size_t i = auth; i < auth_end; i++)
    if (url[i] == '@') at = url + i;
  char joined[2 * QEL_SOCKET_TEXT];
  const char* rest = at ? at + 1 : url + auth;
  qel_snprintf(joined, sizeof(joined), "%.*s%s", (int) auth, url, rest);
  mask_key_segment(joined, strlen(joined), out, size);
}

// --- debug trace

// "Name: ********" when the line is a header of that name (any case).
static bool mask_named(const char* line, size_t len, const char* name, size_t n, char* out,
                       size_t size) {
  // The name must be followed directly by ':' and matches in any case; the output keeps the line's
  // own spelling of the name and drops the value.
  if (len <= n || line[n] != ':' || strncasecmp(line, name, n) != 0) return false;
  qel_snprintf(out, size, "%.*s: %s", (int) n, line, MASK);
  return true;
}

void qel_socket_mask_line(const char* line, size_t len, char* out, size_t size) {
  // The fixed secret headers take precedence; any other line only gets the key segment masked.
  for (const char* name : SECRET_HEADERS)
    if (mask_named(line, len, name, strlen(name), out, size)) return;
  mask_key_segment(line, len, out, size);
}

void qel_socket_mask_headers(qel_socket* s, const char* const* lines, int32_t count) {
  s->masked_lines = lines;
  s->masked_count = count;
}

// The caller's masked lines match by their name, the text before the first ':'; entries with no
// name are skipped. Output is cut to the 2048-byte buffer.
static void trace_line(qel_socket* s, char mark, const char* line, size_t len) {
  char masked[2048];
  bool done = false;
  for (int32_t i = 0; i < s->masked_count && !done; i++) {
    const char* colon = strchr(s->masked_lines[i], ':');
    if (colon && colon > s->masked_lines[i])
      done = mask_named(line, len, s->masked_lines[i], (size_t) (colon - s->masked_lines[i]), masked,
                        sizeof(masked));
  }
  if (!done) qel_socket_mask_line(line, len, masked, sizeof(masked));
  qel_log_write("debug_callback", QEL_LOG_TRACE, "QEL00354", 0, false, "Session %p: %c %.*s", s->easy,
                mark, (int) strlen(masked), masked);
}

static int debug_callback(CURL* easy, curl_infotype kind, char* data, size_t size, void* userp) {
  qel_socket* s = (qel_socket*) userp;
  static const char marks[] = "*<>[]{}";
  // The marks follow libcurl's curl_infotype order: '*' text, '<' and '>' headers in and out, '['
  // and ']' data, '{' and '}' TLS data; any other kind gets '?'.
  char mark = (unsigned) kind < sizeof(marks) - 1 ? marks[kind] : '?';
  // Text and header kinds are split into lines, with CR and LF stripped and empty lines skipped,
  // so each line is masked and logged on its own.
  if (kind <= CURLINFO_HEADER_OUT) {
    size_t i = 0;
    while (i < size) {
      while (i < size && (data[i] == '\r' || data[i] == '\n')) i++;
      size_t start = i;
      while (i < size && data[i] != '\n') i++;
      size_t end = i;
      while (end > start && data[end - 1] == '\r') end--;
      if (end > start) trace_line(s, mark, data + start, end - start);
    }
    return 0;
  }
  int level = qel_cfg ? qel_cfg->log_config.level : 0;
  // Data dumps come only in full trace mode (trace 1) with the configured level not below
  // QEL_LOG_DEBUG; at most 511 bytes are encoded, whose 1022 digits and terminator fit hex.
  if (level < QEL_LOG_DEBUG || s->trace != 1) return 0;
  char hex[1024];
  qel_hex_encode(hex, size < 511 ? size : 511, (const uint8_t*) data, sizeof(hex));
  qel_log_write("debug_callback", QEL_LOG_DEBUG, "QEL00355", 0, false, "Session %p: %c %u bytes: %s",
                easy, mark, (unsigned) size, hex);
  // libcurl expects the debug callback to return 0.
  return 0;
}

// CURLOPT_VERBOSE makes libcurl pass its informational text to debug_callback besides headers and
// data.
void socket_install_trace(qel_socket* s) {
  curl_easy_setopt(s->easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(s->easy, CURLOPT_DEBUGDATA, s);
  curl_easy_setopt(s->easy, CURLOPT_DEBUGFUNCTION, debug_callback);
}

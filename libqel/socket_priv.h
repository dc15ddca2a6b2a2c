// Internal to the session layer: what socket.cpp and socket_request.cpp
// share. Not part of the library's public surface.
#pragma once
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "libqel/socket.h"

struct ssl_ctx_st;

// Logs a refused option ("Unable to set %s") at the session's error level;
// true when rc is CURLE_OK.
bool socket_opt_ok(qel_socket* s, const char* func, const char* name, CURLcode rc);
#define SOCKET_SET(s, opt, value) SOCKET_SET_IN((s), __func__, opt, value)
// The same from a helper, logged under the name of the operation it serves.
#define SOCKET_SET_IN(s, fn, opt, value) \
  socket_opt_ok((s), (fn), #opt, curl_easy_setopt((s)->easy, opt, value))

// Appends a copy of line to *list; an allocation failure ends the process.
void socket_slist_append(curl_slist** list, const char* line);
// Appends a header line to the session's list; a line holding CR or LF is
// refused (logged under fn) and false returned.
bool socket_header_append(qel_socket* s, const char* fn, const char* line);
// Identity, role-instance and Content-Encoding header lines; 0 or -1.
int socket_identity_headers(qel_socket* s, const char* content_encoding);
// Forgets the answer of the last attempt (body bytes zeroed, large buffers freed).
void socket_reset_response(qel_socket* s);

// What the line of a failed transfer adds to libcurl's text (rc, text):
// the checks a TLS failure failed and what to change; empty when nothing.
void socket_failure_hint(const qel_socket* s, CURLcode rc, const char* text, char* out, size_t size);
// Has the verification on ctx note a server certificate refused for its
// dates in the session, for socket_failure_hint; outcomes stay the same.
void socket_tls_watch_verification(qel_socket* s, ssl_ctx_st* ctx);

// Verbose output through the debug trace (failures ignored).
void socket_install_trace(qel_socket* s);

// The clock seams of qel_socket_set_clock.
time_t socket_now();
bool socket_sleep(uint32_t seconds);
int socket_random();
// The shutdown-aware idle wait of the drive loop (not a seam: libcurl's own
// timers run on real time).
void socket_idle_ms(uint32_t ms);

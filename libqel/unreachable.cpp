// The record of metadata endpoints that did not accept a connection, and
// the pre-dial that finds that out beside the ordered probes.
#include "libqel/unreachable.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>

#include "libqel/lock.h"
#include "libqel/log.h"

namespace {

constexpr int MAX_ENDPOINTS = 8;

struct endpoint {
  char host[64];
  uint16_t port;
};

struct predial {
  endpoint where;
  uint32_t connect_ms;
  qel_thread thread;
};

// All guarded by the process lock.
endpoint g_failed[MAX_ENDPOINTS];
int g_failed_count;
predial g_predial;

bool same(const endpoint& e, const char* host, uint16_t port) {
  return e.port == port && strcmp(e.host, host) == 0;
}

bool known_locked(const char* host, uint16_t port) {
  for (int i = 0; i < g_failed_count; i++)
    if (same(g_failed[i], host, port)) return true;
  return false;
}

void record(const char* host, uint16_t port) {
  qel_lock_process();
  if (!known_locked(host, port) && g_failed_count < MAX_ENDPOINTS &&
      strlen(host) < sizeof g_failed[0].host) {
    endpoint& e = g_failed[g_failed_count++];
    snprintf(e.host, sizeof e.host, "%s", host);
    e.port = port;
  }
  qel_unlock_process();
}

// Connects without sending anything; true when the endpoint accepted.
bool connects(const endpoint& e, uint32_t connect_ms) {
  CURL* easy = curl_easy_init();
  if (!easy) return true;  // nothing learned
  char url[128];
  snprintf(url, sizeof url, "http://%s:%u/", e.host, (unsigned)e.port);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)connect_ms);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return rc != CURLE_COULDNT_CONNECT && rc != CURLE_OPERATION_TIMEDOUT;
}

uint32_t predial_main(void*) {
  qel_lock_process();
  predial p = g_predial;
  qel_unlock_process();
  if (!connects(p.where, p.connect_ms)) record(p.where.host, p.where.port);
  return 0;
}

}  // namespace

bool qel_unreachable_known(const char* host, uint16_t port) {
  qel_lock_process();
  bool known = known_locked(host, port);
  qel_unlock_process();
  if (known)
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00795", 0, false,
                  "Not probing %s:%u: it did not accept a connection before", host, (unsigned)port);
  return known;
}

void qel_unreachable_note(qel_socket* s, const char* host, uint16_t port) {
  if (s && qel_socket_never_connected(s)) record(host, port);
}

void qel_unreachable_predial(const char* host, uint16_t port, uint32_t connect_ms) {
  if (strlen(host) >= sizeof g_predial.where.host) return;
  qel_lock_process();
  bool skip = g_predial.thread || known_locked(host, port);
  if (!skip) {
    snprintf(g_predial.where.host, sizeof g_predial.where.host, "%s", host);
    g_predial.where.port = port;
    g_predial.connect_ms = connect_ms;
  }
  qel_unlock_process();
  if (skip) return;
  qel_thread t = qel_thread_create(predial_main, nullptr);
  qel_lock_process();
  g_predial.thread = t;
  qel_unlock_process();
}

void qel_unreachable_await(const char* host, uint16_t port) {
  qel_lock_process();
  qel_thread t = same(g_predial.where, host, port) ? g_predial.thread : nullptr;
  g_predial.thread = nullptr;
  if (t) memset(&g_predial.where, 0, sizeof g_predial.where);
  qel_unlock_process();
  if (t) qel_thread_join(t);
}

void qel_unreachable_reset() {
  qel_lock_process();
  qel_thread t = g_predial.thread;
  memset(&g_predial, 0, sizeof g_predial);
  g_failed_count = 0;
  qel_unlock_process();
  if (t) qel_thread_join(t);
}

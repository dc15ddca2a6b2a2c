// The record of metadata endpoints that did not accept a connection, and
// the pre-dial that finds that out beside the ordered probes.
//
// The pre-dial thread touches only its own record (dial), never the
// module's state and never a lock: the detection that waits for it runs
// with the process lock held when the first metadata collection or a
// provisioning asks for the host type.
#include "libqel/unreachable.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>

#include "libqel/lock.h"
#include "libqel/log.h"
#include "platform/plat_sync.h"

namespace {

constexpr int MAX_ENDPOINTS = 8;
constexpr int POLL_MS = 1000;  // an upper bound only: a stop wakes the poll

struct endpoint {
  char host[64];
  uint16_t port;
};

// One pre-dial: set up before its thread starts, read by its starter only
// after the thread ended, except for the stop flag and the multi handle's
// wake-up, which are made for use across threads.
struct dial {
  endpoint where;
  uint32_t connect_ms;
  CURLM* multi;
  std::atomic<bool> stop;
  bool accepted;  // written by the thread before it ends
};

// All guarded by the process lock.
bool g_open;  // a detection runs: failures are recorded
endpoint g_failed[MAX_ENDPOINTS];
int g_failed_count;
dial* g_dial;  // the pre-dial started and not yet joined, with its thread
qel_thread g_thread;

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
  if (g_open && !known_locked(host, port) && g_failed_count < MAX_ENDPOINTS &&
      strlen(host) < sizeof g_failed[0].host) {
    endpoint& e = g_failed[g_failed_count++];
    snprintf(e.host, sizeof e.host, "%s", host);
    e.port = port;
  }
  qel_unlock_process();
}

// Connects without sending anything until connected, failed, timed out or
// stopped. True when the endpoint accepted or nothing was learned.
bool connects(dial* d, CURL* easy) {
  char url[128];
  snprintf(url, sizeof url, "http://%s:%u/", d->where.host, (unsigned)d->where.port);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)d->connect_ms);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (curl_multi_add_handle(d->multi, easy) != CURLM_OK) return true;
  int running = 1;
  CURLcode rc = CURLE_OK;
  while (!d->stop.load()) {
    if (curl_multi_perform(d->multi, &running) != CURLM_OK) break;
    int left = 0;
    if (CURLMsg* m = curl_multi_info_read(d->multi, &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
      break;
    }
    if (curl_multi_poll(d->multi, nullptr, 0, POLL_MS, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(d->multi, easy);
  return rc != CURLE_COULDNT_CONNECT && rc != CURLE_OPERATION_TIMEDOUT;
}

uint32_t dial_main(void* arg) {
  dial* d = static_cast<dial*>(arg);
  CURL* easy = curl_easy_init();
  d->accepted = !easy || connects(d, easy);
  if (easy) curl_easy_cleanup(easy);
  return 0;
}

// Takes the running pre-dial out of the module, or NULL; under the lock.
dial* take_locked(qel_thread* thread) {
  dial* d = g_dial;
  *thread = g_thread;
  g_dial = nullptr;
  g_thread = nullptr;
  return d;
}

// Joins d's thread (the caller may hold the process lock: the thread takes
// none) and frees it; true when its endpoint accepted.
bool finish(dial* d, qel_thread thread, bool stop) {
  if (stop) {
    d->stop.store(true);
    curl_multi_wakeup(d->multi);
  }
  qel_thread_join(thread);
  bool accepted = d->accepted || stop;
  curl_multi_cleanup(d->multi);
  delete d;
  return accepted;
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
  if (strlen(host) >= sizeof g_dial->where.host) return;
  // The decision and the store of the thread in one locked section: two
  // detections at once start one pre-dial, and none is lost unjoined.
  qel_lock_process();
  if (g_open && !g_dial && !known_locked(host, port)) {
    CURLM* multi = curl_multi_init();
    if (multi) {
      dial* d = new dial{};
      snprintf(d->where.host, sizeof d->where.host, "%s", host);
      d->where.port = port;
      d->connect_ms = connect_ms;
      d->multi = multi;
      // A bare thread: the library's threads set up COM first and log when
      // that fails, and logging takes the process lock.
      plat_handle thread = nullptr;
      if (plat_thread_create(&thread, dial_main, d) == 0) {
        g_dial = d;
        g_thread = thread;
      } else {
        curl_multi_cleanup(multi);
        delete d;
      }
    }
  }
  qel_unlock_process();
}

void qel_unreachable_await(const char* host, uint16_t port) {
  qel_thread thread = nullptr;
  qel_lock_process();
  dial* d = g_dial && same(g_dial->where, host, port) ? take_locked(&thread) : nullptr;
  qel_unlock_process();
  if (d && !finish(d, thread, false)) record(host, port);
}

void qel_unreachable_begin() {
  qel_lock_process();
  g_open = true;
  qel_unlock_process();
}

void qel_unreachable_end() {
  qel_thread thread = nullptr;
  qel_lock_process();
  dial* d = take_locked(&thread);
  g_failed_count = 0;
  g_open = false;
  qel_unlock_process();
  if (d) finish(d, thread, true);
}

// Test support for the HTTP session tests: scripted servers from
// tests/peers, test certificates, a fake clock for retry delays, and a
// settings record. Header-only; include after gtest.
#pragma once
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "libqel/config.h"
#include "libqel/socket.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/test_root.h"

namespace qx_http_test {

inline std::string peers_dir() { return std::string(QX_SOURCE_DIR); }

// A certificate set made by tests/peers/certs.py into dir.
inline bool make_certs(const std::string& dir) {
  std::string cmd = "/usr/bin/python3 " + peers_dir() + "/tests/peers/certs.py " + dir;
  return system(cmd.c_str()) == 0;
}

// tests/peers/https_server.py playing script (JSON) and logging to log.
inline std::unique_ptr<qx_test::Peer> start_server(const std::string& dir, const std::string& name,
                                                   const std::string& script,
                                                   std::vector<std::string> extra = {}) {
  std::string script_path = dir + "/" + name + ".json";
  qx_test::write_file(script_path, script);
  std::vector<std::string> args = {"--script", script_path, "--log", dir + "/" + name + ".log"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<qx_test::Peer>(qx_test::python_peer(peers_dir(), "https_server.py", args));
}

inline std::vector<std::string> server_log(const std::string& dir, const std::string& name) {
  return qx_test::read_lines(dir + "/" + name + ".log");
}

inline int count_in(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A clock that starts at the real time and moves only when slept on.
struct FakeClock {
  static inline time_t offset = 0;
  static inline std::vector<uint32_t> sleeps;
  static inline int random_value = 0;
  static inline time_t frozen_at = 0;  // nonzero: the clock moves only by sleeps
  static time_t now() { return (frozen_at ? frozen_at : time(nullptr)) + offset; }
  static bool sleep_s(uint32_t s) {
    sleeps.push_back(s);
    offset += s;
    return true;
  }
  static int random() { return random_value; }
  static void install() {
    offset = 0;
    frozen_at = 0;
    sleeps.clear();
    random_value = 0;
    static const qel_socket_clock clock = {now, sleep_s, random};
    qel_socket_set_clock(&clock);
  }
  // Stops the clock, so that seconds a loaded machine takes between two
  // steps do not show up in the times a test checks.
  static void freeze() { frozen_at = time(nullptr); }
};

// A plain-HTTP description for 127.0.0.1:port without a proxy.
inline qel_http_conn loopback_conn(int port) {
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) port;
  c.proxy = "";
  return c;
}

// A settings record for the identity headers; qel_cfg points at it.
struct Settings {
  qel_settings cfg;
  Settings() {
    memset(&cfg, 0, sizeof(cfg));
    cfg.mode = QEL_MODE_AGENT;
    qel_cfg = &cfg;
  }
  ~Settings() { qel_cfg = nullptr; }
};

// The session's header lines, one per element.
inline std::vector<std::string> session_headers(const qel_socket* s) {
  std::vector<std::string> out;
  for (const curl_slist* l = s->headers; l; l = l->next) out.push_back(l->data);
  return out;
}

inline std::string body_of(qel_socket* s) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = qel_socket_recv_data(s, buf, sizeof(buf))) > 0) out.append(buf, n);
  return out;
}

}  // namespace qx_http_test

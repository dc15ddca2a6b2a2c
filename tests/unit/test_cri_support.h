// Shared by the gRPC, CRI, Docker and ECS tests: the log written to a file
// of the test's root at debug level, the fake container runtime of
// tests/peers/cri_runtime.py on a Unix socket, and runtime sessions.
// Header-only; include after gtest.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libqel/log.h"
#include "libqel/socket.h"
#include "tests/unit/support/http_test.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/test_root.h"

namespace cri_test {

// Lines logged while it lives go to <root>/agent.log at debug level.
class LogCapture {
 public:
  explicit LogCapture(const qx_test::TempRoot& root) : path_(root.file("agent.log")) {
    qel_log_config c = {};
    c.level = QEL_LOG_DEBUG;
    c.log_file_path = path_.data();
    c.log_file_mbytes = 8;
    qel_log_configure(&c);
  }
  ~LogCapture() {
    qel_log_config c = {};
    c.level = QEL_LOG_INFO;
    c.use_stderr = 1;
    qel_log_configure(&c);
  }
  std::string text() const { return qx_test::read_file(path_); }
  // The logged lines that contain every one of the needles.
  std::vector<std::string> lines_with(std::initializer_list<const char*> needles) const {
    std::vector<std::string> out;
    for (const auto& line : qx_test::read_lines(path_)) {
      bool all = true;
      for (const char* n : needles) all = all && line.find(n) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  bool has(const char* needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::string path_;
};

// tests/peers/cri_runtime.py serving script (JSON) on socket; raw: the
// HTTP/2 mode that plays canned replies.
inline std::unique_ptr<qx_test::Peer> start_runtime(const qx_test::TempRoot& root,
                                                    const std::string& socket,
                                                    const std::string& script, bool raw = false,
                                                    const std::string& name = "runtime") {
  std::string script_path = root.file(name + ".json");
  qx_test::write_file(script_path, script);
  std::vector<std::string> args = {"--socket", socket,       "--script",  script_path,
                                   "--log",    root.file(name + ".log"), "--build-dir",
                                   QX_BINARY_DIR};
  if (raw) args.push_back("--raw");
  return std::make_unique<qx_test::Peer>(
      qx_test::python_peer(QX_SOURCE_DIR, "cri_runtime.py", args));
}

inline std::vector<std::string> runtime_log(const qx_test::TempRoot& root,
                                            const std::string& name = "runtime") {
  return qx_test::read_lines(root.file(name + ".log"));
}

// A runtime session on a Unix socket: HTTP/2 with prior knowledge and
// stored headers, as the container inventory opens them.
inline qel_socket* open_runtime_session(const std::string& socket, int32_t transfer_ms = 30000,
                                        bool quiet = false) {
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "localhost";
  c.unix_socket_path = socket.c_str();
  c.proxy = "";
  c.connect_timeout_ms = 5000;
  c.transfer_timeout_ms = transfer_ms;
  c.http_version = 3;
  c.store_headers = 1;
  c.quiet = quiet;
  return qel_socket_connect_ex(&c, false, false, 0);
}

}  // namespace cri_test

#include "libqel/dict.h"

namespace cri_test {

// A dictionary as compact text: {key:value,...}, strings quoted, lists in
// brackets; for comparing whole subtrees.
inline std::string value_text(const qel_dict::value& v);
inline std::string dict_text(const qel_dict::dict& d) {
  std::string out = "{";
  for (int i = 0; i < d.elem_size(); i++) {
    if (i) out += ",";
    out += d.elem(i).key() + ":" + value_text(d.elem(i).value());
  }
  return out + "}";
}
inline std::string value_text(const qel_dict::value& v) {
  if (v.has_b()) return v.b() ? "true" : "false";
  if (v.has_i()) return std::to_string(v.i());
  if (v.has_str()) return "\"" + v.str() + "\"";
  if (v.has_list()) {
    std::string out = "[";
    for (int i = 0; i < v.list().elem_size(); i++) out += (i ? "," : "") + value_text(v.list().elem(i));
    return out + "]";
  }
  if (v.has_dict()) return dict_text(v.dict());
  return "none";
}

// The value of key in d (first match), or NULL.
inline const qel_dict::value* get(const qel_dict::dict& d, const std::string& key) {
  for (const auto& e : d.elem())
    if (e.key() == key) return &e.value();
  return nullptr;
}
inline std::string text_of(const qel_dict::dict& d, const std::string& key) {
  const qel_dict::value* v = get(d, key);
  return v ? value_text(*v) : "missing";
}

}  // namespace cri_test

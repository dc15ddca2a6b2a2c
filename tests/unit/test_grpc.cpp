// gRPC unary calls over HTTP/2 on a Unix socket: against a real gRPC server
// (python3-grpcio) for calls and status errors, and against a scripted
// HTTP/2 server for the request frame and header lines and for replies that
// no gRPC server sends (bad status texts, compressed or runt messages, a
// body that ends inside a prefix).
#include <gtest/gtest.h>

#include <string>

#include "libqel/config.h"
#include "libqel/grpc.h"
#include "libqel/socket.h"
#include "qel-proto/cri_api.pb.h"
#include "tests/unit/test_cri_support.h"

namespace {

using cri_test::LogCapture;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A length-prefixed message in hex.
std::string frame(const std::string& message, uint8_t flag = 0) {
  std::string prefix(5, '\0');
  prefix[0] = (char) flag;
  uint32_t n = (uint32_t) message.size();
  for (int i = 0; i < 4; i++) prefix[1 + i] = (char) (n >> (24 - 8 * i));
  return hex(prefix + message);
}

std::string version_reply(const char* name, const char* version) {
  runtime::v1::VersionResponse r;
  if (name) r.set_runtime_name(name);
  if (version) r.set_runtime_version(version);
  return r.SerializeAsString();
}

class Grpc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_socket_init());
    settings.cfg.instance_id = (char*) "master";
    qel_config_keep_context("qx", "1.2.3", nullptr, nullptr);
    socket_ = root.file("rt.sock");
  }
  void TearDown() override {
    qel_socket_close(s_, false);
    qel_config_keep_context(nullptr, nullptr, nullptr, nullptr);
  }
  qel_socket* session(int32_t transfer_ms = 30000) {
    qel_socket_close(s_, false);
    s_ = cri_test::open_runtime_session(socket_, transfer_ms);
    return s_;
  }
  qx_test::TempRoot root;
  qx_http_test::Settings settings;
  std::string socket_;
  qel_socket* s_ = nullptr;
};

TEST_F(Grpc, CallAndStatusErrorsAgainstGrpcServer) {
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, socket_, R"({"versions": ["v1"],
      "version": {"version": "0.1.0", "runtime_name": "containerd", "runtime_version": "1.7.2"},
      "errors": {"ListContainers": [14, "runtime is down"]}})");
  ASSERT_TRUE(rt->ready());
  ASSERT_NE(session(), nullptr);

  runtime::v1::VersionRequest req;
  req.set_version("v1");
  runtime::v1::VersionResponse resp;
  ASSERT_TRUE(qel_grpc_call(req, s_, "/runtime.v1.RuntimeService/Version", &resp));
  EXPECT_EQ(resp.runtime_name(), "containerd");
  EXPECT_EQ(resp.runtime_version(), "1.7.2");

  // A second call on the same session; the failing status leaves the
  // response cleared.
  runtime::v1::ListContainersRequest list;
  runtime::v1::ListContainersResponse containers;
  containers.add_containers()->set_id("stale");
  EXPECT_FALSE(qel_grpc_call(list, s_, "/runtime.v1.RuntimeService/ListContainers", &containers));
  EXPECT_EQ(containers.containers_size(), 0);
  EXPECT_EQ(log.lines_with({"QEL02101", "'/runtime.v1.RuntimeService/ListContainers'",
                            "(14) runtime is down"}).size(),
            1u);

  // An unknown method (here a version the server does not serve); the
  // server may reset the stream before reading the request, so the failure
  // is a status or a transport failure.
  EXPECT_FALSE(qel_grpc_call(req, s_, "/runtime.v1alpha2.RuntimeService/Version", &resp));
  EXPECT_EQ(resp.runtime_name(), "");

  auto calls = cri_test::runtime_log(root);
  ASSERT_GE(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\"version\": \"v1\""), std::string::npos) << calls[0];
}

// The request: exactly the five header lines in order and one frame; a
// request of 0 bytes is the 5 bytes 00 00 00 00 00.
TEST_F(Grpc, RequestFrameAndHeaderLines) {
  auto rt = cri_test::start_runtime(root, socket_, R"({
      "/a": {"headers": [["content-type", "application/grpc"]], "body": "",
             "trailers": [["grpc-status", "0"]]}})", true);
  ASSERT_TRUE(rt->ready());
  ASSERT_NE(session(2500), nullptr);
  runtime::v1::VersionRequest empty;
  runtime::v1::VersionResponse resp;
  resp.set_version("old");
  ASSERT_TRUE(qel_grpc_call(empty, s_, "/a", &resp));
  EXPECT_EQ(resp.version(), "") << "a status of 0 with no message leaves the defaults";

  runtime::v1::VersionRequest req;
  req.set_version("v1");
  qel_buffer reply = {};
  std::string bytes = req.SerializeAsString();
  qel_buffer in = {(uint8_t*) bytes.data(), (uint32_t) bytes.size(), (uint32_t) bytes.size()};
  ASSERT_TRUE(qel_grpc_call_raw(&in, &reply, s_, "/a"));
  EXPECT_EQ(reply.length, 0u);
  qel_buffer_free(&reply);

  auto calls = cri_test::runtime_log(root);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("\"body\": \"0000000000\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("\"body\": \"" + frame(bytes) + "\""), std::string::npos) << calls[1];
  const char* in_order[] = {"\"content-type: application/grpc\"", "\"te: trailers\"",
                            "\"user-agent: grpc-c-qx_master/1.2.3 (Windows-i386)\"",
                            "\"grpc-accept-encoding: identity\"", "\"grpc-timeout: 2500m\""};
  size_t at = 0;
  for (const char* h : in_order) {
    size_t found = calls[0].find(h, at);
    ASSERT_NE(found, std::string::npos) << h << " in order in " << calls[0];
    at = found;
  }
  EXPECT_EQ(calls[0].find("grpc-encoding"), std::string::npos);
}

TEST(GrpcTimeout, UnitAndValue) {
  struct Case {
    uint32_t ms;
    const char* line;
  } cases[] = {{30000, "grpc-timeout: 30000m"},    {99999999, "grpc-timeout: 99999999m"},
               {100000000, "grpc-timeout: 100000S"}, {0, "grpc-timeout: 0m"},
               {4294967295u, "grpc-timeout: 4294967S"}};
  for (const auto& c : cases) {
    char line[64];
    ASSERT_TRUE(qel_grpc_timeout_line(c.ms, line, sizeof(line)));
    EXPECT_STREQ(line, c.line);
  }
}

// Replies a gRPC server never sends, each checked before it is used.
TEST_F(Grpc, MalformedRepliesFail) {
  std::string one = version_reply("crio", nullptr);
  std::string two = version_reply(nullptr, "1.28");
  std::string hundred = frame(std::string(100, 'x')).substr(0, 10) + hex(std::string(40, 'x'));
  struct Case {
    const char* path;
    std::string body;
    const char* status;  // NULL: no grpc-status at all
    const char* message;
    bool ok;
    const char* expect;  // log text
  } cases[] = {
      {"/none", "", nullptr, nullptr, false, "QEL02101"},
      {"/hex", "", "0x0", nullptr, false, "(0x0)"},
      {"/junk", "", "00a", nullptr, false, "(00a)"},
      {"/signed", frame(one), "+0", nullptr, true, nullptr},
      {"/unavailable", "", "14", "try%20later", false, "(14) try%20later"},
      {"/compressed", frame(one, 1), "0", nullptr, false, "(compressed = 1, size = 6)"},
      {"/huge", "0080000000", "0", nullptr, false, "(compressed = 0, size = 2147483648)"},
      {"/runt", hundred, "0", nullptr, false, "(40 of 100 bytes)"},
      {"/cut", "0000", "0", nullptr, false, "QEL02102"},
      {"/merged", frame(one) + frame(two), "0", nullptr, true, nullptr},
      {"/garbage", frame("\xff\xff"), "0", nullptr, false, "QEL02108"},
  };
  std::string script = "{";
  for (const auto& c : cases) {
    if (script.size() > 1) script += ",";
    std::string trailers = "[]";
    if (c.status) {
      trailers = std::string("[[\"grpc-status\", \"") + c.status + "\"]";
      if (c.message) trailers += std::string(", [\"grpc-message\", \"") + c.message + "\"]";
      trailers += "]";
    }
    script += std::string("\"") + c.path + "\": {\"body\": \"" + c.body + "\", \"trailers\": " +
              trailers + "}";
  }
  script += "}";
  auto rt = cri_test::start_runtime(root, socket_, script, true);
  ASSERT_TRUE(rt->ready());
  for (const auto& c : cases) {
    LogCapture log(root);
    ASSERT_NE(session(), nullptr);
    runtime::v1::VersionRequest req;
    runtime::v1::VersionResponse resp;
    resp.set_version("stale");
    EXPECT_EQ(qel_grpc_call(req, s_, c.path, &resp), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(resp.runtime_name(), "crio") << c.path;
      EXPECT_EQ(resp.runtime_version(), std::string(c.path) == "/merged" ? "1.28" : "")
          << c.path;
    } else {
      EXPECT_EQ(resp.ByteSizeLong(), 0u) << c.path;
      std::string text = log.text();
      EXPECT_NE(text.find(c.expect), std::string::npos) << c.path << "\n" << text;
      EXPECT_NE(text.find(std::string("'") + c.path + "'"), std::string::npos) << c.path;
    }
  }
  // The prefix cut after its flag byte and one length byte: the short read
  // is reported with its count.
  LogCapture log(root);
  qel_buffer reply = {};
  qel_buffer in = {};
  EXPECT_FALSE(qel_grpc_call_raw(&in, &reply, s_, "/cut"));
  EXPECT_EQ(reply.data, nullptr);
  EXPECT_EQ(reply.capacity, 0u);
  EXPECT_TRUE(log.has("Failed to receive gRPC message header for '/cut': (1)")) << log.text();
  // No status: the parentheses stay empty.
  EXPECT_FALSE(qel_grpc_call_raw(&in, &reply, s_, "/none"));
  EXPECT_TRUE(log.has("Received gRPC error response for '/none': () ")) << log.text();
}

// A runtime that answers a request before reading it and then resets the
// stream while the request is still being sent: the answer's status is the
// call's result, never a transport failure, whether the status comes in the
// one header block or in trailers after a block without it.
TEST_F(Grpc, StatusSentBeforeAStreamResetIsTheAnswer) {
  auto rt = cri_test::start_runtime(root, socket_, R"({
      "/one-block": {"headers": [["content-type", "application/grpc"], ["grpc-status", "12"],
                                 ["grpc-message", "unknown method"]], "early": true},
      "/two-blocks": {"headers": [["content-type", "application/grpc"]],
                      "trailers": [["grpc-status", "12"], ["grpc-message", "unknown method"]],
                      "early": true},
      "/lost-12": {"headers": [["content-type", "application/grpc"], ["grpc-status", "12"],
                               ["grpc-message", "unknown method"]], "early": 12}})", true);
  ASSERT_TRUE(rt->ready());
  struct Case {
    const char* path;
    uint32_t size;
    int calls;
    size_t resends;  // of each call
  } cases[] = {
      {"/one-block", 20, 8, 0},
      {"/two-blocks", 20, 8, 0},
      // A request that cannot be sent whole before the answer (larger than
      // the stream's window, which the runtime never opens): libcurl drops
      // the answer that came before the reset, every time. A run of such
      // losses, longer than a busy machine gave at once, is outlasted by the
      // resends: the runtime answers the 13th after reading it.
      {"/lost-12", 200000, 1, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", request of " + std::to_string(c.size) + " bytes");
    LogCapture log(root);
    ASSERT_NE(session(), nullptr);
    std::string bytes(c.size, 'x');
    qel_buffer in = {(uint8_t*) bytes.data(), c.size, c.size};
    int failed = 0;
    for (int i = 0; i < c.calls; i++) {
      qel_buffer reply = {};
      failed += !qel_grpc_call_raw(&in, &reply, s_, c.path);
      EXPECT_EQ(reply.data, nullptr);
    }
    EXPECT_EQ(failed, c.calls) << "calls of " << c.calls << " that failed, as the status says";
    std::string expect = std::string("Received gRPC error response for '") + c.path + "': (12) unknown method";
    EXPECT_EQ(log.lines_with({"QEL02101", expect.c_str()}).size(), (size_t) c.calls) << log.text();
    EXPECT_EQ(log.lines_with({"QEL02100"}).size(), 0u) << log.text();
    if (c.resends) {
      EXPECT_EQ(log.lines_with({"QEL02112", c.path}).size(), c.resends) << log.text();
    }
  }
}

TEST_F(Grpc, TransportFailureAndQuietSession) {
  LogCapture log(root);
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "localhost";
  std::string missing = root.file("missing.sock");
  c.unix_socket_path = missing.c_str();
  c.proxy = "";
  c.http_version = 3;
  c.store_headers = 1;
  c.connect_timeout_ms = 2000;
  c.quiet = 1;
  s_ = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s_, nullptr);
  runtime::v1::VersionRequest req;
  runtime::v1::VersionResponse resp;
  EXPECT_FALSE(qel_grpc_call(req, s_, "/runtime.v1.RuntimeService/Version", &resp));
  auto lines = log.lines_with({"QEL02100", "Transport failed for gRPC request "
                                           "'/runtime.v1.RuntimeService/Version'"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("QEL02100T"), std::string::npos) << "quiet: trace level " << lines[0];
}

}  // namespace

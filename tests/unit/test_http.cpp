// Requests against scripted servers on loopback: redirects of each status,
// retries with Retry-After and growing delays inside the time budget, the
// checks on accepted answers, stored headers, bodies and streaming.
#include <gtest/gtest.h>

#include <string>

#include "libqel/socket.h"
#include "platform/plat_winsock.h"
#include "tests/unit/support/http_test.h"

namespace {

using qx_http_test::count_in;
using qx_http_test::FakeClock;
using qx_http_test::server_log;
using qx_http_test::start_server;

// Each test needs the test network namespace and socket start-up, and runs against the fake clock
// so retry waits are recorded, not slept.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    FakeClock::install();
  }
  // s_ may be null here; the clock hook is cleared so later tests use the default.
  void TearDown() override {
    qel_socket_close(s_, false);
    qel_socket_set_clock(nullptr);
  }
  // A session to 127.0.0.1:port with the given switches.
  qel_socket* open(int port, bool follow, bool retry, uint32_t max_retries = 0,
                   const char* accept = nullptr) {
    // Zeroing leaves every switch not set below off; transfer_timeout_ms sets the 20 s budget that
    // retry waits must fit in.
    qel_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = "127.0.0.1";
    c.port = (uint16_t) port;
    c.proxy = "";
    c.follow_redirects = follow;
    c.retry_on_status = retry;
    c.max_retries = max_retries;
    c.accept = accept;
    c.store_headers = 1;
    c.transfer_timeout_ms = 20000;
    // s_ is overwritten, so callers close the previous session before opening another.
    s_ = qel_socket_connect_ex(&c, false, false, 0);
    return s_;
  }
  std::string get(const char* path) {
    // Any nonzero return shows as "(failed)" so failures compare like bodies.
    if (qel_socket_request(s_, path, nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET) != 0) return "(failed)";
    return qx_http_test::body_of(s_);
  }
  qx_test::TempRoot root;
  qel_socket* s_ = nullptr;
};

// The Location text is inserted as is, without JSON escaping; every path other than /start answers
// "home".
std::string redirect_script(int status, const std::string& location) {
  return R"({"routes": {"/start": [{"status": )" + std::to_string(status) +
         R"(, "headers": [["Location", ")" + location + R"("]]}]}, "default": {"body": "home"}})";
}

TEST_F(Http, RedirectsOfEachStatus) {
  auto target = start_server(root.path(), "target", R"({"default": {"body": "moved here"}})");
  ASSERT_TRUE(target->ready());
  std::string there = "http://127.0.0.1:" + std::to_string(target->port());
  for (int status : {300, 301, 302, 303, 305, 307, 308}) {
    std::string name = "origin" + std::to_string(status);
    auto origin = start_server(root.path(), name, redirect_script(status, there + "/next"));
    ASSERT_TRUE(origin->ready());
    ASSERT_NE(open(origin->port(), true, false), nullptr);
    EXPECT_EQ(get("/start"), "moved here") << status;
    EXPECT_EQ(s_->last_status, 200);
    // 300, 301, 305 and 308 make the new host and port the session's home; 302, 303 and 307 leave
    // the original base URL in place.
    bool remembered = status == 300 || status == 301 || status == 305 || status == 308;
    if (remembered) {
      EXPECT_STREQ(s_->redirect_host, "127.0.0.1") << status;
      EXPECT_EQ(s_->redirect_port, target->port()) << status;
      EXPECT_EQ(s_->base_url, there) << "later requests go to the new home";
    } else {
      EXPECT_STREQ(s_->redirect_host, "") << status;
      EXPECT_EQ(s_->base_url, "http://127.0.0.1:" + std::to_string(origin->port())) << status;
    }
    // Nulling s_ after the close keeps TearDown from closing it again.
    qel_socket_close(s_, false);
    s_ = nullptr;
  }
}

TEST_F(Http, RedirectsNeedTheSwitchAndAValidSameSchemeLocation) {
  auto origin = start_server(root.path(), "origin",
                             R"({"routes": {"/start": [{"status": 301, "headers": [["Location", "/inner"]]}],
                                 "/bad": [{"status": 302, "headers": [["Location", "https://127.0.0.1:1/x"]]}]},
                                 "default": {"body": "inner"}})");
  ASSERT_TRUE(origin->ready());
  // With following off, the 301 is a failure that still records its status.
  ASSERT_NE(open(origin->port(), false, true), nullptr);
  EXPECT_EQ(get("/start"), "(failed)");
  EXPECT_EQ(s_->last_status, 301);
  // The closed session is replaced by open right after.
  qel_socket_close(s_, false);
  ASSERT_NE(open(origin->port(), true, false), nullptr);
  EXPECT_EQ(get("/start"), "inner") << "a relative Location is resolved";
  EXPECT_EQ(get("/bad"), "(failed)") << "http to https is refused";
  EXPECT_EQ(s_->last_status, 302);
}

// A redirect chain 127.0.0.1:A -> 127.0.0.1:B -> localhost:C on a session
// whose URL host is "localhost": the last hop names the URL host itself, so
// the session must stop dialling B.
TEST_F(Http, RedirectToTheUrlHostDropsTheOldMapping) {
  // C starts first so its port can go into B's script, and B before A for the same reason.
  auto c = start_server(root.path(), "c", R"({"default": {"body": "at C"}})");
  ASSERT_TRUE(c->ready());
  auto b = start_server(root.path(), "b",
                        redirect_script(301, "http://localhost:" + std::to_string(c->port()) + "/y"));
  ASSERT_TRUE(b->ready());
  auto a = start_server(root.path(), "a",
                        redirect_script(301, "http://127.0.0.1:" + std::to_string(b->port()) + "/start"));
  ASSERT_TRUE(a->ready());
  qel_http_conn conn;
  memset(&conn, 0, sizeof(conn));
  conn.host = "127.0.0.1";
  conn.port = (uint16_t) a->port();
  conn.url_host = "localhost";
  conn.proxy = "";
  conn.follow_redirects = 1;
  s_ = qel_socket_connect_ex(&conn, false, false, 0);
  ASSERT_NE(s_, nullptr);
  EXPECT_EQ(get("/start"), "at C");
  // C saw exactly one request, and B's request carried the URL host name with B's port in its Host
  // header.
  EXPECT_EQ(server_log(root.path(), "c").size(), 1u);
  std::string at_b = server_log(root.path(), "b")[0];
  EXPECT_NE(at_b.find("Host: localhost:" + std::to_string(b->port())), std::string::npos) << at_b;
}

TEST_F(Http, RetryAfterNumberAndDate) {
  char soon[64];
  // The date uses the real clock while waits go to the fake one, so the recorded wait falls
  // somewhere between 5 and 15.
  time_t when = time(nullptr) + 15;  // inside the 20 s budget, with room for start-up
  strftime(soon, sizeof(soon), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&when));
  std::string script = R"({"routes": {
      "/n": [{"status": 503, "headers": [["Retry-After", "2"]]}, {"body": "ok"}],
      "/past": [{"status": 503, "headers": [["Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"]]}, {"body": "ok"}],
      "/zero": [{"status": 429, "headers": [["Retry-After", "0"]]}, {"body": "ok"}],
      "/soon": [{"status": 503, "headers": [["Retry-After", "DATE"]]}, {"body": "ok"}],
      "/huge": [{"status": 503, "headers": [["Retry-After", "99999999999"]]}, {"body": "ok"}]}})";
  script.replace(script.find("DATE"), 4, soon);
  auto srv = start_server(root.path(), "srv", script);
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, true), nullptr);
  EXPECT_EQ(get("/n"), "ok");
  // A Retry-After of "2" is recorded as a single wait of 2.
  EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{2});
  FakeClock::sleeps.clear();
  EXPECT_EQ(get("/past"), "ok");
  EXPECT_EQ(get("/zero"), "ok");
  EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{}) << "a past date and 0 count as none";
  EXPECT_EQ(get("/soon"), "ok");
  ASSERT_EQ(FakeClock::sleeps.size(), 1u);
  EXPECT_GE(FakeClock::sleeps[0], 5u);
  EXPECT_LE(FakeClock::sleeps[0], 15u);
  FakeClock::sleeps.clear();
  // 99999999999 is beyond the budget, so the request fails with no wait, and the stored value is
  // capped at the largest 32-bit number.
  EXPECT_EQ(get("/huge"), "(failed)") << "a wait beyond the budget ends the request";
  EXPECT_EQ(s_->last_status, 503);
  EXPECT_EQ(s_->retry_after_ms, 4294967295u);
  EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{});
}

TEST_F(Http, GrowingDelaysWithoutRetryAfter) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/x": [{"status": 500}, {"status": 502}, {"status": 504},
                                                {"status": 500}, {"status": 503}, {"body": "ok"}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, true), nullptr);
  // The five error answers give four recorded waits, each double the last, and all six requests
  // reach the server.
  FakeClock::random_value = 1;  // factor 2
  EXPECT_EQ(get("/x"), "ok");
  EXPECT_EQ(FakeClock::sleeps, (std::vector<uint32_t>{1, 2, 4, 8}));
  EXPECT_EQ(server_log(root.path(), "srv").size(), 6u);
}

TEST_F(Http, RetryLimitsAndStatusesThatAreNeverRepeated) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/500": [{"status": 500}, {"status": 500}, {"body": "ok"}],
                                         "/404": [{"status": 404, "body": "no"}, {"body": "ok"}],
                                         "/slow": [{"status": 503, "headers": [["Retry-After", "30"]]},
                                                   {"body": "ok"}]}})");
  ASSERT_TRUE(srv->ready());
  // One retry allowed: /500 is asked twice and fails before its third, successful answer.
  ASSERT_NE(open(srv->port(), true, true, 1), nullptr);
  EXPECT_EQ(get("/500"), "(failed)");
  EXPECT_EQ(s_->last_status, 500);
  EXPECT_EQ(get("/404"), "(failed)");
  EXPECT_EQ(s_->last_status, 404);
  EXPECT_EQ(qx_http_test::body_of(s_), "no") << "a refused answer keeps its body";
  // A 20 s budget cannot hold a 30 s wait.
  EXPECT_EQ(qel_socket_request(s_, "/slow", nullptr, 0, nullptr, 0, 20000, QEL_HTTP_GET), -1);
  EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{});
  int at_404 = 0, at_500 = 0;
  for (const auto& line : server_log(root.path(), "srv")) {
    // The log confirms a 404 is never repeated, and the retry limit stopped /500 after two
    // requests.
    at_404 += count_in(line, "\"/404\"");
    at_500 += count_in(line, "\"/500\"");
  }
  EXPECT_EQ(at_404, 1);
  EXPECT_EQ(at_500, 2);
}

TEST_F(Http, ErrorStatusesWithoutRetriesFailOrAreIgnored) {
  auto srv = start_server(root.path(), "srv",
                          R"({"default": {"status": 503, "body": "busy", "headers": [["Retry-After", "2"]]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  // Without retries a 503 fails even though it carries Retry-After.
  EXPECT_EQ(get("/a"), "(failed)");
  EXPECT_EQ(s_->last_status, 503);
  qel_socket_close(s_, false);
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  c.proxy = "";
  // With HTTP errors ignored, the 503 body is returned as a success; two logged requests in all
  // show that neither session retried.
  c.ignore_http_errors = 1;
  s_ = qel_socket_connect_ex(&c, false, false, 0);
  EXPECT_EQ(get("/a"), "busy");
  EXPECT_EQ(s_->last_status, 503);
  EXPECT_EQ(server_log(root.path(), "srv").size(), 2u);
}

TEST_F(Http, BodiesAreSentAgainOnRetry) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/post": [{"status": 502}, {"body": "posted"}],
                                         "/put": [{"status": 502}, {"body": "put"}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, true), nullptr);
  const char body[] = "packet-bytes";
  // Each request first gets a 502 and is retried, so four requests reach the server in all.
  ASSERT_EQ(qel_socket_request(s_, "/post", nullptr, 0, body, 12, 0, QEL_HTTP_POST), 0);
  EXPECT_EQ(qx_http_test::body_of(s_), "posted");
  ASSERT_EQ(qel_socket_request(s_, "put", nullptr, 0, body, 12, 0, QEL_HTTP_PUT), 0);
  auto log = server_log(root.path(), "srv");
  ASSERT_EQ(log.size(), 4u);
  const std::string hex = "7061636b65742d6279746573";
  // Every logged request, retries included, must carry the same body bytes in hex form.
  for (int i = 0; i < 4; i++) EXPECT_NE(log[i].find(hex), std::string::npos) << log[i];
  EXPECT_NE(log[0].find("\"POST\""), std::string::npos);
  EXPECT_NE(log[3].find("\"PUT\""), std::string::npos);
}

TEST_F(Http, AcceptTypeMustMatch) {
  auto srv = start_server(root.path(), "srv", R"({"routes": {
      "/upper": [{"body": "a", "headers": [["Content-Type", "APPLICATION/X-QEL-PROTO; v=1"]]}],
      "/other": [{"body": "b", "headers": [["Content-Type", "text/html"]]}],
      "/prefix": [{"body": "c", "headers": [["Content-Type", "application/x-qel"]]}],
      "/none": [{"body": "d"}]}})");
  ASSERT_TRUE(srv->ready());
  // The accepted type matches case-insensitively with parameters ignored; a shorter type fails,
  // and an answer with no Content-Type passes.
  ASSERT_NE(open(srv->port(), false, false, 0, "application/x-qel-proto"), nullptr);
  EXPECT_EQ(get("/upper"), "a");
  EXPECT_EQ(get("/other"), "(failed)");
  EXPECT_EQ(get("/prefix"), "(failed)");
  EXPECT_EQ(get("/none"), "d");
  auto log = server_log(root.path(), "srv");
  EXPECT_NE(log[0].find("Accept: application/x-qel-proto"), std::string::npos);
}

TEST_F(Http, StoredHeadersLengthCheckAndRequestLines) {
  auto srv = start_server(root.path(), "srv", R"({"routes": {
      "/h": [{"body": "x", "headers": [["X-Mixed-Case", "  spaced value \t"], ["Content-Type", "text/plain"]]}],
      "/short": [{"body": "abc", "content_length": 10, "close": true}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  const char* lines[] = {"X-Request-Only: 1"};
  ASSERT_EQ(qel_socket_request(s_, "/h", lines, 1, nullptr, 0, 0, QEL_HTTP_GET), 0);
  // Stored names are lowercased and looked up exactly, and values lose their surrounding spaces
  // and tabs.
  EXPECT_STREQ(qel_socket_get_header(s_, "x-mixed-case"), "spaced value");
  EXPECT_EQ(qel_socket_get_header(s_, "X-Mixed-Case"), nullptr);
  EXPECT_STREQ(s_->content_type, "text/plain");
  EXPECT_EQ(qel_socket_get_response_length(s_), 1);
  // The server closes after 3 of the 10 announced bytes, so the request fails.
  EXPECT_EQ(qel_socket_request(s_, "/short", lines, 1, nullptr, 0, 0, QEL_HTTP_GET), -1);
  // The extra request line is sent only with its own request and is not kept in the session's
  // headers; no Expect text reaches the server.
  EXPECT_EQ(qx_http_test::session_headers(s_), std::vector<std::string>{"Expect:"});
  auto log = server_log(root.path(), "srv");
  EXPECT_NE(log[0].find("X-Request-Only: 1"), std::string::npos);
  EXPECT_EQ(log[0].find("Expect"), std::string::npos);
}

// The length test compares the body bytes that arrived with Content-Length.
// A header that names "identity" does not mark the session as having seen an
// encoded body, so a body decoded under "identity, gzip" (26 bytes sent, 120
// delivered) fails the test; once a plainly encoded answer was seen, the test
// is skipped for the rest of the session.
TEST_F(Http, LengthTestUntilAnEncodedBodyWasSeen) {
  const std::string gz = "1f8b08000000000002034b4c4a4e1c08040002f0ae9c78000000";
  std::string plain;
  // 40 repeats of "abc" give the 120 decoded bytes.
  for (int i = 0; i < 40; i++) plain += "abc";
  auto srv = start_server(root.path(), "srv", R"({"routes": {
      "/named": [{"body_hex": ")" + gz + R"(", "headers": [["Content-Encoding", "identity, gzip"]]}],
      "/gzip": [{"body_hex": ")" + gz + R"(", "headers": [["Content-Encoding", "gzip"]]}]},
      "default": {"body": "plain"}})");
  ASSERT_TRUE(srv->ready());
  qel_http_conn c = qx_http_test::loopback_conn(srv->port());
  c.accept_encoding = 1;
  s_ = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s_, nullptr);
  EXPECT_EQ(get("/x"), "plain");
  // No plainly encoded answer has been seen yet, so the length test still applies to "identity,
  // gzip".
  EXPECT_EQ(get("/named"), "(failed)") << "120 bytes against a Content-Length of 26";
  EXPECT_EQ(get("/gzip"), plain);
  EXPECT_EQ(get("/named"), plain) << "skipped once an encoded body was seen";
}

TEST_F(Http, StreamedBodyArrivesInPieces) {
  // A marker letter every 4096 bytes makes lost or reordered pieces show in the comparison.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char) ('a' + (i / 4096) % 26);
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/file": [{"body": ")" + big + R"("}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  // Streaming must be chosen before the request so the body is not buffered.
  qel_socket_stream_body(s_);
  ASSERT_EQ(qel_socket_request(s_, "/file", nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET), 0);
  EXPECT_EQ(qel_socket_get_response_length(s_), (int64_t) big.size());
  EXPECT_LT(s_->response.capacity, 1024u * 1024u) << "a streamed body is not buffered";
  std::string got;
  char buf[32768];
  // The spin count bounds the loop; QEL_SOCKET_AGAIN means no data yet, and 0 means the body is
  // complete.
  for (int spins = 0; spins < 100000; spins++) {
    int n = qel_socket_recv_data(s_, buf, sizeof(buf));
    if (n == QEL_SOCKET_AGAIN) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // The session takes the next request as usual.
  EXPECT_EQ(get("/other"), "(failed)");
  EXPECT_EQ(s_->last_status, 404);
}

}  // namespace

namespace {

TEST_F(Http, BufferedBodiesAreCapped) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/huge": [{"body": "0123456789abcdef", "repeat": 4194305}],
                                         "/fine": [{"body": "0123456789abcdef", "repeat": 65536}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  // 4194305 repeats of 16 bytes is 67108880 bytes, one repeat over 64 MiB, while 65536 repeats
  // give exactly 1 MiB.
  EXPECT_EQ(get("/huge"), "(failed)") << "64 MiB and one chunk more";
  EXPECT_EQ(get("/fine").size(), 1048576u);
}

TEST_F(Http, ProtocolSwitchHandsTheStreamOver) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/up": [{"status": 101, "body": "raw protocol bytes",
                              "headers": [["Upgrade", "test-proto"], ["Connection", "Upgrade"]]}]}})");
  ASSERT_TRUE(srv->ready());
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  const char* lines[] = {"Upgrade: test-proto", "Connection: Upgrade"};
  ASSERT_EQ(qel_socket_request(s_, "/up", lines, 2, nullptr, 0, 0, QEL_HTTP_GET), 0);
  EXPECT_EQ(s_->last_status, 101);
  EXPECT_TRUE(s_->switched);
  // After a 101 the socket stays open and the bytes after the headers are read as raw data.
  EXPECT_GE(s_->sock, 0);
  std::string got;
  char buf[8];
  for (int spins = 0; spins < 100000; spins++) {
    int n = qel_socket_recv_data(s_, buf, sizeof(buf));
    if (n == QEL_SOCKET_AGAIN) continue;
    ASSERT_GE(n, 0);
    // A read of 0 ends the loop only when no content is left.
    if (n == 0 && s_->content_left == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "raw protocol bytes");
  EXPECT_EQ(get("/again"), "(failed)") << "no requests after a switch";
}

// A failed switch to non-blocking mode is reported with the Windows error
// text, at warning level, and the switch goes on.
TEST_F(Http, ProtocolSwitchLogsNonBlockingFailureWithWindowsText) {
  auto srv = start_server(root.path(), "srv",
                          R"({"routes": {"/up": [{"status": 101, "body": "raw",
                              "headers": [["Upgrade", "test-proto"], ["Connection", "Upgrade"]]}]}})");
  ASSERT_TRUE(srv->ready());
  std::string log_path = root.file("agent.log");
  // Logging goes to a file at info level so the warning line can be read back.
  qel_log_config cfg = {};
  cfg.level = QEL_LOG_INFO;
  cfg.log_file_path = (char*) log_path.c_str();
  cfg.log_file_mbytes = 8;
  qel_log_configure(&cfg);
  ASSERT_NE(open(srv->port(), false, false), nullptr);
  // Only the next switch to non-blocking mode fails; the failure is cleared right after the
  // request.
  plat_ws_fail_next_nonblocking(PLAT_WSAENOTSOCK);
  const char* lines[] = {"Upgrade: test-proto", "Connection: Upgrade"};
  int rc = qel_socket_request(s_, "/up", lines, 2, nullptr, 0, 0, QEL_HTTP_GET);
  plat_ws_fail_next_nonblocking(0);
  qel_log_config off = {};
  off.level = QEL_LOG_INFO;
  off.use_stderr = 1;
  // Logging is pointed back at stderr before the file is read.
  qel_log_configure(&off);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s_->switched);
  std::string text = qx_test::read_file(log_path);
  const char line[] = "QEL00388W [qel_socket_send_request] Failed to set non-blocking mode after "
                      "protocol switch: (10038) An operation was attempted on something that is not a socket.";
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

}  // namespace

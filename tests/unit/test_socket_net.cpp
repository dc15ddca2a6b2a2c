// Sessions against real servers on loopback: HTTPS with a test CA and a
// required client certificate, the CA file's ".current" sibling, the
// connection mapping, Unix sockets, CONNECT and SOCKS5 proxies (explicit and
// from the WinHTTP stand-in), HTTP/2 with prior knowledge, the role line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "libqel/proxy.h"
#include "libqel/socket.h"
#include "platform/plat_winhttp.h"
#include "tests/unit/support/http_test.h"

namespace {

using qx_http_test::server_log;
using qx_http_test::start_server;

class SocketNet : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    wnq_socket_proxy_forget();
  }
  void TearDown() override {
    qel_socket_close(s_, false);
    wnq_socket_proxy_forget();
  }
  std::string certs() {
    std::string dir = root.file("certs");
    if (access((dir + "/ca.pem").c_str(), R_OK) != 0) {
      EXPECT_TRUE(qx_http_test::make_certs(dir));
    }
    return dir;
  }
  qel_http_conn https_conn(int port, const std::string& dir, const char* client) {
    qel_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = "127.0.0.1";
    c.port = (uint16_t) port;
    c.url_host = "controller.test";
    c.proxy = "";
    c.use_https = 1;
    c.verify_server = 1;
    ca_ = dir + "/ca.pem";
    c.ca_file = ca_.c_str();
    if (client) {
      cert_ = dir + "/" + client + ".pem";
      key_ = dir + "/" + client + ".key";
      c.use_client_cert = 1;
      c.cert_file = cert_.c_str();
      c.key_file = key_.c_str();
    }
    c.transfer_timeout_ms = 10000;
    return c;
  }
  // One GET on a new session from c; the body, or "(failed)".
  std::string fetch(const qel_http_conn& c, const char* path = "/x") {
    qel_socket_close(s_, false);
    s_ = qel_socket_connect_ex(&c, false, false, 0);
    if (!s_) return "(no session)";
    if (qel_socket_request(s_, path, nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET) != 0) return "(failed)";
    return qx_http_test::body_of(s_);
  }
  std::unique_ptr<qx_test::Peer> https_server(const std::string& dir, const std::string& name) {
    return start_server(root.path(), name, R"({"default": {"body": "secure"}})",
                        {"--cert", dir + "/server.pem", "--key", dir + "/server.key", "--ca",
                         dir + "/ca.pem", "--require-client-cert"});
  }
  // What run logs at error level, as the agent's log file holds it.
  std::string logged(const std::function<void()>& run) {
    std::string log_path = root.file("agent.log");
    remove(log_path.c_str());
    qx_http_test::Settings settings;
    settings.cfg.log_config.level = QEL_LOG_ERROR;
    settings.cfg.log_config.log_file_path = (char*) log_path.c_str();
    settings.cfg.log_config.log_file_mbytes = 8;
    qel_log_configure(&settings.cfg.log_config);
    run();
    qel_log_config off = {};
    off.level = QEL_LOG_INFO;
    off.use_stderr = 1;
    qel_log_configure(&off);
    return qx_test::read_file(log_path);
  }
  qx_test::TempRoot root;
  qel_socket* s_ = nullptr;
  std::string ca_, cert_, key_;
};

TEST_F(SocketNet, HttpsWithRequiredClientCertificate) {
  std::string dir = certs();
  auto srv = https_server(dir, "tls");
  ASSERT_TRUE(srv->ready());
  EXPECT_EQ(fetch(https_conn(srv->port(), dir, "client")), "secure");
  EXPECT_EQ(fetch(https_conn(srv->port(), dir, "rogue")), "(failed)") << "a foreign client certificate";
  EXPECT_EQ(fetch(https_conn(srv->port(), dir, nullptr)), "(failed)") << "no client certificate";
  auto log = server_log(root.path(), "tls");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("commonName=test-client"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Host: controller.test:" + std::to_string(srv->port())), std::string::npos)
      << "URL host in the Host header while 127.0.0.1 is dialled";
}

TEST_F(SocketNet, ServerVerificationUsesTheCurrentCaFile) {
  std::string dir = certs();
  auto srv = https_server(dir, "tls");
  ASSERT_TRUE(srv->ready());
  // ca_file names the wrong CA; its ".current" sibling holds the right one.
  std::string ca = root.file("ca_crt.pem");
  qx_test::write_file(ca, qx_test::read_file(dir + "/other-ca.pem"));
  qel_http_conn c = https_conn(srv->port(), dir, "client");
  c.ca_file = ca.c_str();
  EXPECT_EQ(fetch(c), "(failed)") << "verification must not be skipped";
  qx_test::write_file(ca + ".current", qx_test::read_file(dir + "/ca.pem"));
  EXPECT_EQ(fetch(c), "secure");
  // A server name the certificate does not carry fails the name check.
  c.url_host = "other.test";
  EXPECT_EQ(fetch(c), "(failed)");
}

// A failed handshake's line says what the agent checked and what to change:
// the CA file the server's certificate was verified against (the bundle
// built into the supervisor when it is the ".current" file), or the client
// certificate the server refused; a name the certificate lacks keeps its
// own line.
TEST_F(SocketNet, TlsFailuresNameWhatWasChecked) {
  std::string dir = certs();
  auto srv = https_server(dir, "tls");
  ASSERT_TRUE(srv->ready());
  std::string ca = root.file("ca_crt.pem"), other = root.file("other-ca.pem");
  qx_test::write_file(ca + ".current", qx_test::read_file(dir + "/other-ca.pem"));
  qx_test::write_file(other, qx_test::read_file(dir + "/other-ca.pem"));
  std::string installed = root.file("opt/ca_crt.pem");
  std::filesystem::create_directories(root.file("opt"));
  qx_test::write_file(installed, qx_test::read_file(dir + "/other-ca.pem"));
  struct Case {
    const char* what;
    std::string ca_file;
    const char* client;
    const char* url_host;
    std::string expected;
  } cases[] = {
      {"the built-in bundle", ca, "client", "controller.test",
       "(the server's certificate was checked against " + ca +
           ".current, the CA bundle built into the supervisor (QX_CA_BUNDLE), which it writes there at its "
           "start; no CA in it signs the certificate: give the server a certificate from a CA in that "
           "bundle, or build the agent with -DQX_CA_BUNDLE naming the CA that signs it)"},
      {"the installed bundle", installed, "client", "controller.test",
       "(the server's certificate was checked against " + installed +
           ", which the install step lays out as the CA bundle built into the supervisor (QX_CA_BUNDLE); no CA "
           "in it signs the certificate"},
      {"an installed CA file", other, "client", "controller.test",
       "(the server's certificate was checked against " + other + "; no CA in it signs the certificate"},
      // The refusal's alert may come after the handshake, past a closed
      // connection (TLS 1.3): either way the line names the certificate
      // and says that the server refused it.
      {"a client certificate from another CA", dir + "/ca.pem", "rogue", "controller.test",
       " the client certificate " + dir +
           "/rogue.pem: it does not trust the CA that issued it; the certificate and its key must come from "
           "the CA of this server's own deployment)"},
      {"a name the certificate lacks", dir + "/ca.pem", "client", "other.test",
       "(the name checked is other.test, the controller name built into this program (QX_CONTROLLER_HOST)"},
  };
  for (const Case& c : cases) {
    std::string text = logged([&] {
      qel_http_conn conn = https_conn(srv->port(), dir, c.client);
      conn.ca_file = c.ca_file.c_str();
      conn.url_host = c.url_host;
      EXPECT_EQ(fetch(conn), "(failed)") << c.what;
    });
    EXPECT_NE(text.find("QEL00313E"), std::string::npos) << c.what << ":\n" << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ":\n" << text;
  }
}

// A connection that a proxy or the network drops, on a session that the
// server has answered with the same client certificate before: the line
// names the certificate only as a possibility, beside the drop.
TEST_F(SocketNet, ADropAfterAnswersNamesTheClientCertificateOnlyAsAPossibility) {
  std::string dir = certs();
  auto srv = start_server(root.path(), "drop",
                          R"({"routes": {"/a": [{"body": "answered"}], "/b": [{"reset": true}]}})",
                          {"--cert", dir + "/server.pem", "--key", dir + "/server.key", "--ca", dir + "/ca.pem",
                           "--require-client-cert"});
  ASSERT_TRUE(srv->ready());
  std::string text = logged([&] {
    EXPECT_EQ(fetch(https_conn(srv->port(), dir, "client"), "/a"), "answered");
    EXPECT_NE(qel_socket_request(s_, "/b", nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET), 0);
  });
  ASSERT_NE(text.find("QEL00313E"), std::string::npos) << text;
  EXPECT_NE(text.find("(the connection was closed without an answer after the server had answered this session: "
                      "a proxy or the network on the way may have dropped it, or the server may now refuse the "
                      "client certificate " + dir + "/client.pem)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("as it does when it refuses"), std::string::npos) << text;
}

TEST_F(SocketNet, UnixSocketPath) {
  std::string path = root.file("http.sock");
  auto srv = start_server(root.path(), "unix", R"({"default": {"body": "over unix"}})", {"--unix", path});
  ASSERT_TRUE(srv->ready());
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "localhost";
  c.unix_socket_path = path.c_str();
  c.proxy = "";
  EXPECT_EQ(fetch(c), "over unix");
}

TEST_F(SocketNet, RoleLineGoesWithEveryRequestOnce) {
  qx_http_test::Settings settings;
  settings.cfg.role_instance_uuid = (char*) "role-42";
  auto srv = start_server(root.path(), "srv", R"({"default": {"body": "ok"}})");
  ASSERT_TRUE(srv->ready());
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  c.proxy = "";
  s_ = qel_socket_connect_ex(&c, false, true, 0);
  ASSERT_NE(s_, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(qel_socket_send_header(s_, 4, "deflate"), 0);
    s_->body = (const uint8_t*) "abcd";
    s_->body_length = 4;
    ASSERT_EQ(qel_socket_send_request(s_, "/p", QEL_HTTP_POST, nullptr, 0, 0), 0);
  }
  auto log = server_log(root.path(), "srv");
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_EQ(qx_http_test::count_in(line, "X-Role-Inst-ID: role-42"), 1) << line;
    EXPECT_EQ(qx_http_test::count_in(line, "Content-Encoding: deflate"), 1) << line;
  }
}

// A line break in any header value would start a line of its own on the
// wire. Each way a header line is built (identity lines from stored texts,
// the description's lines, a request's lines) refuses it: the session or the
// request fails and nothing of the line reaches the server.
TEST_F(SocketNet, HeaderValuesWithLineBreaksAreRefused) {
  const char* evil = "r1\r\nX-Injected: yes";
  const std::string evil_line = std::string("X-Extra: ") + evil;
  struct Case {
    const char* what;
    const char *role, *cust, *host_uuid;
    bool conn_line, request_line;
  };
  const Case cases[] = {
      {"role instance uuid", evil, nullptr, nullptr, false, false},
      {"customer id", nullptr, "c1\nX-Injected: yes", nullptr, false, false},
      {"host uuid", nullptr, nullptr, "h1\rX-Injected: yes", false, false},
      {"description line", nullptr, nullptr, nullptr, true, false},
      {"request line", nullptr, nullptr, nullptr, false, true},
  };
  auto srv = start_server(root.path(), "srv", R"({"default": {"body": "ok"}})");
  ASSERT_TRUE(srv->ready());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qx_http_test::Settings settings;
    settings.cfg.role_instance_uuid = (char*) k.role;
    settings.cfg.cust_uuid = (char*) k.cust;
    settings.cfg.host_uuid = (char*) k.host_uuid;
    qel_http_conn c = qx_http_test::loopback_conn(srv->port());
    const char* lines[] = {evil_line.c_str()};
    if (k.conn_line) {
      c.headers = lines;
      c.header_count = 1;
    }
    qel_socket_close(s_, false);
    s_ = qel_socket_connect_ex(&c, true, true, 0);
    int rc = s_ ? qel_socket_request(s_, "/p", k.request_line ? lines : nullptr,
                                     k.request_line ? 1 : 0, nullptr, 0, 0, QEL_HTTP_GET)
                : -1;
    EXPECT_NE(rc, 0) << "refused";
  }
  for (const auto& line : server_log(root.path(), "srv"))
    EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
  // The same lines without the break go through.
  qx_http_test::Settings settings;
  settings.cfg.role_instance_uuid = (char*) "r1";
  qel_http_conn c = qx_http_test::loopback_conn(srv->port());
  qel_socket_close(s_, false);
  s_ = qel_socket_connect_ex(&c, true, true, 0);
  ASSERT_NE(s_, nullptr);
  EXPECT_EQ(qel_socket_request(s_, "/p", nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET), 0);
}

// tinyproxy on a free port, logging to dir/tinyproxy.log.
std::unique_ptr<qx_test::Peer> start_tinyproxy(const std::string& dir, int port) {
  std::string conf = dir + "/tinyproxy.conf";
  qx_test::write_file(conf, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
                                "LogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\n"
                                "PidFile \"" + dir + "/tinyproxy.pid\"\n");
  return std::make_unique<qx_test::Peer>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, false, port);
}

TEST_F(SocketNet, HttpsThroughConnectProxy) {
  std::string dir = certs();
  auto srv = https_server(dir, "tls");
  ASSERT_TRUE(srv->ready());
  int port = qx_test::free_port();
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  qel_http_conn c = https_conn(srv->port(), dir, "client");
  c.proxy = proxy.c_str();
  EXPECT_EQ(fetch(c), "(failed)") << "no proxy listening yet: the session must not go direct";
  auto tp = start_tinyproxy(root.path(), port);
  ASSERT_TRUE(tp->ready());
  EXPECT_EQ(fetch(c), "secure");
  std::string plog = qx_test::read_file(root.file("tinyproxy.log"));
  EXPECT_NE(plog.find("CONNECT"), std::string::npos) << plog;
  EXPECT_NE(plog.find("127.0.0.1:" + std::to_string(srv->port())), std::string::npos)
      << "the tunnel goes to the dialled host: " << plog;
}

TEST_F(SocketNet, HttpThroughSocks5Proxy) {
  auto srv = start_server(root.path(), "srv", R"({"default": {"body": "via socks"}})");
  ASSERT_TRUE(srv->ready());
  int port = qx_test::free_port();
  std::string proxy = "socks5://u1:p1@127.0.0.1:" + std::to_string(port);
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  c.proxy = proxy.c_str();
  EXPECT_EQ(fetch(c), "(failed)");
  qx_test::Peer socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                       "u1", "-P", "p1"},
                      false, port);
  ASSERT_TRUE(socks.ready());
  EXPECT_EQ(fetch(c), "via socks");
  std::string wrong = "socks5://u1:bad@127.0.0.1:" + std::to_string(port);
  c.proxy = wrong.c_str();
  EXPECT_EQ(fetch(c), "(failed)") << "the proxy checks its credentials, so it was used";
}

TEST_F(SocketNet, SystemProxyFromWinHttpAndItsBypassList) {
  auto srv = start_server(root.path(), "srv", R"({"default": {"body": "plain"}})");
  ASSERT_TRUE(srv->ready());
  int port = qx_test::free_port();
  auto tp = start_tinyproxy(root.path(), port);
  ASSERT_TRUE(tp->ready());
  std::string list = "http=127.0.0.1:" + std::to_string(port) + ";https=127.0.0.1:1";
  ASSERT_EQ(plat_winhttp_set_default_proxy(3, list.c_str(), "<local>"), 0u);
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  EXPECT_EQ(fetch(c), "plain");
  std::string plog = qx_test::read_file(root.file("tinyproxy.log"));
  EXPECT_NE(plog.find("GET http://127.0.0.1:" + std::to_string(srv->port()) + "/x"), std::string::npos)
      << plog;
  // "localhost" has no dot: the bypass list sends it direct.
  size_t before = plog.size();
  c.host = "localhost";
  EXPECT_EQ(fetch(c), "plain");
  EXPECT_EQ(qx_test::read_file(root.file("tinyproxy.log")).find("GET http://localhost", before),
            std::string::npos);
}

TEST_F(SocketNet, EmptyProxyTextDisablesEnvironmentProxies) {
  auto srv = start_server(root.path(), "srv", R"({"default": {"body": "direct"}})");
  ASSERT_TRUE(srv->ready());
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  c.proxy = "";
  EXPECT_EQ(fetch(c), "direct");
  unsetenv("http_proxy");
}

TEST_F(SocketNet, Http2WithPriorKnowledge) {
  std::string dir = certs();
  std::string log = root.file("h2.log");
  qx_test::Peer h2c(qx_test::python_peer(qx_http_test::peers_dir(), "h2_server.py", {"--log", log}));
  ASSERT_TRUE(h2c.ready());
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) h2c.port();
  c.proxy = "";
  c.http_version = 3;
  EXPECT_EQ(fetch(c, "/prior"), "h2 GET /prior");

  std::string tls_log = root.file("h2tls.log");
  qx_test::Peer h2(qx_test::python_peer(qx_http_test::peers_dir(), "h2_server.py",
                                        {"--log", tls_log, "--cert", dir + "/server.pem", "--key",
                                         dir + "/server.key"}));
  ASSERT_TRUE(h2.ready());
  for (int version : {2, 3}) {
    qel_http_conn t = https_conn(h2.port(), dir, nullptr);
    t.http_version = version;
    EXPECT_EQ(fetch(t, "/tls"), "h2 GET /tls") << version;
  }
  auto lines = qx_test::read_lines(tls_log);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("\"alpn\": \"h2\""), std::string::npos) << line;
  EXPECT_NE(lines[0].find(":authority: controller.test"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// The debug trace and the redirect, retry and proxy lines, written to a log
// file at debug level: secrets appear masked, and trace 2 dumps no data.
TEST_F(SocketNet, SecretsStayOutOfTheLog) {
  qx_http_test::Settings settings;
  qx_http_test::FakeClock::install();
  std::string log_path = root.file("agent.log");
  settings.cfg.log_config.level = QEL_LOG_DEBUG;
  settings.cfg.log_config.log_file_path = (char*) log_path.c_str();
  settings.cfg.log_config.log_file_mbytes = 8;
  qel_log_configure(&settings.cfg.log_config);
  auto srv = start_server(root.path(), "srv", R"({"routes": {
      "/ostrel/validate/APIKEY123": [{"status": 302, "headers": [["Location", "/ostrel/validate/APIKEY123/next"]]}],
      "/ostrel/validate/APIKEY123/next": [{"status": 503}, {"body": "BODYTEXT"}]}})");
  ASSERT_TRUE(srv->ready());
  int dead = qx_test::free_port();
  std::string proxy = "http://puser:PROXYPASS@127.0.0.1:" + std::to_string(dead);
  const char* lines[] = {"Authorization: Basic SECRETAUTH", "X-Vantrel-API-Key: APIKEY123"};
  for (int trace : {1, 2}) {
    qel_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = "127.0.0.1";
    c.port = (uint16_t) srv->port();
    c.proxy = "";
    c.follow_redirects = 1;
    c.retry_on_status = 1;
    c.headers = lines;
    c.header_count = 2;
    s_ = qel_socket_connect_ex(&c, false, false, trace);
    ASSERT_NE(s_, nullptr);
    EXPECT_EQ(qel_socket_request(s_, "/ostrel/validate/APIKEY123", nullptr, 0, nullptr, 0, 0,
                                 QEL_HTTP_GET),
              0);
    qel_socket_close(s_, false);
    s_ = nullptr;
    if (trace == 1) {
      c.proxy = proxy.c_str();
      qel_socket_close(qel_socket_connect_ex(&c, false, false, 0), false);
    }
  }
  qel_log_config off = {};
  off.level = QEL_LOG_INFO;
  off.use_stderr = 1;
  qel_log_configure(&off);
  qel_socket_set_clock(nullptr);
  std::string text = qx_test::read_file(log_path);
  ASSERT_NE(text.find("QEL00354"), std::string::npos) << "the trace was written";
  for (const char* secret : {"APIKEY123", "SECRETAUTH", "PROXYPASS", "puser"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  EXPECT_NE(text.find("Authorization: ********"), std::string::npos);
  EXPECT_NE(text.find("/ostrel/validate/********/next"), std::string::npos) << "redirect line";
  EXPECT_NE(text.find("Using explicit proxy: http://127.0.0.1:"), std::string::npos);
  // Body dumps: "BODYTEXT" in hex from the full trace only.
  EXPECT_EQ(qx_http_test::count_in(text, "424f445954455854"), 1) << text;
}

}  // namespace

namespace {

TEST_F(SocketNet, CookiesAreSharedBetweenSessionsUntilCleared) {
  auto srv = start_server(root.path(), "srv", R"({"routes": {
      "/login": [{"body": "in", "headers": [["Set-Cookie", "sid=abc123; Path=/"]]}]},
      "default": {"body": "ok"}})");
  ASSERT_TRUE(srv->ready());
  qel_http_conn c;
  memset(&c, 0, sizeof(c));
  c.host = "127.0.0.1";
  c.port = (uint16_t) srv->port();
  c.proxy = "";
  c.share_cookies = 1;
  EXPECT_EQ(fetch(c, "/login"), "in");
  EXPECT_EQ(fetch(c, "/next"), "ok");  // a new session: the cookie comes from the share
  qel_socket_close(s_, true);
  s_ = nullptr;
  EXPECT_EQ(fetch(c, "/after-clear"), "ok");
  auto log = server_log(root.path(), "srv");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("Cookie: sid=abc123"), std::string::npos) << log[1];
  EXPECT_EQ(log[2].find("sid=abc123"), std::string::npos) << log[2];
}

// What the tests' waits rely on: on a machine loaded L times per processor
// a wait is at least L times its base (a peer or a thread slowed that much
// is still awaited), never below the base, and a number at all for any
// text of the load file (absurd loads, none, or no file).
TEST(PeerWait, CoversTheLoadPerProcessorWhateverTheLoadFileSays) {
  qx_test::TempRoot root;
  double cpus = (double) sysconf(_SC_NPROCESSORS_ONLN);
  struct Case {
    std::string load;  // the file's first field
    double per_cpu;    // the wait must cover this much load (0: only the base)
  } cases[] = {{"0.00", 0},
               {std::to_string(0.5 * cpus), 0},
               {std::to_string(1.2 * cpus), 1.2},
               {std::to_string(35 * cpus), 35},
               {"1e30", 1e30},
               {"inf", 1e30},
               {"nan", 0},
               {"-5", 0},
               {"garbage", 0}};
  for (const Case& c : cases) {
    std::string file = root.file("loadavg");
    qx_test::write_file(file, c.load + " 1.00 1.00 2/300 4242\n");
    double want = std::min(10000 * std::max(c.per_cpu, 1.0), (double) INT32_MAX);
    EXPECT_GE(qx_test::load_scaled_ms(10000, file.c_str()), want) << "load " << c.load;
  }
  EXPECT_EQ(qx_test::load_scaled_ms(10000, root.file("missing").c_str()), 10000);
}

}  // namespace

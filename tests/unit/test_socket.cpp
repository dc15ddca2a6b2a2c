// Opening sessions: defaults, header lines and identity headers, the base
// URL with its connection mapping, the URL splitter and the masking of
// secrets in log lines. No network.
#include <gtest/gtest.h>

#include <string>

#include "libqel/log.h"
#include "libqel/socket.h"
#include "tests/unit/support/http_test.h"

namespace {

using qx_http_test::session_headers;

class Socket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qel_socket_init()); }
  qel_http_conn conn_for(const char* host, uint16_t port) {
    qel_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = host;
    c.port = port;
    c.proxy = "";
    return c;
  }
  qx_http_test::Settings settings;
};

TEST_F(Socket, DefaultsOfTheDescription) {
  qel_http_conn c = conn_for("127.0.0.1", 80);
  c.connect_timeout_ms = 0;
  c.transfer_timeout_ms = -5;
  qel_socket* s = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->transfer_timeout_ms, 120000u);
  EXPECT_EQ(s->retry_limit, 10u);
  EXPECT_EQ(s->error_level, 2);
  EXPECT_EQ(s->sock, -1);
  EXPECT_EQ(s->scheme, QEL_SOCKET_SCHEME_HTTP);
  EXPECT_EQ(session_headers(s), std::vector<std::string>{"Expect:"});
  qel_socket_close(s, false);

  c.max_retries = 1;
  c.quiet = 1;
  c.use_https = 1;
  c.transfer_timeout_ms = 2500;
  c.accept = "application/x-qel-proto";
  const char* lines[] = {"X-One: 1", "X-Two: 2"};
  c.headers = lines;
  c.header_count = 2;
  s = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->transfer_timeout_ms, 2500u);
  EXPECT_EQ(s->retry_limit, 1u);
  EXPECT_EQ(s->error_level, 5);
  EXPECT_EQ(s->scheme, QEL_SOCKET_SCHEME_HTTPS);
  EXPECT_STREQ(s->content_type, "application/x-qel-proto");
  EXPECT_EQ(session_headers(s), (std::vector<std::string>{"X-One: 1", "X-Two: 2",
                                                            "Accept: application/x-qel-proto",
                                                            "Expect:"}));
  qel_socket_close(s, false);
  qel_socket_close(nullptr, true);
}

TEST_F(Socket, BaseUrlAndConnectionMapping) {
  struct Case {
    const char *host, *url_host, *user, *password;
    uint16_t port;
    bool https;
    const char *base, *mapping;
  } cases[] = {
      {"127.0.0.1", "controller.test", nullptr, nullptr, 443, true, "https://controller.test:443",
       "::127.0.0.1:443"},
      {"127.0.0.1", "controller.test", nullptr, nullptr, 0, true, "https://controller.test",
       "::127.0.0.1:"},
      {"::1", "controller.test", nullptr, nullptr, 8443, true, "https://controller.test:8443",
       "::[::1]:8443"},
      {"[::1]", "controller.test", nullptr, nullptr, 0, true, "https://controller.test",
       "::[::1]:"},
      {"controller.test", "controller.test", nullptr, nullptr, 8080, false,
       "http://controller.test:8080", nullptr},
      {"10.0.0.1", nullptr, "u", "p", 0, false, "http://u:p@10.0.0.1", nullptr},
      {"10.0.0.1", nullptr, "u", "", 81, false, "http://u@10.0.0.1:81", nullptr},
      {"10.0.0.1", nullptr, "", "p", 81, false, "http://10.0.0.1:81", nullptr},
  };
  for (const Case& k : cases) {
    qel_http_conn c = conn_for(k.host, k.port);
    c.url_host = k.url_host;
    c.user = k.user;
    c.password = k.password;
    c.use_https = k.https;
    qel_socket* s = qel_socket_connect_ex(&c, false, false, 0);
    ASSERT_NE(s, nullptr) << k.base;
    EXPECT_STREQ(s->base_url, k.base);
    if (k.mapping) {
      ASSERT_NE(s->connect_to, nullptr) << k.base;
      EXPECT_STREQ(s->connect_to->data, k.mapping);
    } else {
      EXPECT_EQ(s->connect_to, nullptr) << k.base;
    }
    qel_socket_close(s, false);
  }
}

TEST_F(Socket, MappingBackToTheUrlHostIsDropped) {
  qel_http_conn c = conn_for("127.0.0.1", 8443);
  c.url_host = "controller.test";
  qel_socket* s = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s, nullptr);
  char dest[QEL_SOCKET_TEXT];
  ASSERT_EQ(set_base_url(s, nullptr, nullptr, dest, false, "backup.test", 9000), 0);
  EXPECT_STREQ(dest, "http://controller.test:9000");
  EXPECT_STREQ(s->connect_to->data, "::backup.test:9000");
  ASSERT_EQ(set_base_url(s, nullptr, nullptr, dest, false, "controller.test", 443), 0);
  EXPECT_STREQ(dest, "http://controller.test:443");
  EXPECT_EQ(s->connect_to, nullptr) << "a redirect home must dial home";
  qel_socket_close(s, false);
}

TEST_F(Socket, TextsThatDoNotFitAreRefused) {
  std::string long_host(300, 'h');
  qel_http_conn c = conn_for(long_host.c_str(), 80);
  EXPECT_EQ(qel_socket_connect_ex(&c, false, false, 0), nullptr);
  std::string prefix = "/" + std::string(260, 'p');
  c = conn_for("127.0.0.1", 80);
  c.path_prefix = prefix.c_str();
  EXPECT_EQ(qel_socket_connect_ex(&c, false, false, 0), nullptr);

  c = conn_for("127.0.0.1", 80);
  qel_socket* s = qel_socket_connect_ex(&c, false, false, 0);
  ASSERT_NE(s, nullptr);
  char dest[QEL_SOCKET_TEXT];
  std::string host(250, 'x');
  EXPECT_NE(set_base_url(s, nullptr, nullptr, dest, false, host.c_str(), 65535), 0);
  std::string value(250, 'v');
  EXPECT_EQ(append_curl_header(s, "X-Long: %s", value.c_str()), -1);
  EXPECT_EQ(session_headers(s), std::vector<std::string>{"Expect:"});
  qel_socket_close(s, false);
}

// A refused option ends the opening with a line under the opening's name.
TEST_F(Socket, RefusedOptionIsLoggedByTheOpening) {
  qx_test::TempRoot root;
  std::string log_path = root.file("agent.log");
  settings.cfg.log_config.level = QEL_LOG_INFO;
  settings.cfg.log_config.log_file_path = (char*) log_path.c_str();
  settings.cfg.log_config.log_file_mbytes = 8;
  qel_log_configure(&settings.cfg.log_config);
  std::string huge(9 * 1024 * 1024, 'u');  // above libcurl's limit for option texts
  qel_http_conn c = conn_for("127.0.0.1", 80);
  c.unix_socket_path = huge.c_str();
  EXPECT_EQ(qel_socket_connect_ex(&c, false, false, 0), nullptr);
  qel_log_config off = {};
  off.level = QEL_LOG_INFO;
  off.use_stderr = 1;
  qel_log_configure(&off);
  std::string text = qx_test::read_file(log_path);
  const char line[] = "QEL00302E [qel_socket_connect_ex] Unable to set CURLOPT_UNIX_SOCKET_PATH: (43)";
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(Socket, IdentityAndContentEncodingLines) {
  settings.cfg.host_uuid = (char*) "11111111-2222-3333-4444-555555555555";
  settings.cfg.cust_uuid = (char*) "cust-1";
  settings.cfg.reg_inst_type = QEL_INST_TYPE_HOST;
  qel_http_conn c = conn_for("127.0.0.1", 80);
  qel_socket* s = qel_socket_connect_ex(&c, true, true, 0);
  ASSERT_NE(s, nullptr);
  const std::string subject =
      "X-SSL-Certificate-Subject: /C=US/ST=California/O=Vantrel, inc./OU=cust-1/OU=host/CN="
      "11111111-2222-3333-4444-555555555555";
  EXPECT_EQ(session_headers(s), (std::vector<std::string>{"Expect:", subject}));

  // The role line comes with the first packet that finds a role uuid, once.
  settings.cfg.role_instance_uuid = (char*) "role-9";
  ASSERT_EQ(qel_socket_send_header(s, 10, "deflate"), 0);
  ASSERT_EQ(qel_socket_send_header(s, 10, "deflate"), 0);
  // The subject line is made again before every packet, so it comes last.
  EXPECT_EQ(session_headers(s), (std::vector<std::string>{"Expect:", "X-Role-Inst-ID: role-9",
                                                            "Content-Encoding: deflate", subject}));
  settings.cfg.host_uuid = nullptr;
  ASSERT_EQ(qel_socket_send_header(s, 0, nullptr), 0);
  EXPECT_EQ(session_headers(s),
            (std::vector<std::string>{
                "Expect:", "X-Role-Inst-ID: role-9",
                "X-SSL-Certificate-Subject: /C=US/ST=California/O=Vantrel, inc./OU=cust-1/OU=host/"
                "CN=00000000-0000-0000-0000-000000000000"}));
  EXPECT_EQ(qel_socket_send_header(s, -1, nullptr), -1);
  qel_socket_close(s, false);
}

TEST(Url, Split) {
  struct Case {
    const char* url;
    bool ok, https;
    const char *user, *password, *host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"https://u:pw@ctl.test:8443/a/b", true, true, "u", "pw", "ctl.test", 8443, "a/b"},
      {"HTTP://ctl.test", true, false, nullptr, nullptr, "ctl.test", 0, nullptr},
      {"http://ctl.test:0443/", true, false, nullptr, nullptr, "ctl.test", 443, nullptr},
      {"http://[::1]/x", true, false, nullptr, nullptr, "[::1]", 0, "x"},
      {"http://[::1]:81/x", true, false, nullptr, nullptr, "[::1]", 81, "x"},
      {"http://u@h.test/", true, false, "u", nullptr, "h.test", 0, nullptr},
      {"ftp://h.test/x", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"h.test/x", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h.test:65536/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h.test:0x50/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h.test:80x/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://:pw@h.test/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http:///path", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"http://h.test:/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
      {"a/b://h.test/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& k : cases) {
    char text[256];
    snprintf(text, sizeof(text), "%s", k.url);
    bool https;
    char *user, *password, *host, *path;
    uint16_t port;
    bool ok = qel_url_split(text, &https, &user, &password, &host, &port, &path);
    ASSERT_EQ(ok, k.ok) << k.url;
    if (!ok) continue;
    EXPECT_EQ(https, k.https) << k.url;
    EXPECT_STREQ(user, k.user) << k.url;
    EXPECT_STREQ(password, k.password) << k.url;
    EXPECT_STREQ(host, k.host) << k.url;
    EXPECT_EQ(port, k.port) << k.url;
    EXPECT_STREQ(path, k.path) << k.url;
  }
}

TEST(Url, SecretsAreMaskedInLogTexts) {
  struct Case {
    const char *in, *out;
  } urls[] = {
      {"https://user:secret@ctl.test:443/ostrel/validate/KEY123", "https://ctl.test:443/ostrel/validate/********"},
      {"http://ctl.test/ostrel/validate/KEY123/more?x=1", "http://ctl.test/ostrel/validate/********/more?x=1"},
      {"proxyuser:proxypass@proxy.test:3128", "proxy.test:3128"},
      {"socks5://proxy.test:1080", "socks5://proxy.test:1080"},
      {"http://ctl.test/a@b", "http://ctl.test/a@b"},
  };
  for (const Case& k : urls) {
    char out[256];
    qel_socket_safe_url(k.in, out, sizeof(out));
    EXPECT_STREQ(out, k.out);
  }
  Case lines[] = {
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: ********"},
      {"proxy-authorization: Basic eDp5", "proxy-authorization: ********"},
      {"X-Vantrel-API-Key: abc", "X-Vantrel-API-Key: ********"},
      {"x-vantrel-auth-token: abc", "x-vantrel-auth-token: ********"},
      {"X-Vantrel-Identity-Token: vm-1", "X-Vantrel-Identity-Token: ********"},
      {"X-aws-ec2-metadata-token: AQAE", "X-aws-ec2-metadata-token: ********"},
      {"GET /ostrel/validate/KEY123 HTTP/1.1", "GET /ostrel/validate/******** HTTP/1.1"},
      {"Host: ctl.test", "Host: ctl.test"},
      {"X-Vantrel-API-Keys: shown", "X-Vantrel-API-Keys: shown"},
  };
  for (const Case& k : lines) {
    char out[256];
    qel_socket_mask_line(k.in, strlen(k.in), out, sizeof(out));
    EXPECT_STREQ(out, k.out);
  }
}

TEST(Url, HexEncodeAndTimeBudget) {
  char out[7];
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(qel_hex_encode(out, 3, bytes, sizeof(out)), 6);
  EXPECT_STREQ(out, "00ab7f");
  EXPECT_EQ(qel_hex_encode(out, 3, bytes, 6), -1);
  EXPECT_STREQ(out, "");

  qx_http_test::FakeClock::install();
  time_t start = qx_http_test::FakeClock::now();
  EXPECT_EQ(qel_time_remaining_ms(5000, start), 5000u);
  qx_http_test::FakeClock::sleep_s(2);
  EXPECT_EQ(qel_time_remaining_ms(5000, start), 3000u);
  qx_http_test::FakeClock::sleep_s(10);
  EXPECT_EQ(qel_time_remaining_ms(5000, start), 0u);
  qx_http_test::FakeClock::sleep_s(5000000);
  EXPECT_EQ(qel_time_remaining_ms(4294967295u, start), 0u);
  qel_socket_set_clock(nullptr);
}

}  // namespace

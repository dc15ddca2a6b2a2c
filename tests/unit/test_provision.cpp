// Provisioning against a loopback provisioning service: re-provisioning
// that moves a new pair over the old one and never leaves the host without
// a matching pair, the service's error answers, and key validation.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "libqel/alloc.h"
#include "libqel/proto.h"
#include "libqel/provision.h"
#include "platform/plat_file.h"
#include "platform/plat_registry.h"
#include "qel_provision.piqi.pb.h"
#include "tests/unit/support/key_pair.h"
#include "tests/unit/support/openssl_alloc.h"
#include "tests/unit/test_cloud_support.h"

namespace {

// The text as a JSON string's content.
std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class ProvisionTest : public CloudTest {
 public:
  std::unique_ptr<qx_test::Peer> service;
  qx_test::pem_pair old_keys = qx_test::make_pem_pair("old"), new_keys = qx_test::make_pem_pair("new");

  void SetUp() override {
    CloudTest::SetUp();
    s.host_type = QEL_HOST_TYPE_STANDALONE;
    s.api_key = qel_xstrdup("k-1");
  }
  void TearDown() override {
    service.reset();
    CloudTest::TearDown();
  }
  void serve_provisioning(const std::string& script) {
    service = qx_http_test::start_server(root->path(), "prov", script);
    ASSERT_TRUE(service->ready());
    s.controller_port = (uint16_t)service->port();
  }
  void old_pair() {
    qx_test::write_file(s.host_key_path, old_keys.key);
    qx_test::write_file(s.host_cert_path, old_keys.cert);
  }
  // The provisioning service answers with this certificate and key.
  void serve_pair(const std::string& cert, const std::string& key) {
    serve_provisioning(R"({"default": {"status": 200, "body": ")" + json_text(cert + key) + "\"}}");
  }
  std::string shared(const char* name) { return root->file(std::string("shared/") + name); }
};

TEST_F(ProvisionTest, ReprovisioningMovesTheNewPairOverTheOld) {
  serve_pair(new_keys.cert, new_keys.key);
  old_pair();
  s.host_uuid = qel_xstrdup("host-1");
  ASSERT_TRUE(qel_config_reprovision_host()) << log();
  EXPECT_EQ(qx_test::read_file(s.host_key_path), new_keys.key);
  EXPECT_EQ(qx_test::read_file(s.host_cert_path), new_keys.cert);
  EXPECT_EQ(log_count("QEL00086I [qel_config_reprovision_host] renaming "), 1u) << log();
  EXPECT_EQ(log_count("deleting old certificates"), 0u) << log();  // nothing is deleted
  EXPECT_FALSE(std::filesystem::exists(shared("tmp_key.pem")));
  EXPECT_FALSE(std::filesystem::exists(shared("tmp_crt.pem")));
  EXPECT_EQ(s.host_uuid, nullptr);  // registers again with the new identity
}

// A rename that fails never leaves a mismatched pair: before the key moved
// the old pair stays; after it, the switch is finished, or, when even that
// fails, no pair is left and the host provisions again.
TEST_F(ProvisionTest, FailedRenameLeavesAWholePairOrNone) {
  serve_pair(new_keys.cert, new_keys.key);
  const uint32_t write_protect = 19;
  struct {
    const char* what;
    uint32_t failures[3];
    const char* want;  // "old", "new", "none"
  } cases[] = {{"key rename fails", {write_protect, 0, 0}, "old"},
               {"certificate rename fails", {0, write_protect, 0}, "new"},
               {"certificate rename fails twice", {0, write_protect, write_protect}, "none"}};
  for (const auto& c : cases) {
    old_pair();
    s.host_uuid = qel_xstrdup("host-1");
    qel_config_set_api_key("k-1");  // a successful attempt clears it
    plat_file_fail_next_moves(c.failures, 3);
    EXPECT_FALSE(qel_config_reprovision_host()) << c.what;
    plat_file_fail_next_moves(nullptr, 0);
    std::string want = c.want;
    const qx_test::pem_pair* pair = want == "old" ? &old_keys : want == "new" ? &new_keys : nullptr;
    EXPECT_EQ(qx_test::read_file(s.host_key_path), pair ? pair->key : "") << c.what;
    EXPECT_EQ(qx_test::read_file(s.host_cert_path), pair ? pair->cert : "") << c.what;
    EXPECT_FALSE(std::filesystem::exists(shared("tmp_key.pem"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(shared("tmp_crt.pem"))) << c.what;
    EXPECT_EQ(s.host_uuid == nullptr, want != "old") << c.what;  // a changed identity registers again
  }
  EXPECT_EQ(log_count("QEL00087E [qel_config_reprovision_host] renaming failed: "), 3u) << log();
}

// An answer whose key is not the certificate's never replaces the pair.
TEST_F(ProvisionTest, MismatchedAnswerKeepsTheOldPair) {
  serve_pair(new_keys.cert, old_keys.key);
  old_pair();
  EXPECT_FALSE(qel_config_reprovision_host());
  EXPECT_EQ(qx_test::read_file(s.host_key_path), old_keys.key);
  EXPECT_EQ(qx_test::read_file(s.host_cert_path), old_keys.cert);
  EXPECT_FALSE(std::filesystem::exists(shared("tmp_key.pem")));
  EXPECT_EQ(log_count("QEL00136E [qel_config_reprovision_host] The provisioned certificate and key do not belong "
                      "together (the key " + shared("tmp_key.pem") + " is not the key of the certificate " +
                      shared("tmp_crt.pem") + ")"),
            1u)
      << log();
}

// Each refusal of an answer has its own identifier and text.
TEST_F(ProvisionTest, AnswerWithoutKeyOrCertificateIsRefusedByItsOwnLine) {
  struct {
    std::string body;
    const char* line;
  } cases[] = {
      {new_keys.cert, "QEL00076E [qel_config_provision_host] No private key eyecatcher in the provisioning response"},
      {new_keys.key, "QEL00135E [qel_config_provision_host] No certificate before the private key in the provisioning "
                     "response"},
  };
  for (const auto& c : cases) {
    serve_provisioning(R"({"default": {"status": 200, "body": ")" + json_text(c.body) + "\"}}");
    qel_config_set_api_key("k-1");
    qel_provision::error_description err;
    EXPECT_FALSE(qel_config_provision_host(0, &err)) << c.line;
    EXPECT_EQ(log_count(c.line), 1u) << log();
    EXPECT_FALSE(std::filesystem::exists(s.host_cert_path)) << c.line;
    EXPECT_FALSE(std::filesystem::exists(s.host_key_path)) << c.line;
  }
  EXPECT_EQ(log_count("QEL00076"), 1u) << log();  // one identifier, one text
}

// An answer whose certificate or key block lacks its end line is refused
// before anything is saved: the host stays unprovisioned instead of keeping
// a pair that no session can load.
TEST_F(ProvisionTest, IncompleteBlocksAreRefusedBeforeAnythingIsSaved) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\\nC\\n";
  const std::string cert_end = "-----END CERTIFICATE-----\\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\\nK\\n";
  const std::string key_end = "-----END PRIVATE KEY-----\\n";
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\\nK\\n";
  const std::string rsa_end = "-----END RSA PRIVATE KEY-----\\n";
  struct {
    const char* what;
    std::string body;
    const char* logged;
  } cases[] = {
      {"certificate end line only after the key", cert + key + key_end + cert_end, "QEL00193"},
      {"certificate without end line", cert + key + key_end, "QEL00193"},
      {"key without end line", cert + cert_end + key, "QEL00194"},
      {"key ended by the other kind's end line", cert + cert_end + rsa + key_end, "QEL00194"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve_provisioning(R"({"default": {"status": 200, "body": ")" + c.body + "\"}}");
    qel_config_set_api_key("k-1");
    size_t before = log_count(c.logged);
    qel_provision::error_description err;
    EXPECT_FALSE(qel_config_provision_host(60, &err));
    EXPECT_EQ(log_count(c.logged), before + 1) << log();
    EXPECT_FALSE(std::filesystem::exists(s.host_cert_path));
    EXPECT_FALSE(std::filesystem::exists(s.host_key_path));
  }
  // Both blocks whole: saved.
  serve_provisioning(R"({"default": {"status": 200, "body": ")" + cert + cert_end + rsa + rsa_end + "\"}}");
  qel_config_set_api_key("k-1");
  qel_provision::error_description err;
  ASSERT_TRUE(qel_config_provision_host(60, &err)) << log();
  EXPECT_EQ(qx_test::read_file(s.host_cert_path), "-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(qx_test::read_file(s.host_key_path), "-----BEGIN RSA PRIVATE KEY-----\nK\n-----END RSA PRIVATE KEY-----\n");
}

TEST_F(ProvisionTest, ErrorAnswers) {
  struct {
    const char* answer;
    uint64_t status;
    const char* originator;
    const char* code;
    const char* description;
    uint32_t hint, timeout;
    bool not_found;
  } cases[] = {
      {"not json", 403, "ostrel", "request_error", "Response HTTP code is 403", 45, 120, false},
      {R"({"originator": "deploy", "code": 404})", 404, "deploy", "404", "Response HTTP code is 404", 45, 900, true},
      {R"({"originator": "deploy", "code": "not_found", "retry_timeout": 60, "retry_wait_hint": 5})", 404,
       "deploy", "not_found", "Response HTTP code is 404", 5, 60, true},
      // Counts that do not fit the seconds they fill are taken as absent.
      {R"({"code": "busy", "description": "later", "retry_wait_hint": -5, "retry_timeout": 5000000000})", 503,
       "ostrel", "busy", "later", 45, 120, false},
  };
  for (const auto& c : cases) {
    qel_provision::error_description err;
    err.set_retry_wait_hint(45);
    err.set_retry_timeout(120);
    qel_autoclaim_provision_error(c.answer, c.status, &err);
    EXPECT_EQ(err.originator(), c.originator) << c.answer;
    EXPECT_EQ(err.error_code(), c.code) << c.answer;
    EXPECT_EQ(err.description(), c.description) << c.answer;
    EXPECT_EQ(err.retry_wait_hint(), c.hint) << c.answer;
    EXPECT_EQ(err.retry_timeout(), c.timeout) << c.answer;
    EXPECT_EQ(qel_autoclaim_is_deployment_not_found(&err), c.not_found) << c.answer;
  }
}

// The installer's legacy identifier goes out upper-cased as the last path
// segment, with the installer's token when that is valid; a refusal drops
// the identifier, so the next attempt uses the path without it. Without a
// valid token the identifier goes alone and the log says so, without values.
TEST_F(ProvisionTest, LegacyAgentIdentifierGoesOnce) {
  serve_provisioning(R"({"default": {"status": 403, "body": "no"}})");
  const char id[] = "abcdef01-2345-6789-abcd-ef0123456789";
  const std::string path = "/ostrel/unified/agent/master/new";
  const std::string valid = "0123456789abcdef0123456789abcdef0123456789abcdef01";
  struct {
    const char* what;
    std::string token;  // "": none stored
    bool sent;
  } cases[] = {{"valid token", valid, true},
               {"no token", "", false},
               {"upper-case token", "0123456789ABCDEF0123456789abcdef0123456789abcdef01", false},
               {"short token", valid.substr(1), false}};
  size_t seen = 0, warned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qel_config_write_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, id, sizeof id));
    qel_config_delete_key_value(QEL_CONFIG_LEGACY_KEY, "AuthToken");
    if (!c.token.empty()) {
      ASSERT_TRUE(qel_config_write_key_value(QEL_CONFIG_LEGACY_KEY, "AuthToken", PLAT_REG_SZ,
                                             c.token.c_str(), (uint32_t) c.token.size() + 1));
    }
    for (int attempt = 0; attempt < 2; attempt++) {
      qel_provision::error_description err;
      EXPECT_FALSE(qel_config_provision_host(-1, &err));
    }
    auto reqs = qx_http_test::server_log(root->path(), "prov");
    ASSERT_EQ(reqs.size(), seen + 2);
    const std::string& first = reqs[seen];
    const std::string& second = reqs[seen + 1];
    seen += 2;
    EXPECT_NE(first.find("\"path\": \"" + path + "/ABCDEF01-2345-6789-ABCD-EF0123456789\""), std::string::npos)
        << first;
    EXPECT_NE(second.find("\"path\": \"" + path + "\""), std::string::npos) << second;
    EXPECT_EQ(first.find("X-Vantrel-Auth-Token: " + valid) != std::string::npos, c.sent) << first;
    EXPECT_EQ(second.find("X-Vantrel-Auth-Token"), std::string::npos) << second;
    if (!c.sent) warned++;
    EXPECT_EQ(log_count("QEL00047W [qel_config_provision_host] Legacy agent identifier sent without a "
                        "provisioning token"),
              warned);
  }
  EXPECT_EQ(log_count(valid.substr(0, 20)), 0u) << "the token never reaches the log";
}

// A host that cannot provision is left as it was or without identity
// files: on a standalone host without an API key nothing is asked and
// nothing removed (prereq_not_met); a certificate or key that cannot be
// saved is storage_error and leaves neither file behind.
TEST_F(ProvisionTest, PrereqAndStorageFailures) {
  serve_pair(new_keys.cert, new_keys.key);
  const char id[] = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  ASSERT_TRUE(qel_config_write_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, id, sizeof id));
  old_pair();
  qel_config_clear_api_key();
  qel_provision::error_description err;
  EXPECT_FALSE(qel_config_provision_host(-1, &err));
  EXPECT_EQ(err.error_code(), "prereq_not_met");
  EXPECT_EQ(qx_http_test::server_log(root->path(), "prov").size(), 0u);
  EXPECT_EQ(qx_test::read_file(s.host_key_path), old_keys.key);
  EXPECT_EQ(qx_test::read_file(s.host_cert_path), old_keys.cert);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(qel_config_read_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, &data, &size), 0);

  const std::string cert = root->file("shared/host_crt.pem"), key = root->file("shared/host_key.pem");
  // A directory (not empty) where a file should go: no file can replace it.
  const std::string blocked = root->file("shared/blocked");
  std::filesystem::create_directories(blocked);
  qx_test::write_file(blocked + "/x", "x");
  struct {
    std::string cert, key;
    const char* id;
  } cases[] = {{blocked, key, "QEL00077"}, {cert, blocked, "QEL00078"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
    qel_config_set_api_key("k-1");
    s.host_cert_path = qel_xstrdup(c.cert.c_str());
    s.host_key_path = qel_xstrdup(c.key.c_str());
    qel_provision::error_description e;
    EXPECT_FALSE(qel_config_provision_host(-1, &e));
    EXPECT_EQ(e.error_code(), "storage_error");
    EXPECT_EQ(log_count(std::string(c.id) + "E [qel_config_provision_host] Could not save"), 1u) << log();
    EXPECT_FALSE(std::filesystem::exists(cert));
    EXPECT_FALSE(std::filesystem::exists(key));
  }
}

// The installer's pair is checked before it is presented (HTTPS): a
// certificate date that cannot be read is a fault of the pair, named in
// QEL00158E, and retrying changes nothing (prereq_not_met); a good pair that
// OpenSSL could not read for lack of memory is tried again as a failed
// request is. Neither reaches the service.
TEST_F(ProvisionTest, ProvisioningPairIsCheckedBeforeUse) {
  ASSERT_TRUE(qx_test::openssl_alloc_hooked());
  serve_pair(new_keys.cert, new_keys.key);
  s.use_https = 1;
  const std::string crt = root->file("base/prov_crt.pem"), key = root->file("base/prov_key.pem");
  qx_test::write_file(key, old_keys.key);
  struct Case {
    const char* what;
    std::string cert;
    bool lack_memory;
    const char* code;
    std::string said;
  } cases[] = {
      {"notAfter unreadable", qx_test::cert_with_unreadable_date(old_keys, true), false, "prereq_not_met",
       "the certificate " + crt + " holds a notAfter date that cannot be read"},
      {"OpenSSL lacking memory", old_keys.cert, true, "request_error", crt + " could not be read now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx_test::write_file(crt, c.cert);
    size_t before = log_count("QEL00158E");
    qel_provision::error_description err;
    bool ok;
    {
      qx_test::OpensslAllocFailure lack(c.lack_memory ? 0 : LONG_MAX);
      ok = qel_config_provision_host(-1, &err);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.error_code(), c.code);
    EXPECT_EQ(log_count("QEL00158E [qel_config_provision_host] The provisioning pair cannot be used: " + c.said),
              1u) << log();
    EXPECT_EQ(log_count("QEL00158E"), before + 1);
  }
  EXPECT_EQ(qx_http_test::server_log(root->path(), "prov").size(), 0u);
}

// A packet posted to the controller and moved by a 301 (remembered) or a
// 302 (not) to another controller: after a successful post the remembered
// target becomes the home controller, stored and in force at once.
TEST_F(ProvisionTest, RedirectedPacketMakesTheHomeController) {
  auto home = qx_http_test::start_server(root->path(), "home", R"({"default": {"body": ""}})");
  ASSERT_TRUE(home->ready());
  std::string there = "http://127.0.0.1:" + std::to_string(home->port()) + "/moved";
  ASSERT_TRUE(qel_proto_init());
  for (int status : {302, 301}) {
    SCOPED_TRACE(status);
    auto origin = qx_http_test::start_server(
        root->path(), "origin" + std::to_string(status),
        R"({"default": {"status": )" + std::to_string(status) + R"(, "headers": [["Location", ")" + there +
            R"("]]}})");
    ASSERT_TRUE(origin->ready());
    s.primary_controller_host = s.controller_host = qel_xstrdup("127.0.0.1");
    s.primary_controller_port = s.controller_port = (uint16_t) origin->port();
    qel_http_conn c = qx_http_test::loopback_conn(origin->port());
    c.follow_redirects = 1;
    qel_socket* conn = qel_socket_connect_ex(&c, false, false, 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(make_simple_message());
    EXPECT_TRUE(send_packet_with_sections(conn, 0)) << log();
    qel_socket_close(conn, false);
    bool remembered = status == 301;
    EXPECT_EQ(stored("home_controller_port"), remembered ? std::to_string(home->port()) : "<none>");
    EXPECT_EQ(stored("home_controller_host"), remembered ? "127.0.0.1" : "<none>");
    EXPECT_EQ(s.controller_port, remembered ? home->port() : origin->port());
  }
  qel_proto_fini();
}

// The key goes into the path as one segment, whatever it holds.
TEST_F(ProvisionTest, ValidationSendsTheKeyAsOneSegment) {
  serve_provisioning(R"({"default": {"status": 200, "body": "ok"}})");
  EXPECT_TRUE(qel_config_validate_key("a/b?c d"));
  EXPECT_FALSE(qel_config_validate_key(""));
  auto reqs = qx_http_test::server_log(root->path(), "prov");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find(R"("path": "/ostrel/validate/a%2Fb%3Fc%20d")"), std::string::npos) << reqs[0];
  EXPECT_EQ(log_count("a%2Fb"), 0u) << log();
}

}  // namespace

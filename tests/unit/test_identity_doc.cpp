// Provisioning identity documents and tokens of EC2, Azure and other hosts
// against fake metadata services, the "time_remaining" member, and a
// provisioning request that carries them to a loopback provisioning
// service.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "libqel/alloc.h"
#include "libqel/identity_doc.h"
#if __has_include("libqel/ecs.h")
#include "libqel/ecs.h"
#endif
#include "libqel/provision.h"
#include "qel_provision.piqi.pb.h"
#include "tests/unit/test_cloud_support.h"

static const char EC2_TOKEN_VALUE[] = "7D36D489-49D5-0E6D-6BA4-AF234403AAB6";
static const char SESSION_TOKEN[] = "AQAEAsession-secret==";

// An instance document of several lines, a signature and one interface
// whose VPC id holds a quote.
static std::string ec2_fixture(bool tokens, const char* vpc_status = "200") {
  return std::string(R"({"cloud": "ec2", "require_token": )") + (tokens ? "true" : "false") +
         R"(, "token": ")" + SESSION_TOKEN + R"(", "items": {
    "/latest/dynamic/instance-identity/document": "{\n  \"accountId\": \"123456789012\", \"instanceId\": \"i-0123456789abcdef0\", \"region\": \"us-west-2\"}",
    "/latest/dynamic/instance-identity/pkcs7": "MIIAgYJ\nKoZIhvc=",
    "/latest/meta-data/network/interfaces/macs/": "0a:00:00:00:00:01/\n",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/interface-id": "eni-1\n",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/vpc-id": {"status": )" +
         vpc_status + R"(, "body": "vpc-\"x"},
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/owner-id": "123456789012"}})";
}

static const char EC2_DOCUMENT[] =
    R"({"environment_type" : "aws", "metadata" : {     "instance_document" : "{\n  \"accountId\": \"123456789012\", \"instanceId\": \"i-0123456789abcdef0\", \"region\": \"us-west-2\"}",)"
    R"(      "pkcs7_signature" : "MIIAgYJ\nKoZIhvc=",)"
    R"(      "network_interfaces" : [{"mac":"0a:00:00:00:00:01","id":"eni-1","vpc":"vpc-\"x","owner_id":"123456789012"}] }})";

class IdentityDocTest : public CloudTest {
 public:
  qel_buffer doc = {}, token = {};
  void TearDown() override {
    qel_buffer_free(&doc);
    qel_buffer_free(&token);
    CloudTest::TearDown();
  }
  bool fetch(uint32_t type, int64_t seconds) {
    s.host_type = type;
    return qel_autoclaim_fetch_registration_body_identity_token(seconds, &doc, &token);
  }
  std::string text(const qel_buffer& b) const {
    EXPECT_GT(b.length, 0u);
    EXPECT_EQ(b.data[b.length - 1], 0) << "the NUL is counted";
    return std::string((const char*)b.data, b.length - 1);
  }
};

TEST_F(IdentityDocTest, Ec2DocumentAndToken) {
  serve("ec2", ec2_fixture(false));
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_AMAZON_EC2, -1));
  EXPECT_EQ(text(doc), EC2_DOCUMENT);
  EXPECT_EQ(text(token), EC2_TOKEN_VALUE);
  json_error_t err;
  json_t* parsed = json_loads(text(doc).c_str(), 0, &err);
  EXPECT_NE(parsed, nullptr) << err.text;
  json_decref(parsed);
}

// A token-requiring instance: one token (time-to-live 120 s) serves every
// item; neither it, the signature nor the identity token is logged.
TEST_F(IdentityDocTest, Ec2WithSessionTokensAndTimeRemaining) {
  serve("ec2", ec2_fixture(true));
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_AMAZON_EC2, 120));
  std::string expected = EC2_DOCUMENT;
  expected.insert(expected.size() - 1, ", \"time_remaining\" : 120");
  EXPECT_EQ(text(doc), expected);
  auto reqs = requests("ec2");
  int puts = 0, with_token = 0;
  for (const auto& r : reqs) {
    if (r.find(R"("method": "PUT")") != std::string::npos) {
      puts++;
      EXPECT_NE(r.find("X-AWS-EC2-Metadata-Token-TTL-Seconds: 120"), std::string::npos);
    }
    if (r.find(SESSION_TOKEN) != std::string::npos) with_token++;
  }
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(with_token, (int)reqs.size() - 2);  // all but the first GET and the PUT
  EXPECT_EQ(log_count(SESSION_TOKEN), 0u);
  EXPECT_EQ(log_count("KoZIhvc"), 0u);
  EXPECT_EQ(log_count(EC2_TOKEN_VALUE), 0u);
  EXPECT_EQ(log_count("QEL01412"), 1u);
}

TEST_F(IdentityDocTest, Ec2Failures) {
  serve("ec2", ec2_fixture(false, "403"));
  EXPECT_FALSE(fetch(QEL_HOST_TYPE_AMAZON_EC2, -1));
  EXPECT_EQ(log_count("Could not extract EC2 network interface VPC"), 1u);
  EXPECT_EQ(doc.length, 0u);

  qel_buffer t = {};
  EXPECT_FALSE(compute_ec2_identity_token(R"({"instanceId": "i-1", "region": "r"})", &t));
  EXPECT_EQ(log_count("Unable to extract field accountId from instance document"), 1u);
  EXPECT_FALSE(compute_ec2_identity_token(R"({"instanceId": "i-1", "accountId": 12, "region": "r"})", &t));
  EXPECT_EQ(log_count("Unable to extract field accountId from instance document"), 2u);
  EXPECT_EQ(t.length, 0u);
}

static const char AZURE_FIXTURE[] = R"({"cloud": "azure", "items": {
    "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text": "0f1e2d3c-aaaa-bbbb-cccc-00112233445f\n",
    "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text": "abcdef01-2345-6789-abcd-ef0123456789"}})";

TEST_F(IdentityDocTest, AzureTokenIsTheVmIdUpperCased) {
  serve("azure", AZURE_FIXTURE);
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_MS_AZURE, -1));
  EXPECT_EQ(text(doc), R"({"environment_type": "azure", "subscription_id": "ABCDEF01-2345-6789-ABCD-EF0123456789"})");
  EXPECT_EQ(text(token), "0F1E2D3C-AAAA-BBBB-CCCC-00112233445F");
  EXPECT_EQ(log_count("0f1e2d3c"), 0u);
  EXPECT_EQ(log_count("0F1E2D3C"), 0u);
  for (const auto& r : requests("azure")) EXPECT_NE(r.find("Metadata: true"), std::string::npos);
}

TEST_F(IdentityDocTest, AzureWithoutVmIdUsesTheMachineUuid) {
  std::filesystem::create_directories(root->file("wmi"));
  qx_test::write_file(root->file("wmi/Win32_ComputerSystemProduct"), "UUID=4C4C4544-0000-1111-2222-333344445555\n");
  serve("azure", R"({"cloud": "azure"})");  // every item answers 404
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_MS_AZURE, 0));
  EXPECT_EQ(text(doc), R"({"environment_type": "azure", "time_remaining": 0})");
  EXPECT_EQ(text(token), "4C4C4544-0000-1111-2222-333344445555");
  EXPECT_EQ(log_count("VM ID is not available through instance metadata; using machine UUID"), 1u);
}

TEST_F(IdentityDocTest, AzureServiceMissingFails) {
  EXPECT_FALSE(fetch(QEL_HOST_TYPE_MS_AZURE, -1));
  EXPECT_EQ(log_count("Could not fetch Azure VM ID"), 1u);
  EXPECT_EQ(doc.length, 0u);
  EXPECT_EQ(token.length, 0u);
}

// Host name (lower case, up to its first dot) and the adapter addresses
// that say something about the host; no token.
TEST_F(IdentityDocTest, DatacenterDocument) {
  qx_test::write_file(root->file("net/adapters"),
                      "adapter lo up\ninet 127.0.0.1/8\nadapter eth0 up\ninet 10.1.2.3/24\ninet6 2001:db8::5\n");
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string name(host, strcspn(host, "."));
  for (char& ch : name) ch = (char)tolower((unsigned char)ch);
  std::string expected = R"({"environment_type": "datacenter", "local_hostname": ")" + name +
                         R"(", "ip_addresses": ["10.1.2.3", "2001:db8::5"])";
  struct {
    int64_t seconds;
    std::string tail;
  } cases[] = {{-1, "}"}, {0, ", \"time_remaining\": 0}"}, {120, ", \"time_remaining\": 120}"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fetch(QEL_HOST_TYPE_STANDALONE, c.seconds));
    EXPECT_EQ(text(doc), expected + c.tail);
    EXPECT_EQ(token.length, 1u);  // empty text, its NUL
  }
}

// One provisioning attempt on Azure without an API key: the document is
// the body and the VM id goes in the identity header.
TEST_F(IdentityDocTest, ProvisioningRequestCarriesDocumentAndToken) {
  serve("azure", AZURE_FIXTURE);
  auto ctl = qx_http_test::start_server(root->path(), "prov", R"({"default": {"status": 200,
      "body": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"}})");
  ASSERT_TRUE(ctl->ready());
  s.controller_port = (uint16_t)ctl->port();
  s.host_type = QEL_HOST_TYPE_MS_AZURE;
  qel_provision::error_description err;
  ASSERT_TRUE(qel_config_provision_host(30, &err)) << log();
  auto reqs = qx_http_test::server_log(root->path(), "prov");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  EXPECT_NE(r.find(R"("method": "POST")"), std::string::npos);
  EXPECT_NE(r.find("X-Vantrel-Identity-Token: 0F1E2D3C-AAAA-BBBB-CCCC-00112233445F"), std::string::npos);
  std::string body = R"({"environment_type": "azure", "subscription_id": "ABCDEF01-2345-6789-ABCD-EF0123456789", "time_remaining": 30})";
  std::string hex;
  for (unsigned char ch : body) {
    char b[3];
    snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  EXPECT_NE(r.find("\"body_hex\": \"" + hex + "\""), std::string::npos) << r;
  EXPECT_EQ(log_count("0F1E2D3C-AAAA"), 0u);
}

TEST(IdentityDigest, UuidTextOfMd5) {
  qel_buffer t = {};
  ASSERT_TRUE(identity_md5_token("arn:aws:ecs:us-west-2:123456789012:task/default/abc123", &t));
  EXPECT_STREQ((const char*)t.data, "06786272-BC36-B5B5-EAD9-A6D79C0884FD");
  EXPECT_EQ(t.length, 37u);
  qel_buffer_free(&t);
}

// --- ECS task metadata (Fargate); needs the ECS task metadata module.
#if __has_include("libqel/ecs.h")

static const char ECS_ARN[] = "arn:aws:ecs:us-west-2:123456789012:task/default/abc123";

class EcsDocTest : public IdentityDocTest {
 public:
  void SetUp() override {
    IdentityDocTest::SetUp();
    qel_container_reset_ecs_cache();
  }
  void TearDown() override {
    qel_container_reset_ecs_cache();
    IdentityDocTest::TearDown();
  }
  void serve_task(const char* container_doc) {
    std::string items = std::string(R"({"cloud": "ecs", "items": {
      "/v4/abc/task": {"content_type": "application/json", "body": "{\"TaskARN\": \")") + ECS_ARN +
                        R"(\", \"LaunchType\": \"FARGATE\"}"})";
    if (container_doc)
      items += std::string(R"(, "/v4/abc": {"content_type": "application/json", "body": ")") + container_doc + "\"}";
    serve("ecs", items + "}}");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v4/abc";
    setenv("ECS_CONTAINER_METADATA_URI_V4", url.c_str(), 1);
  }
};

TEST_F(EcsDocTest, FargateTaskDocumentWithContainerId) {
  serve_task(R"({\"DockerId\": \"d0cker\"})");
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_AMAZON_ECS);
  EXPECT_EQ(log_count("Local host appears to be in Amazon ECS environment"), 1u);
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_AMAZON_ECS, -1)) << log();
  EXPECT_EQ(text(doc), std::string(R"({"environment_type": "aws", "metadata": {"launch_type": "fargate", "task_arn": ")") +
                           ECS_ARN + R"(", "docker_id": "d0cker"}})");
  EXPECT_EQ(text(token), "06786272-BC36-B5B5-EAD9-A6D79C0884FD");
}

TEST_F(EcsDocTest, WithoutContainerDocumentTheIdIsLeftOut) {
  serve_task(nullptr);
  ASSERT_TRUE(fetch(QEL_HOST_TYPE_AMAZON_ECS, 5)) << log();
  EXPECT_EQ(text(doc), std::string(R"({"environment_type": "aws", "metadata": {"launch_type": "fargate", "task_arn": ")") +
                           ECS_ARN + R"("}, "time_remaining": 5})");
  EXPECT_EQ(log_count("Could not find the current container id"), 1u);
}
#endif

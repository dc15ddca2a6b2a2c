// Host-type detection against fake metadata services: the probing order,
// EC2 session tokens, the Azure header, CloudStack at a DHCP server with
// its cache, proxies and time-outs; single items and first lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/config.h"
#include "libqel/lock.h"
#include "tests/unit/support/load.h"
#include "tests/unit/test_cloud_support.h"

// The session token the fake hands out; the tests check that it never appears in the log.
static const char TOKEN[] = "AQAEAsecret-session-token==";

// Builds the fake EC2 service's JSON: tokens makes it demand a session token, via makes it answer
// as a proxy would, and items maps paths to bodies or to status-and-body objects.
static std::string ec2_fixture(bool tokens, bool via = false) {
  return std::string(R"({"cloud": "ec2", "token": ")") + TOKEN + R"(", "require_token": )" +
         (tokens ? "true" : "false") + R"(, "via": )" + (via ? "true" : "false") + R"(,
    "items": {"/latest/meta-data/": "ami-id\ninstance-id\n",
              "/latest/meta-data/instance-id": "i-0abc\n",
              "/latest/meta-data/missing": {"status": 404, "body": "nope"},
              "/latest/meta-data/forbidden": {"status": 403, "body": "no"}}})";
}

static const char AZURE_FIXTURE[] = R"({"cloud": "azure", "items": {
    "/metadata/instance/?api-version=2017-08-01&format=text": "compute/\nnetwork/\n",
    "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text": "0f1e2d3c-aaaa-bbbb-cccc-00112233445f"}})";

TEST_F(CloudTest, Ec2WithoutTokensIsFoundByTheFirstProbe) {
  // Without tokens the first GET already succeeds, so exactly one request reaches the fake.
  serve("ec2", ec2_fixture(false));
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_AMAZON_EC2);
  auto reqs = requests("ec2");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find(R"("method": "GET", "path": "/latest/meta-data/")"), std::string::npos);
  EXPECT_NE(reqs[0].find("Accept: text/plain"), std::string::npos);
  EXPECT_EQ(log_count("QEL00709"), 1u);
}

TEST_F(CloudTest, Ec2WithTokensPutsForATokenThenRepeatsWithIt) {
  // With debug tracing on, the log would show the token if any request or answer were written out
  // verbatim.
  s.debug_http = 1;  // the trace must not show the token either
  serve("ec2", ec2_fixture(true));
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_AMAZON_EC2);
  auto reqs = requests("ec2");
  // Three requests: a GET that is refused, a PUT for a token with a 30 s lifetime, and the GET
  // repeated with the token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].find(R"("method": "GET")"), std::string::npos);
  EXPECT_NE(reqs[1].find(R"("method": "PUT", "path": "/latest/api/token")"), std::string::npos);
  EXPECT_NE(reqs[1].find("X-AWS-EC2-Metadata-Token-TTL-Seconds: 30"), std::string::npos);
  EXPECT_NE(reqs[2].find(std::string("X-AWS-EC2-Metadata-Token: ") + TOKEN), std::string::npos);
  EXPECT_EQ(log_count("QEL00744"), 1u);
  EXPECT_EQ(log_count(TOKEN), 0u) << log();
}

TEST_F(CloudTest, AzureIsProbedAfterEc2WithItsHeader) {
  serve("azure", AZURE_FIXTURE);
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_MS_AZURE);
  auto reqs = requests("azure");
  // The one fake answers both probes: the EC2 path first, without the Azure header, then the Azure
  // path with it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find(R"("path": "/latest/meta-data/")"), std::string::npos);  // EC2 first
  EXPECT_EQ(reqs[0].find("Metadata: true"), std::string::npos);
  EXPECT_NE(reqs[1].find(R"("path": "/metadata/instance/?api-version=2017-08-01&format=text")"),
            std::string::npos);
  EXPECT_NE(reqs[1].find("Metadata: true"), std::string::npos);
  EXPECT_EQ(log_count("QEL00740"), 1u);
}

// Two adapters: the first one's DHCP server does not answer, the second's
// does and is cached; the next detection asks only the cached one.
TEST_F(CloudTest, CloudStackAtTheSecondDhcpServerIsCached) {
  qx_test::write_file(root->file("net/adapters"),
                      "adapter eth0 up\ninet 10.0.0.5/24\ndhcp 127.0.0.2\n"
                      "adapter eth1 up\ninet 10.1.0.5/24\ndhcp 127.0.0.3\n");
  serve("cs", R"({"cloud": "cloudstack", "items": {"/latest/meta-data/": "instance-id\n"}})", "127.0.0.3");
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_CLOUDSTACK);
  EXPECT_EQ(log_count("QEL00719"), 1u);
  EXPECT_EQ(log_count("Caching Cloudstack metadata server 127.0.0.3"), 1u);

  uint32_t count = 0;
  sockaddr_storage* servers = nullptr;
  // Returns the cached server list, one entry here, which the caller frees with qel_xfree.
  ASSERT_TRUE(get_cloudstack_dhcp(&count, &servers));
  EXPECT_EQ(count, 1u);
  qel_xfree(servers);
  EXPECT_EQ(log_count("Using cached Cloudstack metadata server 127.0.0.3"), 1u);

  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_CLOUDSTACK);
  EXPECT_EQ(log_count("Using cached Cloudstack metadata server 127.0.0.3"), 2u);
  EXPECT_EQ(log_count("QEL00720"), 1u);  // the same server is not cached again
  // Two requests, one per detection, because the second detection asked only the cached server.
  EXPECT_EQ(requests("cs").size(), 2u);
}

TEST_F(CloudTest, AnswersThroughAProxyAreNoCloud) {
  serve("ec2", ec2_fixture(false, true));
  // The fake answers as a proxy would, so even a correct EC2 answer yields standalone.
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_STANDALONE);
  EXPECT_EQ(log_count("QEL00710"), 1u);
}

TEST_F(CloudTest, NothingAnsweringIsStandaloneAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_STANDALONE);
  // Refused connections end each probe at once, so the bound is generous and scaled by the load.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(qx_test::load_scaled_ms(5000)));
  EXPECT_EQ(log_count("No known VM environments detected; local host appears to be standalone"), 1u);
}

// An endpoint that refused the EC2 probe is not dialled again by the Azure
// probe of the same detection; the next detection dials it again, so a
// service that came up meanwhile (the network was not ready at boot) is
// found.
TEST_F(CloudTest, AnEndpointThatRefusedIsSkippedForTheRestOfItsDetectionOnly) {
  // Built from the fixture's port, since it is the one address that both probes dial.
  const std::string skipped = "Not probing 127.0.0.1:" + std::to_string(port) +
                              ": it did not accept a connection before";
  // With nothing serving yet the EC2 probe is refused, and the Azure probe then logs the skip
  // once.
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_STANDALONE);
  EXPECT_EQ(log_count(skipped.c_str()), 1u) << "the Azure probe";
  serve("ec2", ec2_fixture(false), "127.0.0.1", true);
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_AMAZON_EC2);
  // The count stays at 1: the second detection starts with no remembered refusals.
  EXPECT_EQ(log_count(skipped.c_str()), 1u) << "nothing skipped the second time";
  EXPECT_EQ(requests("ec2").size(), 1u);
}

// The first metadata collection and provisioning ask for the host type
// with the process lock held: detection must end all the same, whatever
// it finds first, and so must the dial of the fixed task metadata address
// that runs beside its probes (refused here: nothing listens there).
TEST_F(CloudTest, DetectionEndsWhileTheCallerHoldsTheProcessLock) {
  struct Case {
    const char* name;
    const char* fixture;  // nullptr: nothing listens
    uint32_t type;
  } const cases[] = {{"nothing listening", nullptr, QEL_HOST_TYPE_STANDALONE},
                     {"ec2 found first", "ec2", QEL_HOST_TYPE_AMAZON_EC2},
                     {"azure found", AZURE_FIXTURE, QEL_HOST_TYPE_MS_AZURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp and TearDown are called by hand so that each case starts from a fresh fixture.
    SetUp();
    // The string "ec2" chooses the generated EC2 fixture; any other fixture is served as it
    // stands.
    if (c.fixture) serve("meta", strcmp(c.fixture, "ec2") == 0 ? ec2_fixture(false) : c.fixture);
    for (int round = 0; round < 2; round++) {  // a later detection dials again
      // Shared ownership keeps the promise alive for the detached thread even after this iteration
      // has ended.
      auto done = std::make_shared<std::promise<uint32_t>>();
      std::future<uint32_t> result = done->get_future();
      std::thread([done] {
        // Detection runs on its own thread with the process lock held, so this thread can time it
        // and abort if it hangs.
        qel_lock_process();
        uint32_t type = qel_host_detect_type();
        qel_unlock_process();
        done->set_value(type);
      }).detach();
      // 120 s: the detection's own bounds are far shorter (its time-outs end it).
      if (result.wait_for(std::chrono::milliseconds(qx_test::load_scaled_ms(120000))) != std::future_status::ready) {
        fprintf(stderr, "%s: detection under the process lock never ended\n", c.name);
        // The detached thread may still hold the process lock, so no later test could run.
        std::abort();  // its thread cannot be joined: end the whole program
      }
      EXPECT_EQ(result.get(), c.type);
    }
    // Only when nothing listens does each of the two rounds log the refusal of the fixed address,
    // which makes 2.
    if (c.type == QEL_HOST_TYPE_STANDALONE) {
      EXPECT_EQ(log_count("Not probing 169.254.170.2:80: it did not accept a connection before"), 2u)
          << "the pre-dial of each detection found the fixed address refusing";
    }
    TearDown();
  }
}

TEST_F(CloudTest, AServiceThatDoesNotAnswerInTimeIsNoCloud) {
  point_at("127.0.0.1", 1000, 700);
  // The fake delays its answer; detection has to give up and report standalone within the scaled 3
  // s bound.
  serve("slow", R"({"cloud": "cloudstack", "delay": 3, "items": {"/latest/meta-data/": "x"}})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qel_host_detect_type(), (uint32_t)QEL_HOST_TYPE_STANDALONE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(qx_test::load_scaled_ms(3000)));
}

// --- single items

struct ItemCase {
  const char* path;
  uint32_t type;
  bool ok;
  const char* answer;
  // The log message id each fetch is expected to write exactly once.
  const char* log_id;
};

TEST_F(CloudTest, ItemAnswersByStatus) {
  serve("ec2", ec2_fixture(false));
  // A 200 returns its body, a 404 counts as success with an empty answer, and a 403 fails.
  const ItemCase cases[] = {
      {"/latest/meta-data/instance-id", 2, true, "i-0abc\n", "QEL00731"},
      {"/latest/meta-data/missing", 2, true, "", "QEL00724"},
      {"/latest/meta-data/forbidden", 2, false, "", "QEL00728"},
  };
  for (const auto& c : cases) {
    qel_socket* sock = qel_host_open_metadata_session(nullptr);
    ASSERT_NE(sock, nullptr);
    qel_buffer header = {}, answer = {};
    size_t before = log_count(c.log_id);
    EXPECT_EQ(qel_host_fetch_api_meta_item(sock, &header, time(nullptr), 120000, c.type, &answer, false,
                                           "%s", c.path),
              c.ok)
        << c.path;
    EXPECT_STREQ((const char*)answer.data, c.answer) << c.path;
    EXPECT_EQ(log_count(c.log_id), before + 1) << c.path;
    qel_buffer_free(&answer);
    qel_socket_close(sock, false);
  }
}

TEST_F(CloudTest, ItemAfterTheBudgetFailsWithoutARequest) {
  serve("ec2", ec2_fixture(false));
  qel_socket* sock = qel_host_open_metadata_session(nullptr);
  qel_buffer header = {}, answer = {};
  // Starting 121 s ago with a 120 s budget leaves nothing, so the call fails before it sends
  // anything, as the empty request list shows.
  EXPECT_FALSE(qel_host_fetch_api_meta_item(sock, &header, time(nullptr) - 121, 120000, 2, &answer, false,
                                            "/latest/meta-data/instance-id"));
  EXPECT_EQ(log_count("Could not extract API metadata item '/latest/meta-data/instance-id': 120000 ms timeout expired"),
            1u);
  EXPECT_TRUE(requests("ec2").empty());
  qel_buffer_free(&answer);
  qel_socket_close(sock, false);
}

TEST_F(CloudTest, ItemThroughAProxyFailsEvenWithStatus200) {
  serve("ec2", ec2_fixture(false, true));
  qel_socket* sock = qel_host_open_metadata_session(nullptr);
  qel_buffer header = {}, answer = {};
  EXPECT_FALSE(qel_host_fetch_api_meta_item(sock, &header, time(nullptr), 120000, 2, &answer, false,
                                            "/latest/meta-data/instance-id"));
  // A status of 200 does not make an answer that came through a proxy acceptable.
  EXPECT_EQ(log_count("HTTP proxy detected while fetching metadata item"), 1u);
  qel_buffer_free(&answer);
  qel_socket_close(sock, false);
}

// On EC2 a 401 fetches a token once (time-to-live from the budget) and every
// later item of the session carries it; other clouds fail on 401.
TEST_F(CloudTest, ItemTokenFlowOnEc2Only) {
  serve("ec2", ec2_fixture(true));
  qel_socket* sock = qel_host_open_metadata_session(nullptr);
  qel_buffer header = {}, answer = {};
  // With the Azure type the 401 is final and no token is fetched.
  EXPECT_FALSE(qel_host_fetch_api_meta_item(sock, &header, time(nullptr), 120000, QEL_HOST_TYPE_MS_AZURE,
                                            &answer, false, "/latest/meta-data/instance-id"));
  EXPECT_EQ(log_count("response code is 401"), 1u);
  // Empties the answer but keeps its memory, so the EC2 fetches start from length 0.
  answer.length = 0;
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(qel_host_fetch_api_meta_item(sock, &header, time(nullptr), 120000, QEL_HOST_TYPE_AMAZON_EC2,
                                             &answer, true, "/latest/meta-data/instance-id"));
  EXPECT_STREQ((const char*)answer.data, "i-0abc\ni-0abc\n");  // appended at the length
  auto reqs = requests("ec2");
  // The first EC2 fetch gets a 401, PUTs for a token with a 120 s lifetime taken from the 120000
  // ms budget and repeats its GET; the second fetch reuses the token kept in header.
  ASSERT_EQ(reqs.size(), 5u);  // 401 (Azure), 401, PUT, GET, GET
  EXPECT_NE(reqs[2].find("X-AWS-EC2-Metadata-Token-TTL-Seconds: 120"), std::string::npos);
  EXPECT_NE(reqs[4].find(TOKEN), std::string::npos);
  EXPECT_EQ(log_count(TOKEN), 0u);
  EXPECT_EQ(log_count("QEL00731"), 0u);  // identity values are never logged
  // Header now holds the token header line, so it is freed along with the answer.
  qel_buffer_free(&header);
  qel_buffer_free(&answer);
  qel_socket_close(sock, false);
}

TEST_F(CloudTest, TokenAnswerThatIsNoHeaderValueIsRefused) {
  // A token containing CR LF would add a header line of its own to every later request.
  serve("ec2", R"({"cloud": "ec2", "token": "abc\r\nX-Injected: 1"})");
  qel_socket* sock = qel_host_open_metadata_session(nullptr);
  qel_buffer header = {};
  // The token is refused and the header buffer stays empty, so no request carries it.
  EXPECT_FALSE(fetch_ec2_meta_token(sock, &header, 120000));
  EXPECT_EQ(header.length, 0u);
  qel_buffer_free(&header);
  qel_socket_close(sock, false);
}

// --- texts and profiles

TEST(CloudText, FirstLine) {
  struct {
    const char* in;
    bool upper;
    const char* out;  // nullptr: none
  } cases[] = {
      {"abc\r\ndef", false, "abc"},
      {"\r\n\nabc\n", false, "abc"},
      {"", false, nullptr},
      {"\r\n", false, nullptr},
      {"0f1e2d3c-aaaa-bbbb-cccc-00112233445f\n", true, "0F1E2D3C-AAAA-BBBB-CCCC-00112233445F"},
      {"0f1e2d3c-aaaa-bbbb-cccc-00112233445f", false, "0f1e2d3c-aaaa-bbbb-cccc-00112233445f"},
      {"0f1e2d3c-aaaa-bbbb-cccc-00112233445fa", true, "0f1e2d3c-aaaa-bbbb-cccc-00112233445fa"},
      {"0f1e2d3caaaaa-bbb-cccc-00112233445f", true, "0f1e2d3caaaaa-bbb-cccc-00112233445f"},
      {"eastus", true, "eastus"},
  };
  for (const auto& c : cases) {
    // The function gets a writable copy, since it takes a non-const pointer into the text.
    std::string buf = c.in;
    const char* got = qel_host_first_line(buf.data(), c.upper);
    if (!c.out) EXPECT_EQ(got, nullptr) << c.in;
    else EXPECT_STREQ(got, c.out) << c.in;
  }
}

TEST(CloudProfile, ItemsPerCloud) {
  qel_cloud_profile p;
  qel_host_init_cloud_profile(QEL_HOST_TYPE_AMAZON_EC2, &p);
  // Only Azure's profile has a header line, "Metadata: true", of 14 bytes; EC2's is empty.
  EXPECT_EQ(p.header.length, 0u);
  EXPECT_STREQ(p.items[5], "/latest/meta-data/placement/availability-zone");
  EXPECT_STREQ(p.iface_items[7], "/latest/meta-data/network/interfaces/macs/%s/ipv6s");
  EXPECT_EQ(p.items[6], nullptr);
  qel_host_free_cloud_profile(&p);

  qel_host_init_cloud_profile(QEL_HOST_TYPE_CLOUDSTACK, &p);
  EXPECT_STREQ(p.items[3], "/latest/meta-data/service-offering");
  EXPECT_STREQ(p.items[8], "/latest/meta-data/cloud-identifier");
  EXPECT_EQ(p.items[15], nullptr);
  qel_host_free_cloud_profile(&p);

  qel_host_init_cloud_profile(QEL_HOST_TYPE_MS_AZURE, &p);
  EXPECT_STREQ((const char*)p.header.data, "Metadata: true");
  EXPECT_EQ(p.header.length, 14u);
  EXPECT_STREQ(p.items[5], "/metadata/instance/compute/zone?api-version=2017-12-01&format=text");
  EXPECT_STREQ(p.ipv6_items[1],
               "/metadata/instance/network/interface/%s/ipv6/ipAddress/%s/privateIpAddress?api-version=2017-08-01&format=text");
  EXPECT_TRUE(p.identity[2]);
  qel_host_free_cloud_profile(&p);

  qel_host_init_cloud_profile(QEL_HOST_TYPE_AMAZON_ECS, &p);
  // The ECS profile has no items at all: every slot is nullptr.
  for (const char* item : p.items) EXPECT_EQ(item, nullptr);
  qel_host_free_cloud_profile(&p);
}

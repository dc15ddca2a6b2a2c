// Uploads to scripted endpoints on loopback: the request as it arrives
// (path, headers, zlib body), session reuse, direct endpoints against the
// controller connection, the status numbers, the endpoint order with its
// restart at the first, and the back-off that Retry-After asks for.
#include <gtest/gtest.h>
#include <jansson.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "libqel/transport.h"
#include "qel_control_proto.piqi.pb.h"
#include "tests/unit/support/http_test.h"
#include "tests/unit/test_config_fixture.h"

namespace {

using qx_http_test::FakeClock;
using qx_http_test::start_server;

// Bytes 1, 2 and 3 check that the body is carried byte for byte. The 3000 repeated letters make
// the document compress well, so the zlib body comes out shorter.
const std::string DOC = "host metadata record \x01\x02\x03 " + std::string(3000, 'm');

// One request as the server logged it.
struct seen {
  std::string path, body;
  std::vector<std::string> headers;
  std::string peer;
  // has matches a whole header line exactly, value included.
  bool has(const std::string& line) const {
    for (const std::string& h : headers)
      if (h == line) return true;
    return false;
  }
  // has_name compares the first name.size() + 1 characters with "name:". So "Content-Encoding"
  // matches "Content-Encoding: deflate" but not a longer name that only begins the same way.
  bool has_name(const std::string& name) const {
    for (const std::string& h : headers)
      if (h.compare(0, name.size() + 1, name + ":") == 0) return true;
    return false;
  }
};

// Each server log line is one JSON object, and lines that do not parse are skipped. The body is
// rebuilt from two hex digits per byte, with an odd last digit dropped.
std::vector<seen> requests(const std::string& dir, const std::string& name) {
  std::vector<seen> out;
  for (const std::string& line : qx_http_test::server_log(dir, name)) {
    json_t* j = json_loads(line.c_str(), 0, nullptr);
    if (!j) continue;
    seen s;
    s.path = json_string_value(json_object_get(j, "path"));
    s.peer = json_string_value(json_object_get(j, "peer"));
    std::string hex = json_string_value(json_object_get(j, "body_hex"));
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.body += (char) std::stoi(hex.substr(i, 2), nullptr, 16);
    size_t k;
    json_t* h;
    json_array_foreach(json_object_get(j, "headers"), k, h) s.headers.push_back(json_string_value(h));
    json_decref(j);
    out.push_back(s);
  }
  return out;
}

std::string inflate_all(const std::string& in) {
  // uncompress takes zlib data with its header and checksum, and at most 1 MiB of output here. Any
  // failure gives "<not zlib>", which fails the comparison with DOC.
  std::vector<unsigned char> out(1 << 20);
  uLongf n = out.size();
  if (uncompress(out.data(), &n, (const Bytef*) in.data(), in.size()) != Z_OK) return "<not zlib>";
  return std::string((const char*) out.data(), n);
}

// The endpoint is returned so a caller can change it further, as the long-host case does.
transport::uri* add_direct(transport_config::config* c, int port) {
  transport::uri* e = c->add_endpoints();
  e->set_schema(transport::http);
  e->set_host("127.0.0.1");
  e->set_port((uint32_t) port);
  e->set_uri_ref("/ingest");
  return e;
}

class TransportNet : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    // debug_http traces the request headers into the log, which the masked-header check reads.
    s.use_https = 0;
    s.debug_http = 1;
    // The frozen fake clock records the waits the transport asks for in FakeClock::sleeps instead
    // of letting time pass.
    FakeClock::install();
    FakeClock::freeze();
    // static keeps the table alive past the end of SetUp, for as long as the pointer handed over
    // can be used.
    static const qel_socket_clock clock = {FakeClock::now, FakeClock::sleep_s, FakeClock::random};
    qel_transport_set_clock(&clock);
    unload_transport_config();
  }
  void TearDown() override {
    unload_transport_config();
    FakeClock::frozen_at = 0;
    qel_transport_set_clock(nullptr);
    qel_socket_set_clock(nullptr);
    SettingsTest::TearDown();
  }
  // Stores a configuration: account "acct-1", "hostmeta" enabled, one
  // secret header, and the endpoints that add() puts in.
  template <class F>
  void configure(F add, const char* version = "v1") {
    qel_control_proto::transport_config_input* in = qel_transport_config_input();
    // Clearing the shared input first keeps endpoints of an earlier configure from carrying over.
    // The assertion at the end returns only from configure, not from the test.
    in->Clear();
    transport_config::config* c = in->mutable_config();
    c->set_account_id("acct-1");
    qel_dict::elem* h = c->mutable_request_headers()->add_elem();
    h->set_key("X-Ingest-Token");
    h->mutable_value()->set_str("s3cret-token");
    c->add_enabled_types("hostmeta");
    add(c);
    in->set_config_version(version);
    ASSERT_TRUE(qel_transport_config_set()) << qel_transport_config_error()->reason();
  }
  // Level 6 compresses and level 0 sends the document as it is. The size can be given apart from
  // DOC, so a test can pass a negative one.
  bool send(int32_t level, transport::status* st, int32_t size = (int32_t) DOC.size()) {
    return qel_transport_send_ex(DOC.data(), size, level, st);
  }
  std::string dir() const { return root->path(); }
};

const char ACCEPT[] = R"({"default": {"status": 200, "body": "ok"}})";
const char REFUSE[] = R"({"default": {"status": 403, "body": "denied"}})";

}  // namespace

TEST_F(TransportNet, DocumentArrivesWithHeadersAndZlibAndTheSessionIsReused) {
  auto ep = start_server(dir(), "ep", ACCEPT);
  ASSERT_TRUE(ep->ready());
  configure([&](auto* c) { add_direct(c, ep->port()); });
  transport::status st;
  // A successful upload reports the 200 answer and leaves details unset.
  ASSERT_TRUE(send(6, &st)) << st.details();
  EXPECT_EQ(st.response_code(), 200);
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_ANSWERED);
  EXPECT_FALSE(st.has_details());
  ASSERT_TRUE(send(0, &st));

  std::vector<seen> got = requests(dir(), "ep");
  ASSERT_EQ(got.size(), 2u);
  // The upload path is the endpoint's uri_ref, then the account, "data" and the type name.
  EXPECT_EQ(got[0].path, "/ingest/acct-1/data/hostmeta");
  EXPECT_TRUE(got[0].has("Content-Type: " QEL_TRANSPORT_MEDIA_TYPE));
  EXPECT_TRUE(got[0].has("Content-Encoding: deflate"));
  EXPECT_TRUE(got[0].has("X-Ingest-Token: s3cret-token"));
  EXPECT_EQ(inflate_all(got[0].body), DOC);
  EXPECT_LT(got[0].body.size(), DOC.size());
  EXPECT_FALSE(got[1].has_name("Content-Encoding")) << "level 0 sends the document as it is";
  EXPECT_EQ(got[1].body, DOC);
  EXPECT_TRUE(got[1].has("X-Ingest-Token: s3cret-token"));
  // The same peer address and port at the server mean that the second upload reused the first
  // connection.
  EXPECT_EQ(got[0].peer, got[1].peer) << "one connection for both uploads";
  EXPECT_EQ(log_count("Successfully sent data to (0) http://127.0.0.1:" + std::to_string(ep->port()) +
                      "/ingest/acct-1/data/hostmeta"),
            2u);
  EXPECT_EQ(log().find("s3cret"), std::string::npos) << "header values never reach the log";
  EXPECT_EQ(log_count("> X-Ingest-Token: ********"), 2u) << "traced with the value masked";
}

TEST_F(TransportNet, DirectEndpointsOnlyWithDirectTransportOthersOverTheController) {
  auto direct = start_server(dir(), "direct", ACCEPT);
  auto controller = start_server(dir(), "controller", ACCEPT);
  ASSERT_TRUE(direct->ready() && controller->ready());
  // Endpoints without a host go to this port at the controller host. With direct transport off,
  // the endpoint that has a host is skipped.
  s.controller_port = (uint16_t) controller->port();
  s.use_direct_transport = 0;
  configure([&](auto* c) {
    add_direct(c, direct->port());
    transport::uri* e = c->add_endpoints();  // reached over the controller connection
    e->set_port(0);
    e->set_uri_ref("/via");
  });
  transport::status st;
  ASSERT_TRUE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_ANSWERED);
  EXPECT_TRUE(requests(dir(), "direct").empty());
  std::vector<seen> got = requests(dir(), "controller");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/via/acct-1/data/hostmeta");
  EXPECT_TRUE(got[0].has("Host: controller.qx.invalid:" + std::to_string(controller->port())))
      << "the controller's URL host, dialled at the controller host";
  EXPECT_EQ(log_count("Transport endpoint (0) http://127.0.0.1:" + std::to_string(direct->port()) +
                      " is disabled by local config"),
            1u);

  // Only the direct endpoint: nothing is sent, the status says 1.
  configure([&](auto* c) { add_direct(c, direct->port()); }, "v2");
  // With only the direct endpoint left, the upload fails before any request: status
  // DIRECT_DISABLED, response code 0. Turning direct transport back on sends it.
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_DIRECT_DISABLED);
  EXPECT_EQ(st.response_code(), 0);
  EXPECT_TRUE(requests(dir(), "direct").empty());
  s.use_direct_transport = 1;
  EXPECT_TRUE(send(0, &st));
  EXPECT_EQ(requests(dir(), "direct").size(), 1u);
}

TEST_F(TransportNet, StatusNumbersOfEachOutcome) {
  transport::status st;
  // Before any configuration the upload is not attempted, and the details give the reason.
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_NOT_ATTEMPTED);
  EXPECT_EQ(st.details(), "No transport config or data type hostmeta is not enabled");

  auto ep = start_server(dir(), "ep",
                         R"({"default": {"status": 403, "body": "quota\r\nexceeded",
                             "headers": [["Retry-After", "1000"]]}})");
  ASSERT_TRUE(ep->ready());
  std::string addr = "http://127.0.0.1:" + std::to_string(ep->port());
  configure([&](auto* c) { add_direct(c, ep->port()); });
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.response_code(), 403);
  // A refusal still counts as answered: the request went through, and only the response code
  // carries the 403.
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_ANSWERED);
  // The controller gets the body's bytes as they came; the log line, like
  // every log line, shows its control bytes as blanks.
  EXPECT_EQ(st.details(), "quota\r\nexceeded");
  EXPECT_EQ(log_count("Received 403 response transporting to endpoint (0) " + addr +
                      "/ingest/acct-1/data/hostmeta: quota  exceeded"),
            1u);
  // Retry-After 1000 s counts as 900 s, more than the whole budget: the next
  // upload gives up at once without waiting or sending.
  FakeClock::sleeps.clear();
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_NO_TIME);
  EXPECT_EQ(st.response_code(), 0);
  EXPECT_EQ(st.details(), "Transfer timeout has expired or back-off period exceeds remaining timeout");
  EXPECT_TRUE(FakeClock::sleeps.empty());
  EXPECT_EQ(requests(dir(), "ep").size(), 1u);
  // The log shows the two numbers compared: 120000 ms of timeout left against 900000 ms of
  // back-off.
  EXPECT_EQ(log_count("Remaining times for request: 120000 ms timeout, 900000 ms back-off"), 1u);

  // Nothing listening: the request fails (5); a negative size is refused
  // the same way.
  configure([&](auto* c) { add_direct(c, qx_test::free_port()); }, "v2");
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_REQUEST_FAILED);
  // rfind at position 0 tests for a prefix, since the rest of the text holds the free port's
  // number.
  EXPECT_EQ(st.details().rfind("Could not transport data to endpoint (0) http://127.0.0.1:", 0), 0u);
  // Each configure here stores a new version, so the next upload loads the changed endpoints.
  configure([&](auto* c) { add_direct(c, ep->port()); }, "v3");
  // The negative size fails as a failed request, and the server log still holds only the first
  // request, so nothing was sent.
  EXPECT_FALSE(send(6, &st, -1));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_REQUEST_FAILED);
  EXPECT_EQ(requests(dir(), "ep").size(), 1u);

  // A host name too long for the session's base URL: no session (6).
  configure([&](auto* c) { add_direct(c, ep->port())->set_host(std::string(300, 'h')); }, "v4");
  EXPECT_FALSE(send(0, &st));
  EXPECT_EQ(st.request_error(), QEL_TRANSPORT_NO_SESSION);
  EXPECT_EQ(st.details().rfind("Cound not set up transport endpoint (0) http://hhh", 0), 0u);
}

TEST_F(TransportNet, PreferredEndpointFirstAndItsFailureRestartsAtTheFirst) {
  auto a = start_server(dir(), "a", REFUSE);
  // b answers its first upload with 200 and its second with 403.
  auto b = start_server(dir(), "b", R"({"routes": {"/ingest/acct-1/data/hostmeta":
                                         [{"status": 200}, {"status": 403}]}})");
  auto c3 = start_server(dir(), "c", ACCEPT);
  ASSERT_TRUE(a->ready() && b->ready() && c3->ready());
  // The three endpoints are tried in the order a, b, c.
  auto three = [&](auto* c) {
    add_direct(c, a->port());
    add_direct(c, b->port());
    add_direct(c, c3->port());
  };
  configure(three);
  transport::status st;
  ASSERT_TRUE(send(0, &st));  // a refuses, b accepts: b is preferred
  EXPECT_EQ(requests(dir(), "a").size(), 1u);
  EXPECT_EQ(requests(dir(), "b").size(), 1u);
  ASSERT_TRUE(send(0, &st));  // b refuses, a refuses, b again, then c
  EXPECT_EQ(requests(dir(), "a").size(), 2u);
  EXPECT_EQ(requests(dir(), "b").size(), 3u);
  EXPECT_EQ(requests(dir(), "c").size(), 1u);
  ASSERT_TRUE(send(0, &st));  // c is preferred now
  // a is not asked again: the preferred c takes the third upload at once.
  EXPECT_EQ(requests(dir(), "a").size(), 2u);
  EXPECT_EQ(requests(dir(), "c").size(), 2u);

  // New stored bytes: loaded at the next upload, which starts at the first.
  configure(three, "v2");
  // Version v2 is loaded at this upload and resets the order, so a is asked again and its count
  // rises to 3.
  ASSERT_TRUE(send(0, &st));
  EXPECT_EQ(requests(dir(), "a").size(), 3u);
  EXPECT_EQ(log_count("Loaded new transport config (v2)"), 1u);
}

TEST_F(TransportNet, RetryAfterOfARefusalIsWaitedOutBeforeTheNextEndpoint) {
  // a refuses and asks for 30 s, and the transport waits that out before trying b.
  auto a = start_server(dir(), "a", R"({"default": {"status": 403, "headers": [["Retry-After", "30"]]}})");
  auto b = start_server(dir(), "b", ACCEPT);
  ASSERT_TRUE(a->ready() && b->ready());
  configure([&](auto* c) {
    add_direct(c, a->port());
    add_direct(c, b->port());
  });
  transport::status st;
  ASSERT_TRUE(send(0, &st));
  // The fake clock recorded one sleep of 30 seconds, logged as 30000 ms.
  EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{30});
  EXPECT_EQ(log_count("Retry-After: sleeping for 30000 ms"), 1u);
  ASSERT_TRUE(send(0, &st));  // b first now, and no back-off left
  // No further sleep: the back-off was spent before b, which now goes first.
  EXPECT_EQ(FakeClock::sleeps.size(), 1u);
  EXPECT_EQ(requests(dir(), "b").size(), 2u);
}

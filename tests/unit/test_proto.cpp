// Packet framing: builders, compression, sections that ride on packets, the
// send guard, and bounded reading of received packets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_health.piqi.pb.h"
#include "tests/unit/support/packet_wire.h"

using qx_test::WirePacket;

namespace {

qel_settings g_cfg;

// Logger in embed mode with a ring of `ring` bytes; lines stay off stderr.
void embed_logging(int32_t ring, int32_t level = QEL_LOG_DEBUG) {
  qel_log_config lc{};
  lc.level = level;
  lc.mode = QEL_LOG_MODE_EMBED;
  lc.max_buffer_size = ring;
  qel_log_configure(&lc);
}


bool ring_mentions(const std::vector<std::string>& texts, const char* what) {
  for (const std::string& t : texts)
    if (t.find(what) != std::string::npos) return true;
  return false;
}

class Proto : public ::testing::Test {
 protected:
  void SetUp() override {
    g_cfg = qel_settings{};
    g_cfg.mode = QEL_MODE_AGENT;
    g_cfg.instance_id = (char*) "master";
    qel_cfg = &g_cfg;
    embed_logging(65536);
    qel_proto_init_state("master");
    fake = &qx_test::install_fake_session();
    qel_health_reset();
    qx_test::drain_log_ring();
  }
  void TearDown() override { qel_proto_fini(); }

  // Sends the packet built and decodes what was posted.
  WirePacket send_and_decode(bool expect_ok = true) {
    EXPECT_EQ(send_packet_with_sections(qx_test::fake_conn(), 0), expect_ok);
    WirePacket pkt;
    std::string why;
    const auto& post = fake->posts.back();
    EXPECT_TRUE(qx_test::decode_packet(post.body, post.encoding == "deflate", &pkt, &why)) << why;
    return pkt;
  }

  // Makes the received header hold a request of this name.
  void receive_request(const char* name) {
    qel_proto::header h;
    h.mutable_request()->set_name(name);
    fake->answer = qx_test::frame_packet(h, "");
    ASSERT_NE(receive_packet(qx_test::fake_conn()), nullptr);
  }

  qx_test::FakeSession* fake = nullptr;
};

TEST_F(Proto, ResponseBuildersAtEachCompressionLevel) {
  qel_control_proto::register_error err;
  err.set_reason("no host uuid for agent registration");
  qel_control_proto::checkin_message out;
  out.set_platform("Windows-i386");
  struct Case {
    const char* what;
    bool (*build)(const google::protobuf::MessageLite*, const google::protobuf::MessageLite*);
    int status;
    bool has_size;
    const char* request_name;
    const google::protobuf::MessageLite* payload;
  } cases[] = {
      {"ok", [](auto, auto) { return qel_proto_make_ok_response(); }, 200, true, "qel_config",
       nullptr},
      {"ok_ex payload", [](auto p, auto) { return qel_proto_make_ok_response_ex(nullptr, p); },
       200, true, "qel_config", &out},
      {"ok_ex renamed", [](auto, auto) { return qel_proto_make_ok_response_ex("master_update", nullptr); },
       200, true, "master_update", nullptr},
      {"error", [](auto, auto e) { return qel_proto_make_error_response(*e); }, 500, true,
       "qel_config", &err},
      {"protocol error",
       [](auto, auto) { return qel_proto_make_protocol_error_response(404, "no request handler is registered"); },
       1000, false, "qel_config", nullptr},
  };
  embed_logging(65536, QEL_LOG_INFO);  // keeps the debug size line out of the ring
  for (int level : {0, 1, 9}) {
    g_cfg.compression_level = level;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " level " + std::to_string(level));
      receive_request("qel_config");
      ASSERT_TRUE(c.build(&out, &err));
      WirePacket pkt = send_and_decode();
      EXPECT_EQ(fake->posts.back().encoding, level ? "deflate" : "");
      ASSERT_TRUE(pkt.header.has_response());
      const qel_proto::response& r = pkt.header.response();
      EXPECT_EQ(r.status(), c.status);
      EXPECT_EQ(r.request_name(), c.request_name);
      EXPECT_EQ(r.instance_id(), "master");
      EXPECT_EQ(r.has_size(), c.has_size);
      EXPECT_EQ(pkt.payload, c.payload ? c.payload->SerializeAsString() : "");
      if (c.status == 1000) {
        EXPECT_EQ(r.protocol_error_code(), 404);
        EXPECT_EQ(r.protocol_error_details(), "no request handler is registered");
      }
      EXPECT_TRUE(pkt.sections.empty()) << "ring empty and health OK: no sections";
    }
  }
}

TEST_F(Proto, ProtocolErrorWithoutReceivedRequestHasEmptyName) {
  qel_proto::header h;
  h.mutable_message()->set_name("qel_idle");
  h.mutable_message()->set_instance_id("");
  fake->answer = qx_test::frame_packet(h, "");
  ASSERT_NE(receive_packet(qx_test::fake_conn()), nullptr);
  ASSERT_TRUE(qel_proto_make_protocol_error_response(400, "bad packet: request or message expected"));
  WirePacket pkt = send_and_decode();
  EXPECT_EQ(pkt.header.response().request_name(), "");
  EXPECT_EQ(pkt.header.response().protocol_error_code(), 400);
}

TEST_F(Proto, LevelZeroPayloadCountEqualsPacketLength) {
  embed_logging(65536);
  qx_test::drain_log_ring();
  ASSERT_TRUE(make_simple_message());
  WirePacket pkt = send_and_decode();
  EXPECT_EQ(pkt.header.message().name(), "qel_unregistered");
  EXPECT_TRUE(pkt.header.message().has_size());
  size_t n = fake->posts.back().body.size();
  std::string line = "Total size of payload: " + std::to_string(n) +
                     " (compressed: " + std::to_string(n) + ", ratio: 1.0)";
  EXPECT_TRUE(ring_mentions(qx_test::drain_log_ring(), line.c_str())) << line;
}

// Text whose bytes differ from place to place and from one seed to another,
// so that a byte left over from an earlier packet shows.
std::string varied_text(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = (char) ('a' + (x >> 16) % 26);
  }
  return s;
}

// The whole packet zlib makes of these bytes in one call, at this level.
std::string deflate_whole(const std::string& raw, int level) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2((Bytef*) out.data(), &n, (const Bytef*) raw.data(), raw.size(), level), Z_OK);
  out.resize(n);
  return out;
}

// The bytes of qel_proto_make_ok_response_ex("big", payload) at level 0.
std::string ok_packet_bytes(const qel_control_proto::checkin_message* payload) {
  qel_proto::header h;
  qel_proto::response* r = h.mutable_response();
  r->set_request_name("big");
  r->set_instance_id("master");
  r->set_status(qel_proto::response_status_ok);
  r->set_size(payload ? (uint32_t) payload->ByteSizeLong() : 0);
  return qx_test::frame_packet(h, payload ? payload->SerializeAsString() : "");
}

// Payloads above the stack buffer and above 8 MiB, a smaller large one after
// the largest, then an empty response: each body is exactly the packet's
// bytes (at level 6 exactly what zlib makes of them in one call), so no
// byte of an earlier packet is sent again.
TEST_F(Proto, LargePayloadsRoundTripAndTheNextPacketStillBuilds) {
  embed_logging(65536, QEL_LOG_INFO);  // the debug size line would ride as a section
  for (int level : {0, 6}) {
    g_cfg.compression_level = level;
    uint32_t seed = 1;
    for (size_t size : {20000u, 9u * 1024 * 1024, 300000u, 0u}) {
      SCOPED_TRACE("level " + std::to_string(level) + " payload " + std::to_string(size));
      qel_control_proto::checkin_message big;
      big.set_app_version(varied_text(size, seed++));
      ASSERT_TRUE(qel_proto_make_ok_response_ex("big", size ? &big : nullptr));
      ASSERT_TRUE(send_packet_with_sections(qx_test::fake_conn(), 0));
      std::string raw = ok_packet_bytes(size ? &big : nullptr);
      const std::string& body = fake->posts.back().body;
      EXPECT_EQ(body.size(), level ? deflate_whole(raw, level).size() : raw.size());
      EXPECT_TRUE(body == (level ? deflate_whole(raw, level) : raw));
    }
  }
}

// A lone packet above 8 MiB gives the send buffer back after its post; in a
// run of them the buffer is kept from the second on (each packet growing a
// fresh one cost more than the packet), and the first shorter packet gives
// it back. A kept buffer sends only the new packet's bytes.
TEST_F(Proto, SendBufferIsKeptOnlyWithinARunOfLargePackets) {
  embed_logging(65536, QEL_LOG_INFO);
  const size_t keep = QEL_PROTO_BUFFER_KEEP;
  struct Step {
    size_t payload;
    bool kept;
  } steps[] = {
      {keep + 8192, false}, {300000, false},    {keep + 8192, false}, {keep + 8192, true},
      {keep + 4096, true},  {300000, false},    {20000, false},
  };
  uint32_t seed = 7;
  for (const Step& step : steps) {
    SCOPED_TRACE("payload " + std::to_string(step.payload) + " seed " + std::to_string(seed));
    qel_control_proto::checkin_message big;
    big.set_app_version(varied_text(step.payload, seed++));
    ASSERT_TRUE(qel_proto_make_ok_response_ex("big", &big));
    ASSERT_TRUE(send_packet_with_sections(qx_test::fake_conn(), 0));
    EXPECT_TRUE(fake->posts.back().body == ok_packet_bytes(&big));
    EXPECT_EQ(qel_proto_send_buffer_size() > keep, step.kept);
  }
}

TEST_F(Proto, SendWithoutNewPacketIsRefused) {
  g_cfg.compression_level = 6;
  ASSERT_TRUE(qel_proto_make_ok_response());
  send_and_decode();
  EXPECT_FALSE(send_packet_with_sections(qx_test::fake_conn(), 0));
  EXPECT_EQ(fake->posts.size(), 1u);
  // A failed append leaves nothing sendable either.
  ASSERT_TRUE(qel_proto_make_ok_response());
  EXPECT_FALSE(append_send_data(-1, ""));
  EXPECT_FALSE(append_section_header(-5, "x"));
  EXPECT_FALSE(send_packet_with_sections(qx_test::fake_conn(), 0));
  EXPECT_EQ(fake->posts.size(), 1u);
  std::vector<std::string> texts = qx_test::drain_log_ring();
  EXPECT_TRUE(ring_mentions(texts, "QEL01210E [append_send_data] Invalid data size (-1)"));
  EXPECT_TRUE(ring_mentions(texts, "Invalid section data size (-5)"));
}

TEST_F(Proto, HealthAndLogsRideAndSurviveAFailedSend) {
  qel_health_report("test_fn", QEL_HEALTH_WARNING, "QMS00001", 0, false, "disk %s", "low");
  qel_log_write("test_fn", QEL_LOG_INFO, "QEL09999", 0, false, "first line");
  fake->fail_posts = 1;
  ASSERT_TRUE(qel_proto_make_ok_response());
  send_and_decode(false);
  qel_log_write("test_fn", QEL_LOG_INFO, "QEL09999", 0, false, "second line");
  ASSERT_TRUE(qel_proto_make_ok_response());
  WirePacket pkt = send_and_decode();
  ASSERT_GE(pkt.sections.size(), 2u);
  EXPECT_EQ(pkt.sections[0].name, "qel_health_update");
  qel_health::status_update h;
  ASSERT_TRUE(h.ParseFromString(pkt.sections[0].data));
  EXPECT_EQ(h.status(), qel_health::STATUS_WARNING);
  ASSERT_EQ(h.item_size(), 1);
  EXPECT_EQ(h.item(0).type(), qel_health::WARNING_UPDATE);
  EXPECT_EQ(h.item(0).details(), "QMS00001 disk low");
  EXPECT_GT(h.timestamp(), 0u);
  std::string logs;
  for (size_t i = 1; i < pkt.sections.size(); i++) {
    EXPECT_EQ(pkt.sections[i].name, "qel_logs");
    logs += pkt.sections[i].data;
  }
  std::vector<std::string> texts = qx_test::log_record_texts(logs);
  EXPECT_TRUE(ring_mentions(texts, "first line")) << "kept across the failed post";
  EXPECT_TRUE(ring_mentions(texts, "second line"));
  EXPECT_TRUE(ring_mentions(texts, "Could not send protocol packet data"));
  EXPECT_EQ(fake->after_posts, 1);
  // After the successful send both are gone: the next packet has no sections
  // but the lines logged while sending it.
  ASSERT_TRUE(qel_proto_make_ok_response());
  WirePacket next = send_and_decode();
  for (const auto& s : next.sections) EXPECT_NE(s.name, "qel_health_update");
  EXPECT_FALSE(qel_health_pending());
}

TEST_F(Proto, WrappedRingGivesTwoLogSectionsOfWholeRecords) {
  embed_logging(1024);
  for (int i = 0; i < 40; i++)
    qel_log_write("test_fn", QEL_LOG_INFO, "QEL09999", 0, false, "line %02d %s", i,
                  std::string(40, 'p').c_str());
  ASSERT_TRUE(qel_proto_make_ok_response());
  WirePacket pkt = send_and_decode();
  ASSERT_EQ(pkt.sections.size(), 2u);
  EXPECT_EQ(pkt.sections[0].name, "qel_logs");
  EXPECT_EQ(pkt.sections[1].name, "qel_logs");
  std::vector<std::string> texts =
      qx_test::log_record_texts(pkt.sections[0].data + pkt.sections[1].data);
  ASSERT_FALSE(texts.empty());
  EXPECT_FALSE(ring_mentions(texts, "<broken record>"));
  EXPECT_TRUE(ring_mentions({texts.back()}, "line 39"));
}

TEST_F(Proto, InfoOnlyHealthIsNotSentAndIsDroppedAfterSend) {
  qel_health_report("test_fn", QEL_HEALTH_INFO, "QMS00002", 0, false, "note");
  ASSERT_TRUE(qel_proto_make_ok_response());
  WirePacket pkt = send_and_decode();
  for (const auto& s : pkt.sections) EXPECT_NE(s.name, "qel_health_update");
  EXPECT_STREQ(qel_health_last_item_text(), "");
}

TEST_F(Proto, ReceivedPacketGivesPayloadWhateverBytesZeroAndOneHold) {
  qel_control_proto::idle_message idle;
  idle.set_timeout(30);
  qel_proto::header h;
  h.mutable_message()->set_name("qel_idle");
  h.mutable_message()->set_instance_id("");
  h.mutable_message()->set_size((uint32_t) idle.ByteSizeLong());
  std::string body = qx_test::frame_packet(h, idle.SerializeAsString(),
                                           {{"ignored", "section data"}});
  body[0] = '\x7f';
  body[1] = '\x33';
  fake->answer = body;
  const uint8_t* payload = receive_packet(qx_test::fake_conn());
  ASSERT_NE(payload, nullptr);
  const qel_proto::header& got = qel_proto_received_header();
  ASSERT_TRUE(got.has_message());
  qel_control_proto::idle_message parsed;
  ASSERT_TRUE(parsed.ParseFromArray(payload, (int) got.message().size()));
  EXPECT_EQ(parsed.timeout(), 30u);
}

TEST_F(Proto, IllFormedPacketsAreRefusedWithoutReadingPastTheEnd) {
  qel_proto::header req;
  req.mutable_request()->set_name("qel_config");
  std::string good = qx_test::frame_packet(req, "");
  std::string hdr = req.SerializeAsString();
  qel_proto::header sized = req;
  sized.mutable_request()->set_size(10);
  std::string lying_size = qx_test::frame_packet(sized, "123456789");
  qel_proto::header no_name;
  no_name.mutable_request()->set_size(0);
  struct Case {
    const char* what;
    std::string body;
    bool logged;
  } cases[] = {
      {"empty body", "", false},
      {"one byte", "\x01", true},
      {"five bytes", std::string("\x01\x00\x00\x00\x00", 5), true},
      {"header length past the end by one",
       std::string("\x01\x00\x00\x00\x00", 5) + std::string(1, (char) (hdr.size() + 1)) + hdr, true},
      {"header length 0xFFFFFFFF", std::string("\x01\x00\xff\xff\xff\xff", 6) + hdr, true},
      {"header bytes that do not parse", std::string("\x01\x00\x00\x00\x00\x03\xff\xff\xff", 9), true},
      {"header without a required field", qx_test::frame_packet(no_name, ""), true},
      {"payload size past the end", lying_size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel_proto_fini();  // the receive buffer is then allocated to the exact body size
    qx_test::drain_log_ring();
    fake->answer = c.body;
    EXPECT_EQ(receive_packet(qx_test::fake_conn()), nullptr);
    EXPECT_FALSE(qel_proto_received_header().has_request());
    EXPECT_EQ(ring_mentions(qx_test::drain_log_ring(), "QEL01209E [receive_packet] Received an ill-formed protocol message"),
              c.logged);
  }
  fake->answer = good;
  EXPECT_NE(receive_packet(qx_test::fake_conn()), nullptr);
}

// The receive buffer is given back by its size: a large answer that is
// refused gives it back at once, and a small packet after a large one
// leaves the trim as much to give back as the large one did.
TEST_F(Proto, ReceiveBufferIsGivenBackByItsSize) {
  const uint32_t big = QEL_PROTO_BUFFER_KEEP + 4096;
  fake->answer = std::string(big, 'x');  // garbage: no packet prefix
  EXPECT_EQ(receive_packet(qx_test::fake_conn()), nullptr);
  EXPECT_LE(qel_proto_receive_buffer_size(), (uint32_t) QEL_PROTO_BUFFER_KEEP);

  qel_proto::header req;
  req.mutable_request()->set_name("qel_config");
  req.mutable_request()->set_size(big);
  fake->answer = qx_test::frame_packet(req, std::string(big, 'p'));
  ASSERT_NE(receive_packet(qx_test::fake_conn()), nullptr);
  EXPECT_GT(qel_proto_receive_buffer_size(), (uint32_t) QEL_PROTO_BUFFER_KEEP);  // kept while in use
  req.mutable_request()->set_size(0);
  fake->answer = qx_test::frame_packet(req, "");
  ASSERT_NE(receive_packet(qx_test::fake_conn()), nullptr);
  qel_proto_trim_receive_buffer();
  EXPECT_LE(qel_proto_receive_buffer_size(), (uint32_t) QEL_PROTO_BUFFER_KEEP);
  // A packet after the trim reads as before.
  ASSERT_NE(receive_packet(qx_test::fake_conn()), nullptr);
  EXPECT_EQ(qel_proto_received_header().request().name(), "qel_config");
}

TEST_F(Proto, ShortReadOfTheAnswerGivesNoPacket) {
  qel_proto::header req;
  req.mutable_request()->set_name("qel_config");
  fake->answer = qx_test::frame_packet(req, "");
  fake->answer_length = (int64_t) fake->answer.size() + 10;  // the session promised more
  EXPECT_EQ(receive_packet(qx_test::fake_conn()), nullptr);
}

}  // namespace

// Dispatch of requests and messages, the check-ins with their sections, the
// library's request handlers and the crash-dump upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/context.h"
#include "libqel/dispatch.h"
#include "libqel/host.h"
#include "libqel/identity.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "libqel/transport.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/packet_wire.h"
#include "tests/unit/support/test_root.h"

using qx_test::WirePacket;

namespace {

// Host metadata sources: one that gives nothing (no collection succeeds)
// and one that succeeds without asking the network.
bool no_source(qel_dict::dict*) { return false; }
bool empty_source(qel_dict::dict*) { return true; }
// Installs the given host-metadata fetcher, with null mapped to no_source so the fetch pointer is
// never null. The host state is reset after installing, so the next collection starts from this
// source.
void use_metadata_source(bool (*fetch_local)(qel_dict::dict*)) {
  qel_host_sources sources{};
  sources.fetch_local = fetch_local ? fetch_local : no_source;
  qel_host_set_sources(&sources);
  qel_host_reset_state();
}
// Tests that need metadata collection to succeed pass this. With it,
// RegistrationAndMetadataRequests still finds "os_type" at index 1 of the collected data.
const auto collect_metadata = empty_source;

// The last name and payload seen by program_cb, joined as "name:payload", and the value program_cb
// returns, which dispatch passes back unchanged.
std::string g_cb_seen;
int g_cb_result;
// The payload is not NUL-terminated, so it is copied by size. For example, name "master_config"
// with the 3 bytes "abc" records "master_config:abc".
int program_cb(const char* name, const uint8_t* payload, uint32_t size) {
  g_cb_seen = std::string(name) + ":" + std::string((const char*) payload, size);
  return g_cb_result;
}

// Each test gets fresh settings and a fresh context. SetUp points the globals qel_cfg and qel_ctx
// at the members s and ctx, so both globals are valid only while this fixture lives.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::make_unique<qx_test::TempRoot>();
    std::filesystem::create_directories(root->file("base"));
    s = qel_settings{};
    s.product = qel_xstrdup("unified");
    s.mode = QEL_MODE_AGENT;
    s.instance_id = qel_xstrdup("master");
    s.base_dirs[0] = qel_xstrdup(root->file("base").c_str());
    s.base_reg_paths[0] = qel_xstrdup("SOFTWARE\\Vantrel\\agent");
    s.shared_reg_path = qel_xstrdup("SOFTWARE\\Vantrel");
    // Starts from an empty registry id hash, so no stored registration from an earlier run is
    // taken as current.
    qel_config_empty_id_hash(s.reg_id_hash);
    // The global must point at the new settings before qel_config_reset_state runs, so the reset
    // works on this test's settings.
    qel_cfg = &s;
    qel_config_reset_state();
    qel_log_config lc{};
    lc.level = QEL_LOG_DEBUG;
    lc.mode = QEL_LOG_MODE_EMBED;
    lc.max_buffer_size = 65536;
    qel_log_configure(&lc);
    qel_proto_init_state("master");
    // The fake session supplies the packet that receive_packet reads (fake->answer) and records
    // every POST in fake->posts for last_post to decode.
    fake = &qx_test::install_fake_session();
    // By default no metadata source succeeds. This is why qel_get_host_metadata answers 500 in
    // RequestsAreAnsweredByNameExactly.
    use_metadata_source(nullptr);
    // With no stored transport configuration, the first check-in carries no transport config
    // version.
    qel_transport_config_remove();
    ctx = qel_context{};
    qel_ctx = &ctx;
  }
  void TearDown() override { qel_proto_fini(); }

  // Feeds a packet holding a request or message and dispatches it.
  int dispatch(bool request, const char* name, const std::string& payload) {
    // Builds a header naming either a request or a message, with the payload size, and frames it
    // as the fake's next answer. After receive_packet parses it, the parsed header and the payload
    // pointer go to the matching handler, and the handler's result is returned.
    qel_proto::header h;
    if (request) {
      h.mutable_request()->set_name(name);
      h.mutable_request()->set_size((uint32_t) payload.size());
    } else {
      h.mutable_message()->set_name(name);
      h.mutable_message()->set_instance_id("");
      h.mutable_message()->set_size((uint32_t) payload.size());
    }
    fake->answer = qx_test::frame_packet(h, payload);
    const uint8_t* p = receive_packet(qx_test::fake_conn());
    EXPECT_NE(p, nullptr);
    const qel_proto::header& got = qel_proto_received_header();
    return request ? handle_request(got.request(), p) : handle_message(got.message(), p);
  }

  // Decodes the body of the most recent POST into header, payload and sections, and reports the
  // decode error text on failure.
  WirePacket last_post() {
    WirePacket pkt;
    std::string why;
    EXPECT_FALSE(fake->posts.empty());
    EXPECT_TRUE(qx_test::decode_packet(fake->posts.back().body, false, &pkt, &why)) << why;
    return pkt;
  }

  // Sends whatever the last handler queued (response plus any sections) and returns it as it
  // reached the wire.
  WirePacket send_built() {
    EXPECT_TRUE(send_packet_with_sections(qx_test::fake_conn(), 0));
    return last_post();
  }

  // Returns the first section with this name, or null when the packet has none.
  static const qx_test::WireSection* section(const WirePacket& p, const char* name) {
    for (const auto& s : p.sections)
      if (s.name == name) return &s;
    return nullptr;
  }

  std::unique_ptr<qx_test::TempRoot> root;
  qel_settings s;
  qel_context ctx;
  qx_test::FakeSession* fake = nullptr;
};

// A request with an unknown name is answered, not refused at dispatch. "qel_configX" gets 404 like
// any unknown name, so names match exactly, with no prefix match. An unreadable or empty
// qel_config payload gives a protocol error (status 1000, code 400) with no size. Handler failures
// give status 500 with an error_details reason.
TEST_F(Dispatch, RequestsAreAnsweredByNameExactly) {
  qel_control_proto::config_input cfg;
  cfg.mutable_config()->set_log_level((qel_config::log_level) 6);
  cfg.mutable_config()->set_log_mode((qel_config::log_mode) 1);
  cfg.mutable_config()->set_compress_level((qel_config::compress_level) 0);
  cfg.set_config_version("cfg-7");
  qel_control_proto::register_input role_only;
  role_only.set_role_instance_uuid("r-1");
  qel_control_proto::transport_config_input no_version;
  no_version.mutable_config()->set_account_id("acct");
  qel_control_proto::transport_config_input no_account;
  no_account.mutable_config()->set_account_id("");
  no_account.set_config_version("t-1");
  struct Case {
    const char* name;
    std::string payload;
    int status;
    int code_or_size;  // protocol error code for 1000, else the response size
    const char* reason;
  } cases[] = {
      {"qel_initialize", "", 200, 0, nullptr},
      {"qel_config", cfg.SerializeAsString(), 200, 0, nullptr},
      {"qel_config", "\xff\xff", 1000, 400, nullptr},
      {"qel_config", "", 1000, 400, nullptr},  // required config missing
      {"qel_configX", "", 1000, 404, nullptr},
      {"no_such_request", "", 1000, 404, nullptr},
      {"qel_register", role_only.SerializeAsString(), 500, -1, "no host uuid for agent registration"},
      {"qel_get_host_metadata", "", 500, -1, "failed to fetch host metadata"},
      {"qel_transport_config", no_version.SerializeAsString(), 200, 0, nullptr},
      {"qel_transport_config", no_account.SerializeAsString(), 500, -1,
       "No valid account ID in transport config"},
  };
  // dispatch returns 0 for every case, including errors: the outcome travels only in the response
  // it queues.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(true, c.name, c.payload), 0);
    WirePacket pkt = send_built();
    const qel_proto::response& r = pkt.header.response();
    EXPECT_EQ(r.request_name(), c.name);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 1000) {
      EXPECT_EQ(r.protocol_error_code(), c.code_or_size);
      EXPECT_FALSE(r.has_size());
    } else if (c.reason) {
      qel_control_proto::error_details e;  // every reason message has reason = 1
      ASSERT_TRUE(e.ParseFromString(pkt.payload));
      EXPECT_EQ(e.reason(), c.reason);
    } else {
      EXPECT_EQ(r.size(), (uint32_t) c.code_or_size);
    }
  }
  // The failing qel_config cases after the good one leave it in force, so its version "cfg-7" is
  // still current.
  ASSERT_NE(qel_config_lib_config(), nullptr);
  EXPECT_EQ(qel_config_lib_config()->config_version(), "cfg-7");
}

// In agent mode a registration stores the host uuid in the settings. With a succeeding source, the
// metadata request answers 200 with a metadata dictionary.
TEST_F(Dispatch, RegistrationAndMetadataRequests) {
  use_metadata_source(collect_metadata);
  qel_control_proto::register_input reg;
  reg.set_host_uuid("h-1");
  EXPECT_EQ(dispatch(true, "qel_register", reg.SerializeAsString()), 0);
  EXPECT_EQ(send_built().header.response().status(), 200);
  ASSERT_NE(s.host_uuid, nullptr);
  EXPECT_STREQ(s.host_uuid, "h-1");
  EXPECT_EQ(dispatch(true, "qel_get_host_metadata", ""), 0);
  WirePacket pkt = send_built();
  ASSERT_EQ(pkt.header.response().status(), 200);
  qel_control_proto::get_host_metadata_output out;
  ASSERT_TRUE(out.ParseFromString(pkt.payload));
  EXPECT_EQ(out.metadata().data().elem(1).key(), "os_type");
  // Local mode stores a registration without host uuid and has no metadata.
  s.mode = QEL_MODE_LOCAL;
  qel_control_proto::register_input role_only;
  role_only.set_role_instance_uuid("r-2");
  EXPECT_EQ(dispatch(true, "qel_register", role_only.SerializeAsString()), 0);
  EXPECT_EQ(send_built().header.response().status(), 200);
  EXPECT_EQ(dispatch(true, "qel_get_host_metadata", ""), 0);
  EXPECT_EQ(send_built().header.response().status(), 500);
}

// Registration ids become header lines: one holding CR, LF or NUL is
// refused with the storing failure, and the registration in force stays.
TEST_F(Dispatch, RegistrationIdsWithLineBreaksAreRefused) {
  // A good registration comes first, so each refused one can be checked against what stays in
  // force.
  qel_control_proto::register_input good;
  good.set_host_uuid("h-1");
  good.set_role_instance_uuid("r-1");
  ASSERT_EQ(dispatch(true, "qel_register", good.SerializeAsString()), 0);
  ASSERT_EQ(send_built().header.response().status(), 200);
  // Four ids: CR LF, lone LF, lone CR, and an embedded NUL. The three-argument constructor is
  // needed so the NUL is kept inside the string.
  const std::string bad[] = {"x\r\nX-Injected: yes", "x\nX-Injected: yes", "x\r",
                             std::string("x\0y", 3)};
  for (bool host : {true, false}) {
    for (const std::string& id : bad) {
      // The trace names the id by its length, because the ids themselves hold unprintable bytes.
      SCOPED_TRACE((host ? "host " : "role ") + std::to_string(id.size()));
      qel_control_proto::register_input reg = good;
      if (host) reg.set_host_uuid(id);
      else reg.set_role_instance_uuid(id);
      EXPECT_EQ(dispatch(true, "qel_register", reg.SerializeAsString()), 0);
      WirePacket pkt = send_built();
      EXPECT_EQ(pkt.header.response().status(), 500);
      qel_control_proto::register_error e;
      ASSERT_TRUE(e.ParseFromString(pkt.payload));
      EXPECT_EQ(e.reason(), "failed to store registration info");
      EXPECT_STREQ(s.host_uuid, "h-1");
      EXPECT_STREQ(s.role_instance_uuid, "r-1");
    }
  }
  // The stored entry, and not only the in-memory setting, still holds the earlier role id.
  EXPECT_STREQ(qel_config_load_string_entry("role_instance_uuid"), "r-1");
}

// Names the library does not handle go to the program's callbacks, and the callback's return value
// becomes dispatch's result. For example, g_cb_result 7 gives 7.
TEST_F(Dispatch, ProgramCallbacksGetOtherNames) {
  ctx.request_cb = program_cb;
  ctx.message_cb = program_cb;
  g_cb_result = 7;
  EXPECT_EQ(dispatch(true, "master_config", "abc"), 7);
  EXPECT_EQ(g_cb_seen, "master_config:abc");
  g_cb_result = 1;
  EXPECT_EQ(dispatch(false, "qel_configX", "xy"), 1);
  EXPECT_EQ(g_cb_seen, "qel_configX:xy");
}

// A valid idle message replaces the wait (10 becomes 45). The single byte 0x08 is a field tag with
// no value, so it fails to parse and leaves 45. A shutdown returns 3; an unknown message returns 0
// because this context has no message callback.
TEST_F(Dispatch, Messages) {
  qel_control_proto::idle_message idle;
  idle.set_timeout(45);
  qel_dispatch_set_idle_wait(10);
  EXPECT_EQ(dispatch(false, "qel_idle", idle.SerializeAsString()), 0);
  EXPECT_EQ(qel_dispatch_idle_wait(), 45u);
  EXPECT_EQ(dispatch(false, "qel_idle", "\x08"), 0);  // truncated: keeps the wait
  EXPECT_EQ(qel_dispatch_idle_wait(), 45u);
  EXPECT_EQ(dispatch(false, "qel_shutdown", ""), 3);
  EXPECT_EQ(dispatch(false, "something_else", ""), 0);
}

// An unregistered check-in is "qel_unregistered" with an empty payload, plus metadata and
// deployment document sections. Once registered, it sends "qel_hello", then "qel_ready". Metadata
// is sent again only after a hello or after a connection failure is flagged.
TEST_F(Dispatch, CheckInSequenceAndSections) {
  use_metadata_source(collect_metadata);
  std::string doc = "{\"deployment\": 1}";
  qx_test::write_file(root->file("base/deployment.json"), doc);
  load_deployment_json();
  // Unregistered: no payload, metadata and the deployment document.
  ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
  WirePacket pkt = last_post();
  EXPECT_EQ(pkt.header.message().name(), "qel_unregistered");
  EXPECT_EQ(pkt.header.message().size(), 0u);
  ASSERT_NE(section(pkt, "host_metadata"), nullptr);
  ASSERT_NE(section(pkt, "deployment_json"), nullptr);
  EXPECT_EQ(section(pkt, "deployment_json")->data, doc);
  // Registered: hello with the check-in payload and metadata.
  ASSERT_TRUE(qel_config_set_host_ids("h-1", nullptr));
  ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
  pkt = last_post();
  EXPECT_EQ(pkt.header.message().name(), "qel_hello");
  qel_control_proto::checkin_message in;
  ASSERT_TRUE(in.ParseFromString(pkt.payload));
  EXPECT_EQ(in.platform(), "Windows-i386");
  EXPECT_TRUE(in.has_qel_version());
  EXPECT_NE(section(pkt, "host_metadata"), nullptr);
  EXPECT_EQ(section(pkt, "deployment_json"), nullptr);
  // The hello forced a refresh: the next ready carries metadata, the one after not.
  ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
  pkt = last_post();
  EXPECT_EQ(pkt.header.message().name(), "qel_ready");
  EXPECT_NE(section(pkt, "host_metadata"), nullptr);
  ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
  EXPECT_EQ(section(last_post(), "host_metadata"), nullptr);
  // After a failed connection it does again (the loop's failed state sets the flag).
  qel_dispatch_set_connection_failed();
  fake->fail_posts = 1;
  EXPECT_FALSE(qel_dispatch_checkin(qx_test::fake_conn()));
  qel_dispatch_set_connection_failed();
  ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
  EXPECT_NE(section(last_post(), "host_metadata"), nullptr);
}

// Every check-in carries the versions of the configurations in force: the
// library's ("qel_config"), the program's (its callback) and the transport's
// ("qel_transport_config"); none of them before there is one.
TEST_F(Dispatch, CheckInCarriesTheConfigurationVersions) {
  // Registers first, so each check-in is a hello or ready that carries a checkin_message payload.
  ASSERT_TRUE(qel_config_set_host_ids("h-1", nullptr));
  // Runs one check-in and parses its payload; failures are recorded but do not stop the test.
  auto checkin = [&]() {
    qel_control_proto::checkin_message in;
    EXPECT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
    EXPECT_TRUE(in.ParseFromString(last_post().payload));
    return in;
  };
  qel_control_proto::checkin_message none = checkin();
  EXPECT_FALSE(none.has_qel_config_version());
  EXPECT_FALSE(none.has_app_config_version());
  EXPECT_FALSE(none.has_transport_config_version());

  qel_control_proto::config_input cfg;
  cfg.mutable_config()->set_log_level((qel_config::log_level) 6);
  cfg.mutable_config()->set_log_mode((qel_config::log_mode) 1);
  cfg.mutable_config()->set_compress_level((qel_config::compress_level) 0);
  cfg.set_config_version("cfg-7");
  ASSERT_EQ(dispatch(true, "qel_config", cfg.SerializeAsString()), 0);
  ASSERT_EQ(send_built().header.response().status(), 200);
  qel_control_proto::transport_config_input tc;
  tc.mutable_config()->set_account_id("acct-1");
  transport::uri* e = tc.mutable_config()->add_endpoints();
  e->set_port(0);
  e->set_uri_ref("/ingest");
  tc.mutable_config()->add_enabled_types("hostmeta");
  tc.set_config_version("t-3");
  ASSERT_EQ(dispatch(true, "qel_transport_config", tc.SerializeAsString()), 0);
  ASSERT_EQ(send_built().header.response().status(), 200);
  // Supplies the program version "1.2" and a callback that returns the program's config version
  // "app-5".
  qel_config_keep_context(nullptr, "1.2", nullptr, [] { return "app-5"; });
  qel_control_proto::checkin_message all = checkin();
  EXPECT_EQ(all.qel_config_version(), "cfg-7");
  EXPECT_EQ(all.app_config_version(), "app-5");
  EXPECT_EQ(all.transport_config_version(), "t-3");
  EXPECT_EQ(all.app_version(), "1.2");
  // Clears the kept context, so later tests do not see this callback.
  qel_config_keep_context(nullptr, nullptr, nullptr, nullptr);
}

// In both states a forced metadata refresh runs during the check-in. Afterward another thread must
// be able to take the process lock within the scaled timeout.
TEST_F(Dispatch, CheckInsReleaseTheProcessLock) {
  ASSERT_TRUE(wnq_system_init());
  use_metadata_source(collect_metadata);
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "unregistered");
    if (registered) {
      ASSERT_TRUE(qel_config_set_host_ids("h-1", nullptr));
    }
    // Forcing the refresh makes every iteration collect metadata, the path that takes the lock.
    qel_host_force_metadata_refresh();
    ASSERT_TRUE(qel_dispatch_checkin(qx_test::fake_conn()));
    EXPECT_NE(section(last_post(), "host_metadata"), nullptr);
    uint32_t took = PLAT_WAIT_FAILED;
    std::thread other([&] {
      took = plat_wait(wnq_system_process_lock(), (uint32_t)qx_test::load_scaled_ms(2000));
      // Releases only on success, so a timed-out wait does not release a mutex this thread does
      // not own.
      if (took == PLAT_WAIT_OBJECT_0) plat_mutex_release(wnq_system_process_lock());
    });
    other.join();
    EXPECT_EQ(took, PLAT_WAIT_OBJECT_0) << "the check-in kept the process lock";
  }
}

// Dumps are sent in 4096-byte chunk sections. For example, 10000 bytes become 4096 + 4096 + 1808.
// An empty file still posts, with no chunks, and exactly 4096 bytes gives one chunk.
TEST_F(Dispatch, CoredumpTravelsInChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {{10000, {4096, 4096, 1808}}, {0, {}}, {4096, {4096}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = root->file("dump.dmp");
    std::string bytes(c.size, '\0');
    // Each byte takes the value i*7, so chunks joined out of order would not match the file.
    for (size_t i = 0; i < c.size; i++) bytes[i] = (char) (i * 7);
    qx_test::write_file(path, bytes);
    ASSERT_TRUE(qel_send_coredump(qx_test::fake_conn(), path.c_str()));
    WirePacket pkt = last_post();
    EXPECT_EQ(pkt.header.message().name(), "qel_coredump");
    qel_control_proto::checkin_message in;
    EXPECT_TRUE(in.ParseFromString(pkt.payload));
    std::string joined;
    std::vector<size_t> sizes;
    for (const auto& sec : pkt.sections)
      if (sec.name == "qel_coredump_chunk") sizes.push_back(sec.data.size()), joined += sec.data;
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, bytes);
  }
  // The failures that follow must post nothing. A missing file fails to open, and the directory
  // opens but cannot be read.
  size_t posts = fake->posts.size();
  EXPECT_FALSE(qel_send_coredump(qx_test::fake_conn(), root->file("missing.dmp").c_str()));
  // A file that opens but cannot be read is not sent as an empty dump.
  EXPECT_FALSE(qel_send_coredump(qx_test::fake_conn(), root->file("base").c_str()));
  EXPECT_EQ(fake->posts.size(), posts);
  // A failed upload leaves nothing queued for the next send.
  EXPECT_FALSE(send_packet_with_sections(qx_test::fake_conn(), 0)) << "nothing left to send";
}

}  // namespace

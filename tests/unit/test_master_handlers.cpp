// The supervisor's requests and messages, each fed as a received packet
// and answered into the send buffer, which the test decodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "master/handlers.h"
#include "master/instances.h"
#include "tests/unit/support/peer.h"
#include "component_proto.piqi.pb.h"
#include "master_proto.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"
#include "tests/unit/test_master_fixture.h"

namespace {

class MasterHandlers : public MasterTest {
 public:
  // Dispatches a request to the supervisor's handler; the answer decoded.
  qx_test::WirePacket request(const char* name, const std::string& payload = "") {
    qel_proto::header h;
    h.mutable_request()->set_name(name);
    h.mutable_request()->set_size((uint32_t)payload.size());
    fake->answer = qx_test::frame_packet(h, payload);
    fake->answer_pos = 0;
    const uint8_t* p = receive_packet(qx_test::fake_conn());
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(master_request_handler(name, p, (uint32_t)payload.size()), 0);
    EXPECT_TRUE(send_packet_with_sections(qx_test::fake_conn(), 0));
    qx_test::WirePacket pkt;
    std::string why;
    EXPECT_TRUE(qx_test::decode_packet(fake->posts.back().body, false, &pkt, &why)) << why;
    return pkt;
  }
  static std::string named(const char* name) {
    master_proto::restart_client_input in;
    in.set_name(name);
    return in.SerializeAsString();
  }
  static std::string reason(const qx_test::WirePacket& p) {
    master_proto::error_details e;
    EXPECT_TRUE(e.ParseFromString(p.payload));
    return e.reason();
  }
};

TEST_F(MasterHandlers, NamesParsingAndFixedReasons) {
  auto p = request("Master_config");
  EXPECT_EQ(p.header.response().status(), 1000u);
  EXPECT_EQ(p.header.response().protocol_error_details(), "unknown unix master request name");
  EXPECT_EQ((int)p.header.response().protocol_error_code(), 404);
  p = request("restart");  // no name
  EXPECT_EQ((int)p.header.response().protocol_error_code(), 400);
  EXPECT_EQ(p.header.response().protocol_error_details(), "failed to parse request parameters");
  EXPECT_NE(log().find("[PROTO] failed to parse request restart"), std::string::npos);
  struct Case {
    const char* name;
    std::string payload;
    uint32_t status;
    const char* reason;
  } cases[] = {
      {"restart", named("vadi0"), 500, "Unable to restart instance"},
      {"restart_clients_of_type", named("vadi"), 200, nullptr},
      {"restart_all", "", 200, nullptr},
      {"start_updater", "", 500, "Unable to start updater"},
      {"master_config", "", 200, nullptr},
  };
  for (const Case& c : cases) {
    p = request(c.name, c.payload);
    EXPECT_EQ(p.header.response().status(), c.status) << c.name;
    if (c.reason) {
      EXPECT_EQ(reason(p), c.reason) << c.name;
    }
  }
  // The empty configuration was applied and stored.
  EXPECT_EQ(master_commands_stored_config_version(), nullptr);
  master_proto::config_input c;
  c.set_config_version("v7");
  EXPECT_EQ(request("master_config", c.SerializeAsString()).header.response().status(), 200u);
  master_commands_unload_config();
  s.host_uuid = qel_xstrdup("host-1");
  EXPECT_STREQ(master_commands_stored_config_version(), "v7");
}

TEST_F(MasterHandlers, RestartRequestsRestartTheInstances) {
  // Two programs that share a prefix, each started once; each restart
  // starts the program again, and one whose file is gone fails.
  for (const char* prog : {"vadi", "vadi-remote"}) {
    ASSERT_EQ(symlink(qx_test::helper_path("master_client").c_str(), base(std::string("qx-") + prog + ".exe").c_str()), 0);
    put(std::string(prog) + ".mode", "exit 0");
    master_instance rec = {};
    strcpy(rec.program_name, prog);
    ASSERT_TRUE(create_process(&rec, 0)) << last_health();
    master_instances().push_back(rec);
  }
  auto starts = [&](const char* prog) { return qx_test::read_lines(base(std::string(prog) + ".log")).size(); };
  // A child stopped before it logged its start would not count.
  // 30 s: a start of the sanitizer-built helper takes well under one when idle.
  qx_test::wait_until([&] { return starts("vadi") >= 1 && starts("vadi-remote") >= 1; }, 30000);
  struct Case {
    const char* name;
    const char* program;
    uint32_t status;
    const char* reason;
    size_t vadi, remote;  // starts afterwards
  } cases[] = {
      {"restart_clients_of_type", "vadi-remote", 200, nullptr, 1, 2},
      {"restart_clients_of_type", "vadi", 200, nullptr, 2, 3},
      {"restart_all", nullptr, 200, nullptr, 3, 4},
      {"restart_clients_of_type", "vadi", 500, "Unable to restart specified client", 3, 5},
      {"restart_all", nullptr, 500, "Unable to restart all instances", 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.program ? c.program : ""));
    if (c.status == 500) std::filesystem::remove(base("qx-vadi.exe"));
    auto p = request(c.name, c.program ? named(c.program) : "");
    EXPECT_EQ(p.header.response().status(), c.status);
    if (c.reason) {
      EXPECT_EQ(reason(p), c.reason);
    }
    qx_test::wait_until([&] { return starts("vadi") >= c.vadi && starts("vadi-remote") >= c.remote; }, 30000);
    EXPECT_EQ(starts("vadi"), c.vadi);
    EXPECT_EQ(starts("vadi-remote"), c.remote);
  }
}

TEST_F(MasterHandlers, FailedConfigNamesTheProgramsAndIsNotStored) {
  master_proto::config_input c;
  c.set_config_version("v1");
  master_proto::client_config* cc = c.add_client();
  cc->set_name("missing");
  cc->set_instance_count(1);
  auto p = request("master_config", c.SerializeAsString());
  EXPECT_EQ(p.header.response().status(), 500u);
  master_proto::config_error_details d;
  ASSERT_TRUE(d.ParseFromString(p.payload));
  EXPECT_EQ(d.reason(),
            "Unable to apply config, the following components are not installed or have a problem: missing");
  EXPECT_EQ(d.missing_components_size(), 1);
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "<none>");
  // The reason also rode with the answer as a health error item.
  std::string health;
  for (const auto& sec : p.sections)
    if (sec.name == "qel_health_update") health = sec.data;
  EXPECT_NE(health.find("QMS00002 " + d.reason()), std::string::npos);
}

TEST_F(MasterHandlers, UnreasonableInstanceCountsAreRefusedBeforeAnyStart) {
  // More instances than a host can run: refused as a bad configuration,
  // before any start is tried. At the bound the starts are tried (and
  // fail here, since no program is installed).
  struct Case {
    std::vector<std::pair<const char*, uint32_t>> clients;
    bool refused;
  } cases[] = {
      {{{"vadi", 257}}, true},
      {{{"vadi", 200}, {"zeta", 57}}, true},
      {{{"vadi", 2147483648u}}, true},
      {{{"vadi", 4294967295u}, {"zeta", 1}}, true},
      {{{"vadi", 200}, {"zeta", 56}}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    master_proto::config_input in;
    for (auto& [name, count] : c.clients) {
      master_proto::client_config* cc = in.add_client();
      cc->set_name(name);
      cc->set_instance_count(count);
    }
    SCOPED_TRACE(in.ShortDebugString());
    auto p = request("master_config", in.SerializeAsString());
    EXPECT_EQ(p.header.response().status(), 500u);
    bool refusal = log().find("QMS00600") != std::string::npos;
    ASSERT_EQ(refusal, c.refused) << log();
    EXPECT_EQ(log_count("is unavailable") == 0, c.refused);
    if (c.refused) {
      master_proto::config_error_details d;
      ASSERT_TRUE(d.ParseFromString(p.payload));
      EXPECT_EQ(d.reason(), "Unable to apply config");
      std::string health;
      for (const auto& sec : p.sections)
        if (sec.name == "qel_health_update") health = sec.data;
      EXPECT_NE(health.find("QMS00600 Refusing master config: "), std::string::npos);
    }
    EXPECT_TRUE(master_instances().empty());
  }
}

TEST_F(MasterHandlers, RefusedNamesReportUnderIdentifiersOfTheirOwn) {
  // Names that are no plain file names are refused under identifiers that
  // no other text uses.
  master_proto::config_input bad_program;
  master_proto::client_config* cc = bad_program.add_client();
  cc->set_name("../x");
  cc->set_instance_count(1);
  master_proto::config_input bad_component;
  cc = bad_component.add_client();
  cc->set_name("vadi");
  cc->set_instance_count(1);
  cc->mutable_info()->set_name("../c");
  cc->mutable_info()->set_type(component_proto::executable);
  cc->mutable_info()->set_version("1");
  cc->mutable_info()->mutable_file()->set_name("c.exe");
  cc->mutable_info()->mutable_file()->set_sha1(std::string(40, '0'));
  master_proto::rollback_input bad_rollback;
  bad_rollback.set_name("../evil");
  struct Case {
    const char* request;
    std::string payload;
    const char* item;
  } cases[] = {
      {"master_config", bad_program.SerializeAsString(), "QMS00602 Refusing program name '../x'"},
      {"master_config", bad_component.SerializeAsString(), "QMS00604 Refusing component name '../c'"},
      {"rollback", bad_rollback.SerializeAsString(), "QMS00603 Refusing program name '../evil'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto p = request(c.request, c.payload);
    EXPECT_EQ(p.header.response().status(), 500u);
    std::string health;
    for (const auto& sec : p.sections)
      if (sec.name == "qel_health_update") health += sec.data;
    EXPECT_NE(health.find(c.item), std::string::npos);
  }
  // The instance manager's own guard, for a record that bypassed the check.
  master_instance rec = {};
  strcpy(rec.program_name, "a/b");
  EXPECT_FALSE(start_instance(&rec, MASTER_START_NORMAL));
  EXPECT_EQ(log_count("QMS00601E [start_instance] Refusing program name 'a/b'"), 1u) << log();
}

TEST_F(MasterHandlers, RollbackAnswersWithTheNewestHealthText) {
  master_proto::rollback_input in;
  in.set_name("vadi");
  auto p = request("rollback", in.SerializeAsString());
  EXPECT_EQ(p.header.response().status(), 500u);
  EXPECT_EQ(reason(p), "QMS00127 No previous version of " + base("qx-vadi.exe") + " exists");
}

TEST_F(MasterHandlers, ExecuteAlwaysAnswers200) {
  master_proto::execute_input in;
  in.set_command_line(base("no-such-command"));
  auto p = request("execute", in.SerializeAsString());
  EXPECT_EQ(p.header.response().status(), 200u);
  master_proto::execute_output out;
  ASSERT_TRUE(out.ParseFromString(p.payload));
  EXPECT_EQ(out.exit_code(), -1);
  EXPECT_NE(log().find("executed (failure, status = 0xffffffff)"), std::string::npos);
  in.set_command_line("/bin/sh -c 'echo err >\\&2; cat; exit 4'");  // "\\&" keeps the ampersand
  in.set_standard_input("typed");
  in.set_current_directory(root->path());
  ASSERT_TRUE(out.ParseFromString(request("execute", in.SerializeAsString()).payload));
  EXPECT_EQ(out.exit_code(), 4);
  EXPECT_EQ(out.standard_output(), "typed");
  EXPECT_EQ(out.standard_error(), "err\n");
}

TEST_F(MasterHandlers, MasterUpdateStopsAndExits55WithoutAnswer) {
  size_t posts = fake->posts.size();
  qel_proto::header h;
  h.mutable_request()->set_name("master_update");
  h.mutable_request()->set_size(0);
  fake->answer = qx_test::frame_packet(h, "");
  const uint8_t* p = receive_packet(qx_test::fake_conn());
  try {
    master_request_handler("master_update", p, 0);
    FAIL() << "no exit";
  } catch (const MasterExited& e) {
    EXPECT_EQ(e.code, 55);
  }
  EXPECT_EQ(fake->posts.size(), posts);
}

TEST_F(MasterHandlers, Messages) {
  EXPECT_EQ(message_handler("nonsense", nullptr, 0), 0);
  EXPECT_NE(log().find("unknown master message name: nonsense"), std::string::npos);
  EXPECT_EQ(message_handler("reprovision", (const uint8_t*)"\xff", 1), 0);
  EXPECT_NE(log().find("[PROTO] failed to parse message reprovision"), std::string::npos);
  // De-provisioning removes the credentials and master.conf and shuts down.
  qx_test::write_file(s.host_key_path, "k");
  qx_test::write_file(s.host_cert_path, "c");
  store(MASTER_CONFIG_ENTRY, "x");
  ASSERT_TRUE(qel_config_write_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, "id", 3));
  EXPECT_EQ(message_handler("deprovision", nullptr, 0), 3);
  EXPECT_FALSE(std::filesystem::exists(s.host_key_path));
  EXPECT_FALSE(std::filesystem::exists(s.host_cert_path));
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "<none>");
  const uint8_t* data;
  uint32_t size;
  EXPECT_NE(qel_config_read_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, &data, &size), 0);
}

}  // namespace

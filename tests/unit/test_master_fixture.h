// A supervisor on a machine of its own: the settings of SettingsTest, the
// packet layer over a fake session (answers can be decoded), the master's
// tables emptied, and the process exit turned into an exception.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libqel/health.h"
#include "libqel/proto.h"
#include "master/commands.h"
#include "master/instances.h"
#include "master/startup.h"
#include "tests/unit/support/packet_wire.h"
#include "tests/unit/test_config_fixture.h"

struct MasterExited {
  int code;
};

class MasterTest : public SettingsTest {
 public:
  qx_test::FakeSession* fake = nullptr;

  void SetUp() override {
    SettingsTest::SetUp();
    qel_proto_init_state("master");
    fake = &qx_test::install_fake_session();
    qel_health_reset();
    master_instances().clear();
    master_commands_unload_config();
    master_set_exit([](int code) { throw MasterExited{code}; });
    master_instances_set_stop_wait_ms(2000);
  }
  void TearDown() override {
    master_commands_stop_all_instances();
    master_instances().clear();
    master_set_exit(nullptr);
    qel_proto_fini();
    SettingsTest::TearDown();
  }

  std::string base(const std::string& name = "") const { return root->file("base/" + name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(base(name)); }
  void put(const std::string& name, const std::string& data) { qx_test::write_file(base(name), data); }
  std::string got(const std::string& name) const { return qx_test::read_file(base(name)); }
  // The texts of the health record's items, newest last.
  std::string last_health() const { return qel_health_last_item_text(); }
};

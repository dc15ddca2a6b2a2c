// The primary-supervisor check, the identity reset, and the stored master
// configuration: restore at service start, its version and print-config.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libqel/identity.h"
#include "master/reprovision.h"
#include "master_proto.piqi.pb.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/test_master_fixture.h"

namespace {

class MasterIdentity : public MasterTest {
 public:
  void role(const char* id) { s.role_instance_uuid = qel_xstrdup(id); }
  void family_key(int slot, const char* family, const char* role_id) {
    std::string key = std::string("SOFTWARE\\Vantrel\\") + family + "-agent";
    s.base_reg_paths[slot] = qel_xstrdup(key.c_str());
    if (role_id) {
      ASSERT_TRUE(qel_config_write_key_value(key.c_str(), "role_instance_uuid", PLAT_REG_SZ, role_id,
                                             (uint32_t)strlen(role_id) + 1));
    }
  }
  std::string module() { return base("qx-master.exe"); }
};

TEST_F(MasterIdentity, PrimaryAmongFamilies) {
  struct Case {
    const char* what;
    uint32_t mode;
    const char* installed;  // family exe beside the module
    const char* key_family;
    const char* key_role;
    bool primary;
  } cases[] = {
      {"remote mode", QEL_MODE_REMOTE, "pryse", "kelmo", "other", true},
      {"universal install", QEL_MODE_AGENT, nullptr, "kelmo", "other", true},
      {"higher family active", QEL_MODE_AGENT, "pryse", "kelmo", "other", false},
      {"higher family, same role", QEL_MODE_AGENT, "pryse", "kelmo", "me", true},
      {"lower family active", QEL_MODE_AGENT, "pryse", "ondra", "other", true},
      {"no family key", QEL_MODE_AGENT, "pryse", "vantrel", "other", true},
  };
  for (const Case& c : cases) {
    SetUp();
    s.mode = c.mode;
    role("me");
    if (c.installed) put(std::string("qx-") + c.installed + "-agent.exe", "x");
    family_key(0, "pryse", "me");
    family_key(1, c.key_family, c.key_role);
    EXPECT_EQ(master_commands_is_primary(module().c_str()), c.primary) << c.what;
  }
  SetUp();
  EXPECT_EQ(master_commands_family_index("SOFTWARE\\Vantrel\\kelmo-agent"), 1u);
  EXPECT_EQ(master_commands_family_index("SOFTWARE\\Vantrel\\Kelmo-agent"), 5u);
  EXPECT_EQ(master_commands_family_index("x"), 5u);
}

TEST_F(MasterIdentity, ChangedConnectionIdentityResetsTheMaster) {
  s.host_uuid = qel_xstrdup("host-1");
  role("role-1");
  qx_test::write_file(s.host_cert_path, "certificate one");
  ASSERT_TRUE(compute_id_hash(s.reg_id_hash));
  store(MASTER_CONFIG_ENTRY, "x");
  // A running client, which ends on its shutdown event "vadi".
  ASSERT_EQ(symlink(qx_test::helper_path("master_client").c_str(), base("qx-vadi.exe").c_str()), 0);
  master_instance rec = {};
  strcpy(rec.program_name, "vadi");
  ASSERT_TRUE(create_process(&rec, 0)) << last_health();
  master_instances().push_back(rec);
  pid_t pid = (pid_t)rec.process.pid;
  master_commands_check_reset_id();  // unchanged: nothing happens
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "x");
  EXPECT_STREQ(s.host_uuid, "host-1");
  ASSERT_EQ(master_instances().size(), 1u);
  EXPECT_EQ(kill(pid, 0), 0);
  qx_test::write_file(s.host_cert_path, "certificate two");
  master_commands_check_reset_id();
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "<none>");
  EXPECT_EQ(s.host_uuid, nullptr);
  EXPECT_TRUE(master_instances().empty());
  // Ended: gone, or a zombie that its keeper has not reaped yet.
  EXPECT_TRUE(qx_test::pid_ends_within(pid, 0)) << "the client was not stopped";
  EXPECT_EQ(log_count("Host connection identity has changed; resetting the master"), 1u);
}

master_proto::config_input one_client(const char* name, const char* version) {
  master_proto::config_input c;
  c.set_config_version(version);
  master_proto::client_config* cc = c.add_client();
  cc->set_name(name);
  cc->set_instance_count(1);
  return c;
}

TEST_F(MasterIdentity, StoredConfigRestoredAtStartAndDroppedWhenInvalid) {
  s.host_uuid = qel_xstrdup("host-1");
  ASSERT_EQ(symlink(qx_test::helper_path("master_client").c_str(), base("qx-vadi.exe").c_str()), 0);
  put("vadi.mode", "exit 0");
  ASSERT_TRUE(qel_config_store_structured_entry(one_client("vadi", "v3"), MASTER_CONFIG_ENTRY));
  master_commands_load_stored_config();
  ASSERT_EQ(master_instances().size(), 1u);
  EXPECT_STREQ(master_instances()[0].instance_id, "vadi0");
  EXPECT_STREQ(master_commands_stored_config_version(), "v3");
  // A stored configuration that no longer applies is dropped.
  master_commands_disable();
  ASSERT_TRUE(qel_config_store_structured_entry(one_client("gone", "v4"), MASTER_CONFIG_ENTRY));
  master_commands_load_stored_config();
  EXPECT_EQ(log_count("Stored MASTER config is no longer valid"), 1u);
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "<none>");
  EXPECT_EQ(master_commands_stored_config_version(), nullptr);
}

TEST_F(MasterIdentity, UnregisteredAgentDropsStoredConfig) {
  ASSERT_TRUE(qel_config_store_structured_entry(one_client("vadi", "v3"), MASTER_CONFIG_ENTRY));
  EXPECT_EQ(master_commands_stored_config_version(), nullptr);
  EXPECT_EQ(stored(MASTER_CONFIG_ENTRY), "<none>");
}

TEST_F(MasterIdentity, ConfigThatCannotBeStoredStaysInForce) {
  s.host_uuid = qel_xstrdup("host-1");
  ASSERT_TRUE(qel_config_store_structured_entry(one_client("vadi", "old"), MASTER_CONFIG_ENTRY));
  char* key = s.base_reg_paths[0];
  s.base_reg_paths[0] = nullptr;  // nowhere to store
  master_commands_store_config(one_client("vadi", "new"));
  EXPECT_NE(last_health().find("Unable to store config master.conf"), std::string::npos);
  s.base_reg_paths[0] = key;
  EXPECT_STREQ(master_commands_stored_config_version(), "new");
}

TEST_F(MasterIdentity, PrintConfig) {
  s.host_uuid = qel_xstrdup("host-1");
  testing::internal::CaptureStdout();
  master_commands_print_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(qel_config_store_structured_entry(one_client("vadi", "v9"), MASTER_CONFIG_ENTRY));
  testing::internal::CaptureStdout();
  master_commands_print_config();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\n*** master.conf config ***\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("config_version: \"v9\""), std::string::npos) << out;
}

}  // namespace

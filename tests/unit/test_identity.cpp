// Host identity: the API key, registration store and reset round trips, the
// connection identity hash, and the provisioned and registered tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"
#include "tests/unit/support/full_table.h"
#include "tests/unit/support/key_pair.h"
#include "tests/unit/support/openssl_alloc.h"
#include "tests/unit/test_config_fixture.h"

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

const char* k_empty_sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const char* k_abc_sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

int g_resets, g_transport_removals, g_refreshes;

class IdentityTest : public SettingsTest {
 public:
  void SetUp() override {
    SettingsTest::SetUp();
    g_resets = g_transport_removals = g_refreshes = 0;
    qel_config_hooks hooks{};
    hooks.reset_controller_socket = [] { g_resets++; };
    hooks.remove_transport_config = [] { g_transport_removals++; };
    hooks.force_metadata_refresh = [] { g_refreshes++; };
    qel_config_set_hooks(&hooks);
  }
  // A certificate with its own key, as provisioning leaves them; returns the
  // certificate file's hash.
  std::string provision() {
    qx_test::pem_pair pair = qx_test::make_pem_pair();
    qx_test::write_file(s.host_cert_path, pair.cert);
    qx_test::write_file(s.host_key_path, pair.key);
    return qx_test::sha1_hex(pair.cert);
  }
  void store_shared(const char* name, const char* value) {
    ASSERT_TRUE(qel_config_write_key_value(s.shared_reg_path, name, PLAT_REG_SZ, value,
                                           (uint32_t) strlen(value) + 1));
  }
  bool shared_present(const char* name) {
    const uint8_t* data;
    uint32_t size;
    return qel_config_read_key_value(s.shared_reg_path, name, PLAT_REG_SZ, &data, &size) == 0;
  }
  std::string stored_hash() {
    const uint8_t* data = nullptr;
    int32_t n = qel_config_load_binary_entry("reg_id_hash", &data);
    return n < 0 ? "<none>" : hex(data, (size_t) n);
  }
  // A restart: the record forgets what it held; the registry and files stay.
  void restart() {
    s.host_uuid = s.role_instance_uuid = nullptr;
    s.api_key = nullptr;
    qel_config_empty_id_hash(s.reg_id_hash);
    load_host_ids();
  }
};

}  // namespace

TEST_F(IdentityTest, ApiKeyIsLoadedClearedAndNeverLogged) {
  store_shared("agent_api_key", "K-SECRET-1");
  store_shared("remote_api_key", "K-REMOTE");
  qel_config_load_api_key();
  ASSERT_NE(s.api_key, nullptr);
  EXPECT_STREQ(s.api_key, "K-SECRET-1");
  EXPECT_EQ(log_count("QEL00089T [qel_config_set_api_key] Setting API key"), 1u);
  qel_config_clear_api_key();
  EXPECT_EQ(s.api_key, nullptr);
  EXPECT_FALSE(shared_present("agent_api_key"));
  EXPECT_TRUE(shared_present("remote_api_key"));  // another mode's key stays
  EXPECT_EQ(log_count("Clearing API key"), 1u);
  s.mode = QEL_MODE_REMOTE;
  qel_config_load_api_key();
  EXPECT_STREQ(s.api_key, "K-REMOTE");
  qel_config_set_api_key("");  // an empty key clears
  EXPECT_EQ(s.api_key, nullptr);
  EXPECT_EQ(log_count("K-SECRET"), 0u);
  EXPECT_EQ(log_count("K-REMOTE"), 0u);
}

TEST_F(IdentityTest, CommandLineKeyIsNeitherReplacedNorCleared) {
  s.api_key = qel_xstrdup("CMD-KEY");
  s.api_key_local = 1;
  store_shared("agent_api_key", "STORED-KEY");
  qel_config_load_api_key();
  EXPECT_STREQ(s.api_key, "CMD-KEY");
  qel_config_clear_api_key();
  EXPECT_STREQ(s.api_key, "CMD-KEY");
  EXPECT_FALSE(shared_present("agent_api_key"));  // the stored one is still deleted
  EXPECT_EQ(log_count("QEL00126T [qel_config_set_api_key] API key is overridden from the command line"), 2u);
  EXPECT_EQ(log_count("STORED-KEY"), 0u);
}

TEST_F(IdentityTest, IdentityHashCases) {
  struct Case { uint8_t https; uint32_t mode; const char* cert; bool want_ok; const char* want; const char* log; };
  const Case cases[] = {
      {1, QEL_MODE_AGENT, "abc", true, k_abc_sha1, nullptr},
      {1, QEL_MODE_REMOTE, "abc", true, k_abc_sha1, nullptr},
      {1, QEL_MODE_AGENT, nullptr, false, k_empty_sha1, "QEL00122T [compute_id_hash] Could not open \""},
      {1, QEL_MODE_AGENT, "<dir>", false, k_empty_sha1, "QEL00122E [compute_id_hash] Could not open \""},
      {0, QEL_MODE_AGENT, "abc", true, k_empty_sha1, nullptr},
      {1, QEL_MODE_LOCAL, "abc", true, k_empty_sha1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.https) + "/" + std::to_string(c.mode) + "/" + (c.cert ? c.cert : "none"));
    SetUp();
    s.use_https = c.https;
    s.mode = c.mode;
    if (c.cert && std::string(c.cert) == "<dir>")
      std::filesystem::create_directories(s.host_cert_path);
    else if (c.cert)
      qx_test::write_file(s.host_cert_path, c.cert);
    uint8_t out[QEL_ID_HASH_SIZE];
    EXPECT_EQ(compute_id_hash(out), c.want_ok);
    EXPECT_EQ(hex(out, sizeof out), c.want);
    if (c.log) {
      EXPECT_EQ(log_count(c.log), 1u) << log();
    }
  }
}

// Unprovisioned -> provisioned -> registered -> restart -> certificate
// replaced -> unregistered.
TEST_F(IdentityTest, RegistrationLifecycle) {
  store("host_uuid", "STALE");
  EXPECT_FALSE(qel_config_is_provisioned());
  load_host_ids();  // no certificate: no registration is kept
  EXPECT_EQ(stored("host_uuid"), "<none>");
  EXPECT_EQ(g_resets, 1);

  std::string cert_hash = provision();
  EXPECT_TRUE(qel_config_is_provisioned());
  EXPECT_FALSE(qel_config_is_registered());
  EXPECT_FALSE(qel_config_connect_id_changed());  // nothing registered, nothing changed

  ASSERT_TRUE(qel_config_set_host_ids("HOST-1", "ROLE-1"));
  EXPECT_TRUE(qel_config_is_registered());
  EXPECT_EQ(stored("host_uuid"), "HOST-1");
  EXPECT_EQ(stored("role_instance_uuid"), "ROLE-1");
  EXPECT_EQ(stored_hash(), cert_hash);
  EXPECT_EQ(hex(s.reg_id_hash, 20), cert_hash);
  EXPECT_FALSE(qel_config_connect_id_changed());

  restart();
  EXPECT_STREQ(s.host_uuid, "HOST-1");
  EXPECT_STREQ(s.role_instance_uuid, "ROLE-1");
  EXPECT_EQ(log_count("QEL00116"), 0u);

  provision();  // a new certificate and key
  EXPECT_TRUE(qel_config_connect_id_changed());
  EXPECT_EQ(hex(s.reg_id_hash, 20), cert_hash);  // the held hash is not touched
  int resets = g_resets;
  restart();
  EXPECT_EQ(log_count("QEL00116I [load_host_ids] Connection id does not match registration id, unregistering host"), 1u);
  EXPECT_EQ(s.host_uuid, nullptr);
  EXPECT_EQ(s.role_instance_uuid, nullptr);
  EXPECT_EQ(stored("host_uuid"), "<none>");
  EXPECT_EQ(stored("role_instance_uuid"), "<none>");
  EXPECT_EQ(stored_hash(), "<none>");
  EXPECT_EQ(hex(s.reg_id_hash, 20), k_empty_sha1);
  EXPECT_EQ(g_resets, resets + 1);
  EXPECT_GE(g_transport_removals, 2);
  EXPECT_GE(g_refreshes, 2);
  EXPECT_EQ(log_count("QEL00083I [qel_config_unregister] clean up registration artefacts"), 2u);
}

// A certificate that could not be read for want of a descriptor tells
// nothing of the identity: the registration stands, and the next look,
// with descriptors back, finds it unchanged.
TEST_F(IdentityTest, CertificateUnreadForLackOfDescriptorsChangesNoIdentity) {
  provision();
  ASSERT_TRUE(qel_config_set_host_ids("HOST-1", "ROLE-1"));
  bool changed;
  {
    qx_test::FullTable table;
    ASSERT_TRUE(table.full());
    changed = qel_config_connect_id_changed();
  }
  EXPECT_FALSE(changed) << "a moment without descriptors was taken for a new identity";
  EXPECT_EQ(log_count("QEL00122E [compute_id_hash] Could not open \""), 1u) << log();
  EXPECT_FALSE(qel_config_connect_id_changed());
  EXPECT_STREQ(s.host_uuid, "HOST-1");
  EXPECT_EQ(stored("host_uuid"), "HOST-1");
}

// A digest that failed for lack of memory tells nothing of the identity:
// neither the check of a running supervisor nor a start resets or drops the
// registration, and with memory back the identity is found unchanged.
TEST_F(IdentityTest, DigestLackingMemoryChangesNoIdentity) {
  ASSERT_TRUE(qx_test::openssl_alloc_hooked());
  provision();
  ASSERT_TRUE(qel_config_set_host_ids("HOST-1", "ROLE-1"));
  int resets = g_resets;
  bool changed, hashed;
  long failed;
  {
    qx_test::OpensslAllocFailure lack(0);
    uint8_t out[QEL_ID_HASH_SIZE];
    changed = qel_config_connect_id_changed();
    hashed = compute_id_hash(out);
    restart();
    failed = lack.failed();
  }
  EXPECT_GT(failed, 0);
  EXPECT_FALSE(changed) << "a digest that lacked memory was taken for a new identity";
  EXPECT_FALSE(hashed);
  EXPECT_EQ(g_resets, resets) << log();
  EXPECT_EQ(log_count("QEL00116"), 0u);
  EXPECT_STREQ(s.host_uuid, "HOST-1");
  EXPECT_EQ(stored("host_uuid"), "HOST-1");
  EXPECT_FALSE(qel_config_connect_id_changed());
}

TEST_F(IdentityTest, ShortStoredHashUnregisters) {
  provision();
  store("host_uuid", "HOST-1");
  uint8_t ten[10] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e};
  ASSERT_TRUE(qel_config_store_binary_entry("reg_id_hash", ten, 10));
  restart();
  EXPECT_EQ(log_count("Connection id does not match registration id"), 1u);
  EXPECT_EQ(s.host_uuid, nullptr);
  EXPECT_EQ(stored("host_uuid"), "<none>");
}

TEST_F(IdentityTest, UnregisteredHostWithoutHashIsQuiet) {
  provision();
  restart();  // provisioned, never registered: the hashes differ, nothing to report
  EXPECT_EQ(log_count("QEL00116"), 0u);
  EXPECT_EQ(log_count("clean up registration artefacts"), 1u);
  EXPECT_FALSE(qel_config_connect_id_changed());
}

TEST_F(IdentityTest, EmptyRoleIsDeletedAndRegistrationSucceeds) {
  provision();
  store("role_instance_uuid", "OLD-ROLE");
  ASSERT_TRUE(qel_config_set_host_ids("HOST-1", ""));
  EXPECT_EQ(s.role_instance_uuid, nullptr);
  EXPECT_EQ(stored("role_instance_uuid"), "<none>");
  EXPECT_EQ(stored("host_uuid"), "HOST-1");
  EXPECT_STREQ(qel_config_inst_type_name(), "host");
}

TEST_F(IdentityTest, FailedStoreUndoesTheRegistration) {
  provision();
  char* key = s.base_reg_paths[0];
  s.base_reg_paths[0] = nullptr;  // nowhere to write
  EXPECT_FALSE(qel_config_set_host_ids("HOST-1", "ROLE-1"));
  s.base_reg_paths[0] = key;
  EXPECT_EQ(s.host_uuid, nullptr);
  EXPECT_FALSE(qel_config_is_registered());
  EXPECT_EQ(g_resets, 1);
  // An unreadable certificate fails the registration too.
  std::filesystem::remove(s.host_cert_path);
  EXPECT_FALSE(qel_config_set_host_ids("HOST-1", "ROLE-1"));
  EXPECT_EQ(stored("host_uuid"), "<none>");
}

TEST_F(IdentityTest, PlainHttpComparesNoHash) {
  s.use_https = 0;
  store("host_uuid", "HOST-1");
  uint8_t junk[20] = {1, 2, 3};
  ASSERT_TRUE(qel_config_store_binary_entry("reg_id_hash", junk, 20));
  EXPECT_TRUE(qel_config_is_provisioned());
  restart();
  EXPECT_STREQ(s.host_uuid, "HOST-1");
  EXPECT_FALSE(qel_config_connect_id_changed());
}

TEST_F(IdentityTest, ProvisionedAndRegisteredTables) {
  struct Case { uint8_t https; uint32_t mode; bool cert, key, want; };
  const Case cases[] = {
      {1, QEL_MODE_AGENT, true, true, true},    {1, QEL_MODE_AGENT, true, false, false},
      {1, QEL_MODE_AGENT, false, true, false},  {1, QEL_MODE_AGENT, false, false, false},
      {1, QEL_MODE_REMOTE, true, true, true},   {1, QEL_MODE_REMOTE, false, true, false},
      {0, QEL_MODE_AGENT, false, false, true},  {1, QEL_MODE_LOCAL, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.https) + "/" + std::to_string(c.mode) + "/" + std::to_string(c.cert) +
                 std::to_string(c.key));
    SetUp();
    s.use_https = c.https;
    s.mode = c.mode;
    if (c.cert) qx_test::write_file(s.host_cert_path, "abc");
    if (c.key) qx_test::write_file(s.host_key_path, "key");
    EXPECT_EQ(qel_config_is_provisioned(), c.want);
    EXPECT_EQ(qel_config_is_registered(), c.mode == QEL_MODE_LOCAL);
  }
}

// With the real locks: loading holds both and unregistering calls modules
// that take both again.
TEST_F(IdentityTest, NestedLockingDoesNotDeadlock) {
  ASSERT_TRUE(wnq_system_init());
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.remove_transport_config = [] {
    qel_lock_process_and_global();
    g_transport_removals++;
    qel_unlock_process_and_global();
  };
  qel_config_set_hooks(&hooks);
  provision();
  ASSERT_TRUE(qel_config_set_host_ids("HOST-1", nullptr));
  qx_test::write_file(s.host_cert_path, "replaced");
  restart();
  EXPECT_EQ(s.host_uuid, nullptr);
  EXPECT_EQ(g_transport_removals, 1);
}

// Stored values in the registry: single values, the key list and its search
// order, base and shared directories, and the legacy agent identifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "platform/plat_registry.h"
#include "tests/unit/support/test_root.h"

namespace {

// Each test gets a new fixture, so a fresh TempRoot and an agent-mode record whose shared key is
// the root key constant; base_reg_paths starts all null, so searches see no keys until a test
// fills the list through qel_config_init_paths or by hand.
struct StoreTest : ::testing::Test {
  qx_test::TempRoot root;
  qel_settings settings{};
  // qel_cfg is the global the library reads mode and key list from, so it must point at this
  // record before any entry call; TearDown clears it so nothing keeps a pointer into a destroyed
  // fixture.
  void SetUp() override {
    settings.mode = QEL_MODE_AGENT;
    settings.shared_reg_path = (char*)QEL_CONFIG_ROOT_KEY;
    qel_cfg = &settings;
  }
  void TearDown() override { qel_cfg = nullptr; }
  // Only the key's existence matters: KeyListOrderAndSearch creates empty keys so that
  // qel_config_init_paths can find them when it builds the search list.
  static void make_key(const std::string& key) {
    plat_hkey h;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, key.c_str(), PLAT_KEY_ALL_ACCESS, &h, nullptr), 0u);
    plat_reg_close_key(h);
  }
  // with_nul true stores the terminating NUL in the value ("abc" is 4 bytes), false stores only
  // the characters ("xyz" is 3 bytes); ReadValueTable uses both to show how string reads
  // terminate.
  static void put_string(const std::string& key, const char* name, const std::string& v,
                         bool with_nul = true) {
    ASSERT_TRUE(qel_config_write_key_value(key.c_str(), name, PLAT_REG_SZ, v.c_str(),
                                           (uint32_t)v.size() + (with_nul ? 1 : 0)));
  }
  // Collects the non-null entries of base_reg_paths in their order, which is the order entry reads
  // search.
  std::vector<std::string> reg_paths() const {
    std::vector<std::string> v;
    for (char* p : settings.base_reg_paths)
      if (p) v.push_back(p);
    return v;
  }
};

// Returns exactly size bytes, NULs included, so the tests can see the terminators the reader adds;
// on a nonzero rc it returns an empty string and callers check rc on its own.
std::string read_value(const char* key, const char* name, uint32_t type, int* rc) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  *rc = qel_config_read_key_value(key, name, type, &data, &size);
  return *rc == 0 ? std::string((const char*)data, size) : std::string();
}

}  // namespace

// Traced by the rows: an SZ read adds one NUL to the stored bytes, so "abc" stored with its NUL (4
// bytes) reads back as 5 and "xyz" without one reads back as 4; a BINARY read returns the stored
// bytes unchanged; 1000 bytes succeed, 5 MiB fails; key and value names match regardless of case.
TEST_F(StoreTest, ReadValueTable) {
  const char* key = "SOFTWARE\\Vantrel\\agent";
  put_string(key, "host_uuid", "abc");
  put_string(key, "no_nul", "xyz", false);
  put_string(key, "empty", "", false);
  std::string big(1000, 'b');
  ASSERT_TRUE(qel_config_write_key_value(key, "reg_id_hash", PLAT_REG_BINARY, big.data(), 1000));
  std::string huge(5 * 1024 * 1024, 'h');
  ASSERT_TRUE(qel_config_write_key_value(key, "huge", PLAT_REG_BINARY, huge.data(),
                                         (uint32_t)huge.size()));
  struct { const char* what; const char* key; const char* name; uint32_t type; int rc;
           std::string data; } cases[] = {
      {"string with NUL gets one more", key, "host_uuid", PLAT_REG_SZ, 0, std::string("abc\0\0", 5)},
      {"string without NUL is terminated", key, "no_nul", PLAT_REG_SZ, 0, std::string("xyz\0", 4)},
      {"empty string", key, "empty", PLAT_REG_SZ, 0, std::string("\0", 1)},
      {"binary read as stored", key, "host_uuid", PLAT_REG_BINARY, 0, std::string("abc\0", 4)},
      {"value beyond the first 260 bytes", key, "reg_id_hash", PLAT_REG_BINARY, 0, big},
      {"more than 4 MiB fails", key, "huge", PLAT_REG_BINARY, -1, ""},
      {"missing value", key, "nothing", PLAT_REG_SZ, -1, ""},
      {"missing key", "SOFTWARE\\Vantrel\\none", "host_uuid", PLAT_REG_SZ, -1, ""},
      {"names ignore case", "software\\VANTREL\\Agent", "HOST_UUID", PLAT_REG_BINARY, 0,
       std::string("abc\0", 4)},
  };
  // Each row's what is streamed into both expectations, so a failure names its row.
  for (auto& c : cases) {
    int rc;
    std::string got = read_value(c.key, c.name, c.type, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(got, c.data) << c.what;
  }
}

// The parents of deep do not exist beforehand, so a write must create the whole path; deleting a
// value already gone, or under an absent key, still returns true.
TEST_F(StoreTest, WriteCreatesKeysAndDeleteRules) {
  const char* deep = "SOFTWARE\\Vantrel\\new-agent\\sub";
  put_string(deep, "controller_port", "8443");
  int rc;
  EXPECT_EQ(read_value(deep, "controller_port", PLAT_REG_SZ, &rc), std::string("8443\0\0", 6));
  EXPECT_TRUE(qel_config_delete_key_value(deep, "controller_port"));
  EXPECT_EQ(read_value(deep, "controller_port", PLAT_REG_SZ, &rc), "");
  EXPECT_TRUE(qel_config_delete_key_value(deep, "controller_port")) << "value already gone";
  EXPECT_TRUE(qel_config_delete_key_value("SOFTWARE\\Vantrel\\absent", "x")) << "key absent";
}

TEST_F(StoreTest, UnreadableRegistryFailsWritesAndDeletes) {
  // A registry that cannot be opened at all is "cannot open", not "absent".
  std::filesystem::create_directories(root.file("registry.db"));
  // All three calls fail here, unlike WriteCreatesKeysAndDeleteRules, where a delete under an
  // absent key returns true.
  EXPECT_FALSE(qel_config_delete_key_value("SOFTWARE\\Vantrel\\agent", "host_uuid"));
  EXPECT_FALSE(qel_config_write_key_value("SOFTWARE\\Vantrel\\agent", "x", PLAT_REG_SZ, "1", 2));
  int rc;
  read_value("SOFTWARE\\Vantrel\\agent", "x", PLAT_REG_SZ, &rc);
  EXPECT_EQ(rc, -1);
}

// With product "kelmo" the expected list is agent, then kelmo-agent ahead of the other families,
// then tarvo-agent and fisk-agent; pryse-local exists but is not taken, and the shared key comes
// back as the root key.
TEST_F(StoreTest, KeyListOrderAndSearch) {
  // Present keys: agent, kelmo-agent, fisk-agent, and the product's own.
  for (const char* k : {"agent", "kelmo-agent", "fisk-agent", "tarvo-agent", "pryse-local"})
    make_key(std::string("SOFTWARE\\Vantrel\\") + k);
  char* shared_dir = nullptr;
  char* shared_reg = nullptr;
  qel_config_init_paths(&shared_dir, "kelmo", settings.base_dirs, settings.base_reg_paths,
                        &shared_reg);
  settings.shared_reg_path = shared_reg;
  EXPECT_STREQ(shared_reg, "SOFTWARE\\Vantrel");
  EXPECT_EQ(reg_paths(), (std::vector<std::string>{"SOFTWARE\\Vantrel\\agent",
                                                   "SOFTWARE\\Vantrel\\kelmo-agent",
                                                   "SOFTWARE\\Vantrel\\tarvo-agent",
                                                   "SOFTWARE\\Vantrel\\fisk-agent"}));
  // Reads search in order, an empty string counts; writes go to the first key.
  put_string("SOFTWARE\\Vantrel\\tarvo-agent", "host_uuid", "from-tarvo");
  // host_uuid is in tarvo-agent and fisk-agent; tarvo-agent comes first in the list, so the load
  // below gets "from-tarvo".
  put_string("SOFTWARE\\Vantrel\\fisk-agent", "host_uuid", "from-fisk");
  // An empty use_proxy in kelmo-agent, which comes before fisk-agent, shadows the "1" there: an
  // empty value still ends the search.
  put_string("SOFTWARE\\Vantrel\\kelmo-agent", "use_proxy", "");
  put_string("SOFTWARE\\Vantrel\\fisk-agent", "use_proxy", "1");
  EXPECT_STREQ(qel_config_load_string_entry("host_uuid"), "from-tarvo");
  EXPECT_STREQ(qel_config_load_string_entry("use_proxy"), "");
  EXPECT_EQ(qel_config_load_string_entry("missing"), nullptr);
  // 20 bytes, 1, 2, 3 and then zeros; the store goes to the first key, agent, which the direct
  // read below confirms.
  const uint8_t hash[20] = {1, 2, 3};
  ASSERT_TRUE(qel_config_store_entry("reg_id_hash", PLAT_REG_BINARY, hash, sizeof hash));
  const uint8_t* got;
  // The return is the byte count and got points at the loaded data.
  ASSERT_EQ(qel_config_load_binary_entry("reg_id_hash", &got), 20);
  EXPECT_EQ(memcmp(got, hash, 20), 0);
  int rc;
  EXPECT_EQ(read_value("SOFTWARE\\Vantrel\\agent", "reg_id_hash", PLAT_REG_BINARY, &rc).size(), 20u);
  // Deleting removes the value from every key.
  EXPECT_TRUE(qel_config_delete_entry("host_uuid"));
  // host_uuid was in two keys; null here shows both were removed.
  EXPECT_EQ(qel_config_load_string_entry("host_uuid"), nullptr);
  // The test owns the strings qel_config_init_paths allocated and frees them, base_dirs[0]
  // included.
  for (char*& p : settings.base_reg_paths) qel_xfree(p), p = nullptr;
  qel_xfree(shared_dir);
  qel_xfree(shared_reg);
  qel_xfree(settings.base_dirs[0]);
}

// A fresh root has no candidate key, so the list stays empty and the given shared_dir is kept;
// with no key, loads give null or -1, a delete succeeds, and a store fails because there is no
// first key to write to.
TEST_F(StoreTest, EmptyKeyListAndGivenPath) {
  char* shared_dir = qel_xstrdup("/given");
  char* shared_reg = qel_xstrdup("");
  qel_config_init_paths(&shared_dir, "unified", settings.base_dirs, settings.base_reg_paths,
                        &shared_reg);
  EXPECT_TRUE(reg_paths().empty()) << "no key of the list exists";
  EXPECT_STREQ(shared_dir, "/given");
  EXPECT_EQ(qel_config_load_string_entry("host_uuid"), nullptr);
  EXPECT_EQ(qel_config_load_binary_entry("master.conf", nullptr), -1);
  EXPECT_TRUE(qel_config_delete_entry("host_uuid"));
  EXPECT_FALSE(qel_config_store_entry("host_uuid", PLAT_REG_SZ, "x", 2));
  // A given key (as from --base-reg-path) is kept even though it does not exist;
  // writes then create it.
  settings.base_reg_paths[0] = qel_xstrdup("SOFTWARE\\Custom\\Key");
  // Called again with the list already filled, the given path is kept as the only entry.
  qel_config_init_paths(&shared_dir, "unified", settings.base_dirs, settings.base_reg_paths,
                        &shared_reg);
  EXPECT_EQ(reg_paths(), std::vector<std::string>{"SOFTWARE\\Custom\\Key"});
  EXPECT_TRUE(qel_config_store_entry("host_uuid", PLAT_REG_SZ, "x", 2));
  EXPECT_STREQ(qel_config_load_string_entry("host_uuid"), "x");
  qel_xfree(settings.base_reg_paths[0]);
  qel_xfree(shared_dir);
  qel_xfree(shared_reg);
}

// Rows: an empty agent_base_dir is skipped, so "unified" falls to unified_agent_base_dir ("/u");
// of the families kelmo comes before ondra ("/k"); product "kelmo" still gets its own family's
// value; remote_base_dir is ignored in agent mode.
TEST_F(StoreTest, BaseDirectoryLookupOrder) {
  struct { const char* what; std::vector<std::pair<const char*, const char*>> values;
           const char* product; const char* want; } cases[] = {
      {"mode value first", {{"agent_base_dir", "/m"}, {"unified_agent_base_dir", "/u"}}, "unified", "/m"},
      {"then the product", {{"agent_base_dir", ""}, {"unified_agent_base_dir", "/u"},
                            {"tarvo_agent_base_dir", "/t"}}, "unified", "/u"},
      {"then the families in order", {{"ondra_agent_base_dir", "/o"}, {"kelmo_agent_base_dir", "/k"}},
       "unified", "/k"},
      {"own family not repeated", {{"kelmo_agent_base_dir", "/k"}, {"pryse_agent_base_dir", "/p"}},
       "kelmo", "/k"},
      {"other mode ignored", {{"remote_base_dir", "/r"}}, "unified", nullptr},
      {"nothing", {}, "unified", nullptr},
  };
  for (auto& c : cases) {
    // A new TempRoot is built before each row's values are written, and the expectations assume no
    // values are left from the previous row.
    qx_test::TempRoot case_root;
    for (auto& [name, value] : c.values) put_string(QEL_CONFIG_ROOT_KEY, name, value);
    char* dir = qel_config_find_base_dir(c.product);
    if (c.want) EXPECT_STREQ(dir, c.want) << c.what;
    else EXPECT_EQ(dir, nullptr) << c.what;
    qel_xfree(dir);
  }
}

// The shared directory is CommonProgramFiles plus "/Vantrel"; without an environment file it comes
// from the root's CommonFiles folder, and an empty variable yields no directory, compared here as
// "".
TEST_F(StoreTest, SharedDirectoryFromCommonProgramFiles) {
  struct { const char* what; const char* env; std::string want; } cases[] = {
      {"stand-in folder", nullptr, root.file("CommonFiles") + "/Vantrel"},
      {"set by the machine", "CommonProgramFiles=/cpf\n", "/cpf/Vantrel"},
      {"undefined", "CommonProgramFiles=\n", ""},
  };
  for (auto& c : cases) {
    // Removes the previous row's environment file so that a row with env null really has none.
    std::filesystem::remove(root.file("environment"));
    if (c.env) qx_test::write_file(root.file("environment"), c.env);
    char* shared_dir = nullptr;
    char* shared_reg = qel_xstrdup(QEL_CONFIG_ROOT_KEY);
    char* base_dirs[QEL_MAX_BASE_DIRS] = {qel_xstrdup("/base")};
    char* regs[QEL_MAX_BASE_REG_PATHS] = {qel_xstrdup("SOFTWARE\\Vantrel\\agent")};
    qel_config_init_paths(&shared_dir, "unified", base_dirs, regs, &shared_reg);
    EXPECT_EQ(shared_dir ? std::string(shared_dir) : "", c.want) << c.what;
    // A given base directory is left as it is.
    EXPECT_STREQ(base_dirs[0], "/base");
    qel_xfree(shared_dir);
    qel_xfree(shared_reg);
    qel_xfree(base_dirs[0]);
    qel_xfree(regs[0]);
  }
}

// AgentUUID is read from the legacy key only in agent mode; in remote mode the result is null even
// though the value is still stored.
TEST_F(StoreTest, LegacyAgentIdOnlyInAgentMode) {
  put_string(QEL_CONFIG_LEGACY_KEY, "AgentUUID", "0F8FAD5B-D9CB-469F-A165-70867728950E");
  char* id = qel_config_legacy_agent_id();
  EXPECT_STREQ(id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  qel_xfree(id);
  settings.mode = QEL_MODE_REMOTE;
  EXPECT_EQ(qel_config_legacy_agent_id(), nullptr);
}

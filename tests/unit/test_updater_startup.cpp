// The updater's start-up choices and tables: the product from the command
// line or the family installed beside it, the controller service of each
// product, the update group of each program, the plain-name test, and the
// recovery actions written for the supervisor's services.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plat_registry.h"
#include "platform/plat_service.h"
#include "tests/unit/support/test_root.h"
#include "updater/agent_update.h"
#include "updater/startup.h"

namespace {

namespace fs = std::filesystem;

std::string product_of(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return detect_product((int) argv.size(), argv.data());
}

TEST(UpdaterStartup, ProductFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* product;
    const char* service;
  } cases[] = {
      {{"qx-updater.exe", "-s", "-i", "0unified", "-l", "t"}, "unified", "qxharvest"},
      {{"qx-updater.exe", "-i", "2kelmo", "-x"}, "kelmo", "halvern"},
      {{"qx-updater.exe", "-i", "2pryse", "-x"}, "pryse", "gossmere"},
      {{"qx-updater.exe", "-i", "1tarvo", "-x"}, "tarvo", "siltwell"},
      {{"qx-updater.exe", "-i", "0ondra", "-x"}, "ondra", "morwick"},
      {{"qx-updater.exe", "-i", "0", "-i", "1fisk", "-x"}, "fisk", "pindrel"},
      {{"qx-updater.exe", "-i", "1fisk", "-i", "3", "-x"}, "fisk", "pindrel"},
      {{"qx-updater.exe", "--instance-index", " +7kelmo", "-x"}, "kelmo", "halvern"},
      {{"qx-updater.exe", "-i", "kelmo", "-x"}, "kelmo", "halvern"},
      {{"qx-updater.exe", "-i", "2kelmo"}, "kelmo", "halvern"},
      // The last argument is never an option; a joined form is not one.
      {{"qx-updater.exe", "-x", "-i"}, "unified", "qxharvest"},
      {{"qx-updater.exe", "--instance-index=2kelmo", "-x"}, "unified", "qxharvest"},
      {{"qx-updater.exe", "-I", "2kelmo", "-x"}, "unified", "qxharvest"},
      // Products without a row.
      {{"qx-updater.exe", "-i", "0Kelmo", "-x"}, "Kelmo", "qxharvest"},
      {{"qx-updater.exe", "-i", "0kelmo2", "-x"}, "kelmo2", "qxharvest"},
  };
  for (const Case& c : cases) {
    std::string product = product_of(c.args);
    EXPECT_EQ(product, c.product) << c.args[1] << " " << c.args[2];
    EXPECT_STREQ(updater_service_for_product(product.c_str()), c.service) << product;
  }
}

TEST(UpdaterStartup, ProductFromTheFamilyInstalledBeside) {
  qx_test::TempRoot root;
  std::string dir = root.file("d");
  fs::create_directories(dir);
  std::string remote = dir + "/qx-updater-remote.exe";
  std::string agent = dir + "/qx-updater.exe";
  EXPECT_EQ(product_of({remote, "-s"}), "unified");
  qx_test::write_file(dir + "/qx-ondra-remote.exe", "");
  EXPECT_EQ(product_of({remote, "-s"}), "ondra");
  EXPECT_EQ(product_of({agent, "-s"}), "unified") << "the agent build looks for -agent files";
  qx_test::write_file(dir + "/qx-fisk-agent.exe", "");
  qx_test::write_file(dir + "/qx-kelmo-agent.exe", "");
  EXPECT_EQ(product_of({agent, "-s"}), "kelmo") << "kelmo comes before fisk";
  EXPECT_EQ(product_of({agent, "-i", "0pryse", "-s"}), "pryse") << "the command line wins";
}

TEST(UpdaterStartup, ClientGroups) {
  struct Case {
    const char* name;
    const char* group;
  } cases[] = {
      {"vadi", "tarvo"},           {"vadi-remote", "tarvo"},   {"junt", "tarvo"},
      {"junt-remote", "tarvo"},    {"omba", "tarvo"},          {"omba-remote", "tarvo"},
      {"master", "unified"},       {"master-remote", "unified"}, {"updater", "unified"},
      {"updater-remote", "unified"}, {"kelmoappliance", "kelmo"}, {"kelmohost", "kelmo"},
      {"fiskappliance", "fisk"},   {"fiskhost", "fisk"},       {"pryseappliance", "pryse"},
      {"prysehost", "pryse"},      {"vadi2", nullptr},         {"Master", nullptr},
      {"", nullptr},               {"mast", nullptr},          {"zzz", nullptr},
  };
  for (const Case& c : cases) {
    const char* got = updater_client_group(c.name);
    if (c.group)
      EXPECT_STREQ(got, c.group) << c.name;
    else
      EXPECT_EQ(got, nullptr) << c.name;
  }
}

TEST(UpdaterStartup, PlainNames) {
  for (const char* ok : {"qx-kelmo", "pkg.zip", "setup.exe", "a b", ".hidden"})
    EXPECT_TRUE(updater_plain_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "file.txt:stream", "x..", "/abs"})
    EXPECT_FALSE(updater_plain_name(bad)) << bad;
  EXPECT_FALSE(updater_plain_name(nullptr));
}

TEST(UpdaterStartup, UpdatesFolder) {
  EXPECT_TRUE(updater_set_updates_dir("/base"));
  EXPECT_STREQ(updater_updates_dir(), "/base/updates");
  EXPECT_FALSE(updater_set_updates_dir(std::string(255, 'b').c_str()));
  EXPECT_EQ(updater_updates_dir(), nullptr);
}

// The recovery actions a service key holds, as (reset period, count,
// type/delay pairs).
std::vector<uint32_t> failure_actions(const char* service) {
  plat_hkey key;
  std::string path = std::string(PLAT_SERVICES_KEY) + "\\" + service;
  if (plat_reg_open_key(PLAT_HKLM, path.c_str(), PLAT_KEY_READ, &key) != 0) return {};
  uint8_t data[256];
  uint32_t type = 0, size = sizeof data;
  uint32_t err = plat_reg_query_value(key, "FailureActions", &type, data, &size);
  plat_reg_close_key(key);
  if (err != 0 || type != PLAT_REG_BINARY) return {};
  std::vector<uint32_t> words(size / 4);
  memcpy(words.data(), data, words.size() * 4);
  return words;
}

void make_service(const char* name) {
  plat_hkey key;
  std::string path = std::string(PLAT_SERVICES_KEY) + "\\" + name;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, path.c_str(), PLAT_KEY_ALL_ACCESS, &key, nullptr), 0u);
  uint32_t start = 2;
  plat_reg_set_value(key, "Start", PLAT_REG_DWORD, &start, sizeof start);
  plat_reg_close_key(key);
}

TEST(UpdaterRecovery, RestartActionsOnTheServicesThatExist) {
  qx_test::TempRoot root;
  make_service("qx_kelmo_agent");
  make_service("QX Kelmo Agent");
  make_service("qx_other");
  testing::internal::CaptureStderr();
  fix_master_restart_actions();
  fix_master_restart_actions();  // setting them again changes nothing
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<uint32_t> want = {86400, 0, 0, 3, 0, 1, 60000, 1, 60000, 1, 60000};
  EXPECT_EQ(failure_actions("qx_kelmo_agent"), want);
  EXPECT_EQ(failure_actions("QX Kelmo Agent"), want);
  EXPECT_TRUE(failure_actions("qx_other").empty());
  EXPECT_TRUE(failure_actions("Corvanel").empty());
  // Missing services are no warning.
  EXPECT_EQ(log.find("QUP00025W"), std::string::npos) << log;
}

}  // namespace

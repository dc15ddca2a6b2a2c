// Computer name, operating-system description and machine UUID from
// fixtures under a test system root, and the start of the WMI service when
// WMI does not answer. The description and the UUID are cached per process,
// so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "libqel/windows/wnq_sysinfo.h"
#include "platform/plat_registry.h"
#include "platform/plat_service.h"
#include "platform/plat_sysinfo.h"
#include "tests/unit/support/test_root.h"

namespace {

using qx_test::in_child;

void put(const qx_test::TempRoot& root, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(root.file(rel)).parent_path());
  qx_test::write_file(root.file(rel), text);
}

void reg_string(const char* key, const char* name, const char* value) {
  plat_hkey h;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, key, PLAT_KEY_ALL_ACCESS, &h, nullptr), 0u);
  plat_reg_set_value(h, name, PLAT_REG_SZ, value, (uint32_t)strlen(value) + 1);
  plat_reg_close_key(h);
}

void service_values(std::initializer_list<std::pair<const char*, uint32_t>> values) {
  plat_hkey h;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, PLAT_SERVICES_KEY "\\winmgmt", PLAT_KEY_ALL_ACCESS, &h,
                                nullptr), 0u);
  for (auto& [name, v] : values) plat_reg_set_value(h, name, PLAT_REG_DWORD, &v, 4);
  plat_reg_close_key(h);
}

std::string os_text() {
  const char* t = wnq_system_get_os_version_info();
  return t ? t : "(none)";
}

std::string uuid_with_log() {
  testing::internal::CaptureStderr();
  const char* u = wnq_system_get_machine_uuid();
  std::string log = testing::internal::GetCapturedStderr();
  return std::string(u ? u : "(none)") + "\n" + log;
}

bool has(const std::string& text, const char* id) { return text.find(id) != std::string::npos; }

}  // namespace

TEST(OsVersion, DescriptionTable) {
  struct { const char* what; const char* conf; const char* os_release;
           std::vector<std::pair<const char*, const char*>> reg; const char* want; } cases[] = {
      {"registry values", "version=10.0.17763\nmachine=x86_64\n", nullptr,
       {{"ProductName", "Windows Server 2019 Datacenter"}, {"DisplayVersion", "1809"}},
       "Windows Server 2019 Datacenter; 10.0.17763; 1809; x86_64"},
      {"nothing known", "version=10.0.17763\nmachine=x86_64\n", "", {},
       "Windows NT; 10.0.17763; RTM; x86_64"},
      {"service pack text first", "version=6.1.7601\ncsd=Service Pack 1\nmachine=i686\n", "",
       {{"ReleaseId", "1607"}}, "Windows NT; 6.1.7601; Service Pack 1; x86"},
      {"release id last", "version=10.0.14393\nmachine=aarch64\n", "", {{"ReleaseId", "1607"}},
       "Windows NT; 10.0.14393; 1607; aarch64"},
      {"os-release", "version=6.1.0\nmachine=x86_64\n",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
       {}, "Debian GNU/Linux 12 (bookworm); 6.1.0; 12; x86_64"},
      {"older system architecture", "version=5.2.3790\nmachine=ia64\nwow64=0\n", "", {},
       "Windows NT; 5.2.3790; RTM; ia64"},
      {"unknown machine", "version=10.0.1\nmachine=mips\n", "", {}, "Windows NT; 10.0.1; RTM; unknown"},
  };
  for (auto& c : cases) {
    qx_test::TempRoot root;
    put(root, "sysinfo/system.conf", c.conf);
    if (c.os_release) put(root, "etc/os-release", c.os_release);
    for (auto& [name, value] : c.reg) reg_string(PLAT_CURRENT_VERSION_KEY, name, value);
    EXPECT_EQ(in_child(os_text), c.want) << c.what;
  }
}

TEST(OsVersion, SecondCallUsesTheCachedText) {
  qx_test::TempRoot root;
  put(root, "sysinfo/system.conf", "version=10.0.1\nmachine=x86_64\n");
  put(root, "etc/os-release", "");
  std::string got = in_child([&] {
    std::string first = os_text();
    put(root, "sysinfo/system.conf", "version=11.0.2\nmachine=aarch64\n");
    return first + "|" + os_text();
  });
  EXPECT_EQ(got, "Windows NT; 10.0.1; RTM; x86_64|Windows NT; 10.0.1; RTM; x86_64");
}

TEST(MachineUuid, FirstUsableResultInUpperCaseAndCached) {
  qx_test::TempRoot root;
  put(root, "wmi/Win32_ComputerSystemProduct",
      "Name=Virtual Machine\nUUID=\nUUID\nUUID=4c4c4544-0042-3510-8052-b4c04f4e4e32\nUUID=second\n");
  std::string got = in_child([&] {
    std::string first = uuid_with_log();
    put(root, "wmi/Win32_ComputerSystemProduct", "UUID=changed\n");
    return first + "|" + uuid_with_log();
  });
  EXPECT_EQ(got.substr(0, got.find('\n')), "4C4C4544-0042-3510-8052-B4C04F4E4E32");
  size_t warnings = 0;
  for (size_t at = 0; (at = got.find("WNQ00261", at)) != std::string::npos; at++) warnings++;
  EXPECT_EQ(warnings, 3u) << "one per result without a usable UUID";
  EXPECT_NE(got.find("|4C4C4544-0042-3510-8052-B4C04F4E4E32\n"), std::string::npos) << got;
}

TEST(MachineUuid, NoneFound) {
  qx_test::TempRoot root;
  put(root, "wmi/Win32_ComputerSystemProduct", "Name=only\n");
  std::string got = in_child(uuid_with_log);
  EXPECT_EQ(got.substr(0, got.find('\n')), "(none)");
  EXPECT_TRUE(has(got, "WNQ00262"));
}

TEST(MachineUuid, StoppedWmiIsStartedAndAskedAgain) {
  qx_test::TempRoot root;
  put(root, "wmi/Win32_ComputerSystemProduct", "UUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");
  service_values({{"Start", 2}, {"QxState", PLAT_SERVICE_STOPPED}, {"QxStartPending", 1},
                  {"QxWaitHint", 500}});
  std::string got = in_child(uuid_with_log);
  EXPECT_EQ(got.substr(0, got.find('\n')), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_TRUE(has(got, "WNQ00257")) << got;
  EXPECT_TRUE(has(got, "Starting service winmgmt")) << got;
  EXPECT_TRUE(has(got, "WNQ00253")) << got;
  EXPECT_FALSE(has(got, "WNQ00258")) << got;
  uint32_t state = 0;
  ASSERT_TRUE(plat_service_state("winmgmt", &state));
  EXPECT_EQ(state, (uint32_t)PLAT_SERVICE_RUNNING);
}

TEST(MachineUuid, DisabledWmiGivesNone) {
  qx_test::TempRoot root;
  put(root, "wmi/Win32_ComputerSystemProduct", "UUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");
  service_values({{"Start", 4}, {"QxState", PLAT_SERVICE_STOPPED}});
  std::string got = in_child(uuid_with_log);
  EXPECT_EQ(got.substr(0, got.find('\n')), "(none)");
  for (const char* id : {"WNQ00257", "WNQ00251", "WNQ00258", "WNQ00262"})
    EXPECT_TRUE(has(got, id)) << id << "\n" << got;
}

TEST(ComputerName, FormatsInOrder) {
  struct { const char* what; const char* conf; uint32_t err; const char* want; } cases[] = {
      {"DNS host name", "hostname=build-host.example.invalid\n", 0, "build-host"},
      {"NetBIOS when the DNS forms fail", "hostname=build-host-number-seven\nname_fail=5,1\n", 0,
       "BUILD-HOST-NUMB"},
      {"every format fails", "hostname=h\nname_fail=5,1,4,0\n", PLAT_ERROR_INVALID_PARAMETER, ""},
      {"empty name", "hostname=\n", PLAT_ERROR_NOT_FOUND, ""},
  };
  for (auto& c : cases) {
    qx_test::TempRoot root;
    put(root, "sysinfo/system.conf", c.conf);
    char out[WNQ_COMPUTER_NAME_SIZE] = "garbage";
    EXPECT_EQ(wnq_system_get_computer_name(out), c.err) << c.what;
    EXPECT_STREQ(out, c.want) << c.what;
  }
}

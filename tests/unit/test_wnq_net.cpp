// Local addresses with prefix lengths and DHCP servers from adapter
// fixtures under a test system root; numeric address parsing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/host_addr.h"
#include "libqel/windows/wnq_net.h"
#include "platform/plat_registry.h"
#include "tests/unit/support/test_root.h"

namespace {

std::string text_of(const void* sa) {
  char buf[64] = "";
  auto* s = (const sockaddr*)sa;
  if (s->sa_family == AF_INET) inet_ntop(AF_INET, &((const sockaddr_in*)sa)->sin_addr, buf, sizeof buf);
  if (s->sa_family == AF_INET6) inet_ntop(AF_INET6, &((const sockaddr_in6*)sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// "adapter|address/prefix" for each local address.
std::vector<std::string> local_addrs(uint32_t* err) {
  uint32_t count = 99;
  wnq_local_addr* addrs = nullptr;
  *err = wnq_system_get_local_addrs(&count, &addrs);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; i++)
    out.push_back(std::string(addrs[i].adapter) + "|" + text_of(addrs[i].addr) + "/" +
                  std::to_string(addrs[i].prefix_len) + "|" + addrs[i].description);
  qel_xfree(addrs);
  return out;
}

std::vector<std::string> dhcp_servers(bool* ok) {
  wnq_dhcp_srv* srvs = nullptr;
  uint32_t count = 99;
  *ok = wnq_system_get_dhcp_srvs(&srvs, &count);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; i++) out.push_back(text_of(srvs[i].addr));
  qel_xfree(srvs);
  return out;
}

void fixture(const qx_test::TempRoot& root, const std::string& text) {
  std::filesystem::create_directories(root.file("net"));
  qx_test::write_file(root.file("net/adapters"), text);
}

void put_interface(const char* name, const uint32_t* enable, const char* server) {
  std::string key = std::string("System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + name;
  plat_hkey h;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, key.c_str(), PLAT_KEY_ALL_ACCESS, &h, nullptr), 0u);
  if (enable) plat_reg_set_value(h, "EnableDHCP", PLAT_REG_DWORD, enable, 4);
  if (server) plat_reg_set_value(h, "DhcpServer", PLAT_REG_SZ, server, (uint32_t)strlen(server) + 1);
  plat_reg_close_key(h);
}

}  // namespace

TEST(LocalAddrs, OnLinkPrefixesUpAdaptersOnly) {
  qx_test::TempRoot root;
  fixture(root,
          "adapter eth0 up Intel(R) Ethernet Connection\n"
          "  inet 10.1.2.3/24\n"
          "  inet6 fd00::1\n"
          "  inet 10.9.9.9/40\n"
          "adapter eth1 down Spare\n"
          "  inet 192.168.7.7/16\n"
          "adapter lo up\n"
          "  inet 127.0.0.1/8\n");
  uint32_t err;
  testing::internal::CaptureStderr();
  auto got = local_addrs(&err);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(got, (std::vector<std::string>{"eth0|10.1.2.3/24|Intel(R) Ethernet Connection",
                                           "eth0|fd00::1/64|Intel(R) Ethernet Connection",
                                           "eth0|10.9.9.9/0|Intel(R) Ethernet Connection",
                                           "lo|127.0.0.1/8|lo"}));
  EXPECT_NE(log.find("WNQ00265"), std::string::npos);
  EXPECT_NE(log.find("10.9.9.9"), std::string::npos);
}

TEST(LocalAddrs, OlderSystemTakesPrefixesFromNetmasks) {
  qx_test::TempRoot root;
  fixture(root,
          "legacy\n"
          "adapter eth0 up Ethernet\n"
          "  inet 10.1.2.3\n"
          "  inet 10.1.2.200\n"
          "  inet 172.16.0.5\n"
          "  inet6 2001:db8::5\n"
          "netmask 172.16.0.5 255.240.0.0\n"
          "netmask 10.1.2.3 255.255.255.0\n"
          "netmask 10.1.2.200 0.0.0.0\n");
  uint32_t err;
  testing::internal::CaptureStderr();
  auto got = local_addrs(&err);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::string>{"eth0|10.1.2.3/24|Ethernet", "eth0|10.1.2.200/0|Ethernet",
                                           "eth0|172.16.0.5/12|Ethernet", "eth0|2001:db8::5/64|Ethernet"}));
  EXPECT_NE(log.find("10.1.2.200"), std::string::npos) << "zero netmask: WNQ00265";
  // Without the address table every IPv4 prefix stays unknown.
  fixture(root, "legacy\ntable-error 50\nadapter eth0 up E\n  inet 10.1.2.3\n");
  testing::internal::CaptureStderr();
  got = local_addrs(&err);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, std::vector<std::string>{"eth0|10.1.2.3/0|E"});
  EXPECT_NE(log.find("WNQ00264"), std::string::npos);
}

TEST(LocalAddrs, AdapterQueryError) {
  qx_test::TempRoot root;
  fixture(root, "error 1168\n");
  uint32_t err;
  EXPECT_TRUE(local_addrs(&err).empty());
  EXPECT_EQ(err, 1168u);
}

TEST(LocalAddrs, LiveInterfacesIncludeLoopback) {
  qx_test::TempRoot root;  // no fixture: the machine's own interfaces
  uint32_t err;
  auto got = local_addrs(&err);
  ASSERT_EQ(err, 0u);
  EXPECT_NE(std::find(got.begin(), got.end(), "lo|127.0.0.1/8|lo"), got.end());
}

TEST(DhcpServers, FromAdapterEntries) {
  qx_test::TempRoot root;
  fixture(root,
          "adapter eth0 up A\n  inet 10.0.0.5/24\n  dhcp 10.0.0.1\n"
          "adapter eth1 down B\n  dhcp 10.0.1.1\n"
          "adapter eth2 up C\n  dhcp 255.255.255.255\n"
          "adapter eth3 up D\n  dhcp 0.0.0.0\n"
          "adapter eth4 up E\n"
          "adapter eth5 up F\n  dhcp 192.168.1.1\n");
  bool ok;
  EXPECT_EQ(dhcp_servers(&ok), (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));
  EXPECT_TRUE(ok);
}

TEST(DhcpServers, OlderSystemReadsTheInterfaceKeys) {
  qx_test::TempRoot root;
  fixture(root,
          "legacy\n"
          "adapter {A} up\nadapter {B} up\nadapter {C} up\nadapter {D} up\n"
          "adapter {E} up\nadapter {F} up\nadapter {G} down\n");
  uint32_t on = 1, off = 0;
  put_interface("{A}", &on, "10.0.0.1");
  put_interface("{B}", &off, "10.0.0.2");  // DHCP disabled
  put_interface("{C}", &on, "");           // no lease
  put_interface("{D}", &on, "255.255.255.255");
  put_interface("{E}", &on, "not-an-address");
  // {F} has no key at all; {G} is down.
  put_interface("{G}", &on, "10.0.0.7");
  bool ok;
  EXPECT_EQ(dhcp_servers(&ok), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(ok);
}

TEST(DhcpServers, QueryErrorGivesNothing) {
  qx_test::TempRoot root;
  fixture(root, "error 31\nadapter eth0 up A\n  dhcp 10.0.0.1\n");
  bool ok;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(dhcp_servers(&ok).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WNQ00213"), std::string::npos);
  EXPECT_FALSE(ok);
}

TEST(DhcpServers, LiveInterfacesWithServerFixture) {
  qx_test::TempRoot root;
  std::filesystem::create_directories(root.file("net/dhcp"));
  qx_test::write_file(root.file("net/dhcp/lo"), "127.0.0.53\n");
  bool ok;
  auto got = dhcp_servers(&ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.53"), got.end());
}

TEST(HostIpAton, Table) {
  struct { const char* text; bool ok; int family; const char* back; } cases[] = {
      {"10.1.2.3", true, AF_INET, "10.1.2.3"},
      {"fd00::1", true, AF_INET6, "fd00::1"},
      {"", false, 0, ""},
      {"localhost", false, 0, ""},
      {"LocalHost", false, 0, ""},
      {"..LOCALMACHINE", false, 0, ""},
      {"example.invalid", false, 0, ""},
      {"10.1.2.300", false, 0, ""},
  };
  for (auto& c : cases) {
    sockaddr_storage ss;
    memset(&ss, 0xAB, sizeof ss);
    EXPECT_EQ(qel_host_ip_aton(c.text, &ss), c.ok) << c.text;
    EXPECT_EQ(ss.ss_family, c.family) << c.text;
    if (c.ok) {
      EXPECT_EQ(text_of(&ss), c.back) << c.text;
    }
  }
  EXPECT_FALSE(qel_host_ip_aton(nullptr, nullptr));
}

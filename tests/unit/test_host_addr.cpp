// Host addresses: classes, the eight lists and their networks, adapter
// addresses from fixtures, reverse lookup through a fake resolver, MAC
// texts and the dictionary keys written from the lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "libqel/dict.h"
#include "libqel/host_addr.h"
#include "tests/unit/support/test_root.h"

namespace {

// Eight owned lists.
struct Lists {
  // One buffer per list, zeroed so that a list nothing was written to reads as length 0 in all().
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  // Binding makes each entry of lists point at the matching buffer, so every write through lists
  // lands in bufs.
  Lists() { qel_host_addr_lists_bind(&lists, bufs); }
  // Every buffer is freed, including those qel_host_add_addresses already consumed (their data is
  // null by then).
  ~Lists() {
    for (qel_buffer& b : bufs) qel_buffer_free(&b);
  }
  // Buffers hold bytes and a length with no terminator, so the text is built from both.
  std::string text(int i) const { return std::string((const char*)bufs[i].data, bufs[i].length); }
  // "name:text" of every non-empty list.
  std::string all() const {
    std::string out;
    for (int i = 0; i < QEL_HOST_LIST_COUNT; i++)
      if (bufs[i].length) out += std::string(qel_host_addr_list_name(i)) + ":" + text(i);
    return out;
  }
};

// EXPECT_TRUE rather than ASSERT_TRUE, so a text that fails to parse is reported and the loop
// still checks the rest.
int classify(const char* text) {
  sockaddr_storage ss;
  EXPECT_TRUE(qel_host_ip_aton(text, &ss)) << text;
  return qel_host_classify_addr(&ss);
}

TEST(HostAddr, ClassesByFixedRanges) {
  struct Case {
    const char* addr;
    int cls;
  } cases[] = {
      {"0.0.0.0", QEL_ADDR_UNREPORTED},    {"224.0.0.1", QEL_ADDR_UNREPORTED},
      {"239.255.255.255", QEL_ADDR_UNREPORTED}, {"255.255.255.255", QEL_ADDR_UNREPORTED},
      {"127.0.0.1", QEL_ADDR_LOOPBACK},    {"127.255.0.9", QEL_ADDR_LOOPBACK},
      {"10.1.2.3", QEL_ADDR_PRIVATE},      {"100.64.0.1", QEL_ADDR_PRIVATE},
      {"100.127.255.255", QEL_ADDR_PRIVATE}, {"100.128.0.1", QEL_ADDR_PUBLIC},
      {"172.16.0.1", QEL_ADDR_PRIVATE},    {"172.31.255.1", QEL_ADDR_PRIVATE},
      {"172.32.0.1", QEL_ADDR_PUBLIC},     {"192.0.0.5", QEL_ADDR_PRIVATE},
      {"192.0.0.9", QEL_ADDR_SPECIAL},     {"192.168.1.1", QEL_ADDR_PRIVATE},
      {"198.19.0.1", QEL_ADDR_PRIVATE},    {"198.20.0.1", QEL_ADDR_PUBLIC},
      {"0.1.2.3", QEL_ADDR_SPECIAL},       {"169.254.169.254", QEL_ADDR_SPECIAL},
      {"192.0.2.1", QEL_ADDR_SPECIAL},     {"198.51.100.7", QEL_ADDR_SPECIAL},
      {"203.0.113.7", QEL_ADDR_SPECIAL},   {"8.8.8.8", QEL_ADDR_PUBLIC},
      {"240.0.0.1", QEL_ADDR_PUBLIC},      {"::", QEL_ADDR_UNREPORTED},
      {"ff02::1", QEL_ADDR_UNREPORTED},    {"::1", QEL_ADDR_LOOPBACK},
      {"100::1", QEL_ADDR_PRIVATE},        {"100:0:0:1::1", QEL_ADDR_PUBLIC},
      {"2001:2::1", QEL_ADDR_PRIVATE},     {"fd00::1", QEL_ADDR_PRIVATE},
      {"fc00::1", QEL_ADDR_PRIVATE},       {"2001::1", QEL_ADDR_PUBLIC},
      {"2001:1ff::1", QEL_ADDR_SPECIAL},   {"2001:200::1", QEL_ADDR_PUBLIC},
      {"2001:db8::1", QEL_ADDR_SPECIAL},   {"::ffff:10.0.0.1", QEL_ADDR_SPECIAL},
      {"fe80::1", QEL_ADDR_SPECIAL},       {"febf::1", QEL_ADDR_SPECIAL},
      {"fec0::1", QEL_ADDR_PUBLIC},        {"2a00:1450::1", QEL_ADDR_PUBLIC},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.addr), c.cls) << c.addr;
  // A family that is neither IPv4 nor IPv6 falls through to the OTHER class.
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(qel_host_classify_addr(&other), QEL_ADDR_OTHER);
}

TEST(HostAddr, TextsParseAndFormatNumericallyOnly) {
  sockaddr_storage ss;
  for (const char* bad : {"", "localhost", "LocalHost", "..LOCALMACHINE", "example.com", "1.2.3.4x",
                          "::g"}) {
    // Filling with 0xAB first proves that a failed parse clears the family, not merely that it
    // leaves a zeroed one alone.
    memset(&ss, 0xAB, sizeof ss);
    EXPECT_FALSE(qel_host_ip_aton(bad, &ss)) << bad;
    EXPECT_EQ(ss.ss_family, 0) << bad;
  }
  // Null input text and null output are both refused.
  EXPECT_FALSE(qel_host_ip_aton(nullptr, &ss));
  EXPECT_FALSE(qel_host_ip_aton("1.2.3.4", nullptr));
  char buf[64];
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"10.0.0.1", "10.0.0.1"},
               {"FE80::ABCD", "fe80::abcd"},
               {"fe80::1%1", "fe80::1"},
               {"::ffff:10.0.0.1", "::ffff:10.0.0.1"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(qel_host_ip_aton(c.in, &ss)) << c.in;
    ASSERT_TRUE(qel_host_ip_ntoa(&ss, buf, sizeof buf)) << c.in;
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_FALSE(qel_host_ip_ntoa(&ss, buf, 4));  // too small: empty, not cut
  EXPECT_STREQ(buf, "");
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  // Presetting "x" shows that an unsupported family empties the buffer rather than leaving it
  // unchanged.
  strcpy(buf, "x");
  EXPECT_FALSE(qel_host_ip_ntoa(&other, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(qel_host_ip_ntoa(&ss, nullptr, 0));
}

// Texts are read and written without the resolver where they can be: the
// result is the resolver's, byte for byte, for every form and buffer size.
TEST(HostAddr, NumericTextsReadAndWriteAsTheResolverDoes) {
  // The list mixes forms a numeric resolver may or may not take (octal, short, hex, leading space,
  // zones, doubled "::"); the test needs no verdict of its own, only agreement with getaddrinfo.
  const char* texts[] = {"0.0.0.0", "1.2.3.4", "9.10.99.100", "255.255.255.255", "010.1.1.1", "127.1",
                         "0x7f.1", "1.2.3.4.5", " 1.2.3.4", "::", "::1", "fe80::2", "FE80::ABCD",
                         "::ffff:1.2.3.4", "::1.2.3.4", "2001:db8::1:0:0:1", "2001:db8:0:0:1::1",
                         "1:2:3:4:5:6:7:8", "fe80::1%1", "fe80::1%lo", "1::2::3", "::g"};
  for (const char* text : texts) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    // The system resolver in numeric mode is the reference for both the verdict and the resulting
    // bytes.
    bool resolved = getaddrinfo(text, nullptr, &hints, &res) == 0;
    sockaddr_storage ours;
    // Zeroing first makes padding bytes comparable in the memcmp below.
    memset(&ours, 0, sizeof ours);
    ASSERT_EQ(qel_host_ip_aton(text, &ours), resolved) << text;
    if (!resolved) continue;
    // Bytes are compared up to ai_addrlen, so family, port, flow info and scope id all have to
    // match.
    ASSERT_EQ(memcmp(&ours, res->ai_addr, res->ai_addrlen), 0) << text;
    sockaddr_storage unzoned = ours;
    // The reference writer gets the address without its zone, matching the case above where
    // "fe80::1%1" prints as "fe80::1".
    if (unzoned.ss_family == AF_INET6) ((sockaddr_in6*)&unzoned)->sin6_scope_id = 0;
    // Every size from 1 to 48 is tried, so the exact size where the terminator first fits is
    // covered for each text.
    for (size_t size = 1; size <= 48; size++) {
      char want[64], got[64];
      bool fits = getnameinfo((const sockaddr*)&unzoned, res->ai_addrlen, want, (socklen_t)size, nullptr, 0,
                              NI_NUMERICHOST) == 0;
      // Our writer gets the zoned address, yet it must succeed exactly where the reference fits
      // and must leave "" when it does not.
      EXPECT_EQ(qel_host_ip_ntoa(&ours, got, size), fits) << text << " in " << size;
      if (fits) EXPECT_STREQ(got, want) << text << " in " << size;
      else EXPECT_STREQ(got, "") << text << " in " << size;
    }
    freeaddrinfo(res);
  }
}

TEST(HostAddr, AddressesGoToTheListsOfTheirClassWithTheirNetwork) {
  struct Case {
    const char* addr;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "8", "local_ipv4:10.1.2.3\nlocal_ipv4_net:10.0.0.0/8\n"},
      {"8.8.8.8", "24", "public_ipv4:8.8.8.8\npublic_ipv4_net:8.8.8.0/24\n"},
      {"172.20.5.9", "12", "local_ipv4:172.20.5.9\nlocal_ipv4_net:172.16.0.0/12\n"},
      {"8.8.4.4", "32", "public_ipv4:8.8.4.4\npublic_ipv4_net:8.8.4.4/32\n"},
      {"8.8.8.8", "0", "public_ipv4:8.8.8.8\n"},
      {"8.8.8.8", nullptr, "public_ipv4:8.8.8.8\n"},
      {"8.8.8.8", "", "public_ipv4:8.8.8.8\n"},
      {"8.8.8.8", "33", "public_ipv4:8.8.8.8\n"},
      {"8.8.8.8", "24x", "public_ipv4:8.8.8.8\n"},
      {"8.8.8.8", "-1", "public_ipv4:8.8.8.8\n"},
      {"2a00:1450:4001:80b::200e", "64",
       "public_ipv6:2a00:1450:4001:80b::200e\npublic_ipv6_net:2a00:1450:4001:80b::/64\n"},
      {"fe80::1:2", "10", "local_ipv6:fe80::1:2\nlocal_ipv6_net:fe80::/10\n"},
      {"2001:db8::1", "128", "local_ipv6:2001:db8::1\nlocal_ipv6_net:2001:db8::1/128\n"},
      {"2001:db8::1", "129", "local_ipv6:2001:db8::1\n"},
      {"127.0.0.1", "8", ""},
      {"ff02::1", "64", ""},
      {"not-an-address", "8", ""},
      {"", "8", ""},
  };
  for (const Case& c : cases) {
    // Fresh lists per case, so all() shows only what this case wrote.
    Lists l;
    qel_host_add_metadata_text_addr(c.addr, c.prefix, &l.lists);
    EXPECT_EQ(l.all(), c.want) << c.addr << "/" << (c.prefix ? c.prefix : "NULL");
  }
  // Lists the caller does not give are skipped.
  Lists l;
  // Copying keeps every pointer into l.bufs; nulling one entry shows the address list is skipped
  // while the network is still written.
  qel_host_addr_lists only_nets = l.lists;
  only_nets.list[QEL_HOST_LOCAL_IPV4] = nullptr;
  qel_host_add_metadata_text_addr("10.1.2.3", "16", &only_nets);
  EXPECT_EQ(l.all(), "local_ipv4_net:10.1.0.0/16\n");
}

TEST(HostAddr, AdapterAddressesFromTheFixture) {
  // The temporary root supplies the net/adapters fixture that qel_host_collect_local_addrs reads.
  qx_test::TempRoot root;
  std::filesystem::create_directories(root.file("net"));
  qx_test::write_file(root.file("net/adapters"),
                      "adapter eth0 up Ethernet\n"
                      "  inet 10.1.2.3/24\n"
                      "  inet 8.8.8.8/24\n"
                      "  inet6 2a00:1450::5\n"
                      "  inet6 fe80::5\n"
                      "adapter eth1 down Spare\n"
                      "  inet 192.168.7.7/16\n"
                      "adapter lo up\n"
                      "  inet 127.0.0.1/8\n"
                      "  inet6 ::1\n");
  Lists l;
  EXPECT_EQ(qel_host_collect_local_addrs(&l.lists), 0u);
  // Nothing comes from the down adapter eth1 or from loopback. An inet6 line with no prefix gets
  // /64, so 2a00:1450::5 yields 2a00:1450::/64.
  EXPECT_EQ(l.all(),
            "public_ipv4:8.8.8.8\npublic_ipv6:2a00:1450::5\nlocal_ipv4:10.1.2.3\n"
            "local_ipv6:fe80::5\npublic_ipv4_net:8.8.8.0/24\npublic_ipv6_net:2a00:1450::/64\n"
            "local_ipv4_net:10.1.2.0/24\nlocal_ipv6_net:fe80::/64\n");
  // A leading "error" line makes collection return that number, and the adapter listed after it
  // adds nothing.
  qx_test::write_file(root.file("net/adapters"), "error 1460\nadapter eth0 up E\n  inet 8.8.8.8/24\n");
  Lists failed;
  EXPECT_EQ(qel_host_collect_local_addrs(&failed.lists), 1460u);
  EXPECT_EQ(failed.all(), "");
}

TEST(HostAddr, HostNamesAndTheDomainTable) {
  // Labels must be non-empty and plain ASCII without spaces, slashes or colons; a dotted number
  // passes as a name.
  for (const char* ok : {"a", "host-1.example.com", "my_host.local", "A.B", "1.2.3.4"})
    EXPECT_TRUE(qel_host_is_valid_hostname(ok)) << ok;
  for (const char* bad : {"", ".a", "a.", "a..b", "a b", "a/b", "h\xc3\xa9.com", "a:b"})
    EXPECT_FALSE(qel_host_is_valid_hostname(bad)) << bad;
  EXPECT_FALSE(qel_host_is_valid_hostname(nullptr));
  // The table has 318 entries in strictly ascending order, so there are no duplicates.
  ASSERT_EQ(qel_host_tld_count(), 318u);
  for (size_t i = 1; i < qel_host_tld_count(); i++)
    EXPECT_LT(strcmp(qel_host_tld_at(i - 1), qel_host_tld_at(i)), 0) << qel_host_tld_at(i);
  // Lookup is lowercase and exact: "COM" is refused, and reserved or local names such as "local"
  // and "example" are not in the table.
  for (const char* known : {"ac", "an", "tp", "com", "arpa", "xxx", "post", "zw", "xn--p1ai"})
    EXPECT_TRUE(qel_host_is_known_tld(known)) << known;
  for (const char* unknown : {"local", "invalid", "localhost", "example", "COM", "", "shop"})
    EXPECT_FALSE(qel_host_is_known_tld(unknown)) << unknown;
  // An index past the end gives null.
  EXPECT_EQ(qel_host_tld_at(318), nullptr);
}

// A fake reverse resolver: names by address text; missing ones fail.
std::map<std::string, std::string> g_names;
// Every address the fake was asked about, in order, so tests can prove which lookups happened.
std::vector<std::string> g_asked;
// Any family that is not IPv4 is read as IPv6; the name is copied with snprintf, so a long name is
// cut at size.
int fake_nameinfo(const sockaddr* sa, socklen_t, char* host, size_t size) {
  char text[64] = "";
  if (sa->sa_family == AF_INET) inet_ntop(AF_INET, &((const sockaddr_in*)sa)->sin_addr, text, sizeof text);
  else inet_ntop(AF_INET6, &((const sockaddr_in6*)sa)->sin6_addr, text, sizeof text);
  g_asked.push_back(text);
  auto it = g_names.find(text);
  if (it == g_names.end()) return EAI_NONAME;
  snprintf(host, size, "%s", it->second.c_str());
  return 0;
}

// The hook is installed before each test and cleared with nullptr afterwards, so later tests do
// not reach the fake; both globals start empty.
class HostAddrResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    g_names.clear();
    g_asked.clear();
    qel_host_set_nameinfo(fake_nameinfo);
  }
  void TearDown() override { qel_host_set_nameinfo(nullptr); }
};

// An accepted name is lowercased. A name is refused without a dot, with a top-level domain missing
// from the table, or when it fails the hostname rules, and a refusal leaves the buffer empty
// instead of "junk".
TEST_F(HostAddrResolve, ReverseNamesNeedADotAndAKnownDomain) {
  struct Case {
    const char* name;
    const char* want;  // "" when refused
  } cases[] = {
      {"host.example.com", "host.example.com"}, {"HOST.Example.COM", "host.example.com"},
      {"box.example.de", "box.example.de"},     {"box.corp.local", ""},
      {"box.invalid", ""},                      {"box", ""},
      {"bad name.com", ""},                     {"a..b.com", ""},
      {"x.y.xn--p1ai", "x.y.xn--p1ai"},
  };
  for (const Case& c : cases) {
    g_names["8.8.8.8"] = c.name;
    char name[QEL_HOST_NAME_SIZE] = "junk";
    EXPECT_EQ(qel_host_resolve_ip(name, "8.8.8.8"), c.want[0] != '\0') << c.name;
    EXPECT_STREQ(name, c.want) << c.name;
  }
  char name[QEL_HOST_NAME_SIZE] = "junk";
  // The fake returns EAI_NONAME for an address with no entry, which also empties the buffer.
  EXPECT_FALSE(qel_host_resolve_ip(name, "9.9.9.9"));  // no name
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(qel_host_resolve_ip(name, "not-numeric"));
}

TEST_F(HostAddrResolve, DictionaryKeysFromTheLists) {
  qx_test::TempRoot root;
  std::filesystem::create_directories(root.file("sysinfo"));
  // The local host name comes from this file; the expected key shows it lowercased and cut at the
  // first dot, "BuildHost.corp" giving "buildhost".
  qx_test::write_file(root.file("sysinfo/system.conf"), "hostname=BuildHost.corp\n");
  g_names["8.8.4.4"] = "dns.example.com";
  Lists l;
  // The same address from the adapters and from a metadata service, and
  // unsorted input.
  for (auto [addr, prefix] : std::vector<std::pair<const char*, const char*>>{
           {"8.8.8.8", "24"}, {"10.0.0.2", "8"}, {"8.8.4.4", "24"}, {"10.0.0.2", "8"},
           {"2a00::1", "64"}})
    qel_host_add_metadata_text_addr(addr, prefix, &l.lists);
  qel_dict::dict d;
  qel_host_add_addresses(&d, &l.lists, true, true);
  std::string keys;
  // List values print as "key=v1 v2 ;" and string values as "key=value;".
  for (const auto& e : d.elem()) {
    keys += e.key() + "=";
    if (e.value().has_list())
      for (const auto& v : e.value().list().elem()) keys += v.str() + " ";
    else
      keys += e.value().str();
    keys += ";";
  }
  EXPECT_EQ(keys,
            "public_ipv4=8.8.4.4 8.8.8.8 ;public_ipv6=2a00::1 ;local_ipv4=10.0.0.2 ;"
            "public_ipv4_net=8.8.4.0/24 8.8.8.0/24 ;public_ipv6_net=2a00::/64 ;"
            "local_ipv4_net=10.0.0.0/8 ;public_hostname=dns.example.com;local_hostname=buildhost;");
  // Public addresses were asked in order until one gave a name; no local ones.
  EXPECT_EQ(g_asked, (std::vector<std::string>{"8.8.4.4"}));
  // Adding the lists to the dictionary takes their buffers, leaving every data pointer null.
  for (const qel_buffer& b : l.bufs) EXPECT_EQ(b.data, nullptr);  // consumed
}

TEST_F(HostAddrResolve, NoListsNoKeysAndNamesOnlyOnRequest) {
  qx_test::TempRoot root;
  std::filesystem::create_directories(root.file("sysinfo"));
  // This setting makes the local name lookup fail.
  qx_test::write_file(root.file("sysinfo/system.conf"), "name_fail=0,1,4,5\n");
  g_names["8.8.8.8"] = "dns.example.com";
  {
    Lists l;
    qel_dict::dict d;
    // With empty lists and a failed local name, no key at all is written.
    qel_host_add_addresses(&d, &l.lists, true, true);  // local name fails: QEL00706
    EXPECT_EQ(d.elem_size(), 0);
  }
  Lists l;
  // A null prefix writes the address without a network.
  qel_host_add_metadata_text_addr("8.8.8.8", nullptr, &l.lists);
  qel_dict::dict d;
  // With both flags false only the address key is written and no reverse lookup is made.
  qel_host_add_addresses(&d, &l.lists, false, false);
  ASSERT_EQ(d.elem_size(), 1);
  EXPECT_EQ(d.elem(0).key(), "public_ipv4");
  EXPECT_TRUE(g_asked.empty());
}

// Dashes, colons or twelve bare hex digits are accepted, one-digit groups are padded, and trailing
// whitespace is dropped. Mixed separators, a wrong group count, extra characters, three-digit
// groups or non-hex digits write nothing.
TEST(HostAddr, MacTextsAreNormalised) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"0A-1B-2C-3D-4E-5F", "0a:1b:2c:3d:4e:5f\n"}, {"0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:5f\n"},
      {"0A1B2C3D4E5F", "0a:1b:2c:3d:4e:5f\n"},      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f\n"},
      {"0a:1b:2c:3d:4e:5f \n", "0a:1b:2c:3d:4e:5f\n"}, {"0a:1b:2c:3d:4e:5f:6a", ""},
      {"0a:1b:2c:3d:4e", ""},                       {"0a:1b-2c:3d:4e:5f", ""},
      {"0a:1b:2c:3d:4e:5fx", ""},                   {"0A1B2C3D4E5", ""},
      {"0A1B2C3D4E5F0", ""},                        {"001:1b:2c:3d:4e:5f", ""},
      {"", ""},                                     {"gg:1b:2c:3d:4e:5f", ""},
  };
  for (const Case& c : cases) {
    // A fresh zeroed buffer per case, freed after the check.
    qel_buffer list{};
    qel_host_add_mac_text(c.text, &list);
    EXPECT_EQ(std::string((const char*)list.data, list.length), c.want) << c.text;
    qel_buffer_free(&list);
  }
}

}  // namespace

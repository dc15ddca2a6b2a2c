// Proxy discovery from the stand-in WinHTTP configuration: list parsing, the
// bypass pattern, reading once, and retrying after a failed read.
#include <gtest/gtest.h>

#include <string>

#include "libqel/alloc.h"
#include "libqel/proxy.h"
#include "platform/plat_registry.h"
#include "platform/plat_winhttp.h"
#include "tests/unit/support/test_root.h"

namespace {

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { wnq_socket_proxy_forget(); }
  void TearDown() override { wnq_socket_proxy_forget(); }
  void set_switch(const char* name, uint32_t value) {
    plat_hkey key = nullptr;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, PLAT_WINHTTP_KEY, PLAT_KEY_ALL_ACCESS, &key, nullptr), 0u);
    ASSERT_EQ(plat_reg_set_value(key, name, PLAT_REG_DWORD, &value, sizeof(value)), 0u);
    plat_reg_close_key(key);
  }
  qx_test::TempRoot root;
};

std::string lookup(const char* host, bool https) {
  const char* p = wnq_socket_get_host_proxy(host, https);
  return p ? p : "(direct)";
}

TEST_F(Proxy, ProxyListEntries) {
  struct Case {
    uint32_t access;
    const char* list;
    const char* http;
    const char* https;
  } cases[] = {
      {3, "proxy.test:3128", "proxy.test:3128", "proxy.test:3128"},
      {3, "http=hp.test:1;https=sp.test:2", "hp.test:1", "sp.test:2"},
      {3, "HTTPS=sp.test:2", "(direct)", "sp.test:2"},
      {3, "https=sp.test:2 generic.test:9", "generic.test:9", "sp.test:2"},
      {3, "ftp=f.test:21\tsocks=s.test:1080", "(direct)", "(direct)"},
      {3, "", "(direct)", "(direct)"},
      {1, "proxy.test:3128", "(direct)", "(direct)"},
      {3, ";; http=a.test:1 ;\r\nhttp=b.test:2", "a.test:1", "(direct)"},
  };
  for (const Case& c : cases) {
    wnq_socket_proxy_forget();
    ASSERT_EQ(plat_winhttp_set_default_proxy(c.access, c.list, nullptr), 0u);
    EXPECT_EQ(lookup("host.test", false), c.http) << c.list;
    EXPECT_EQ(lookup("host.test", true), c.https) << c.list;
    EXPECT_EQ(plat_winhttp_outstanding_texts(), 0) << "texts from WinHTTP must be freed";
  }
}

TEST_F(Proxy, BypassPatternText) {
  struct Case {
    const char16_t* list;
    const char* pattern;
  } cases[] = {
      {u"*.corp.test;<local>", "^(.*\\.corp\\.test|[0-9A-Za-z-_]+)$"},
      {u";;a.test  ;\tb-1.test;", "^(a\\.test|b\\-1\\.test)$"},
      {u"<LOCAL>", "^([0-9A-Za-z-_]+)$"},
      {u"h\u00e9st:80", "^(h.st\\:80)$"},
  };
  for (const Case& c : cases) {
    char* p = wnq_socket_bypass_pattern(c.list);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.pattern);
    qel_xfree(p);
  }
  EXPECT_EQ(wnq_socket_bypass_pattern(u""), nullptr);
  EXPECT_EQ(wnq_socket_bypass_pattern(nullptr), nullptr);
}

TEST_F(Proxy, BypassListIsMatchedCaseSensitivelyAgainstTheWholeHost) {
  ASSERT_EQ(plat_winhttp_set_default_proxy(3, "proxy.test:3128", "*.corp.test <local>"), 0u);
  EXPECT_EQ(lookup("build.corp.test", true), "(direct)");
  EXPECT_EQ(lookup("intranet", false), "(direct)");
  EXPECT_EQ(lookup("BUILD.CORP.TEST", true), "proxy.test:3128");
  EXPECT_EQ(lookup("corp.test.example", true), "proxy.test:3128");
  EXPECT_EQ(lookup("controller.example", false), "proxy.test:3128");
}

TEST_F(Proxy, ConfigurationIsReadOnce) {
  ASSERT_EQ(plat_winhttp_set_default_proxy(1, nullptr, nullptr), 0u);
  EXPECT_EQ(lookup("a.test", false), "(direct)");
  ASSERT_EQ(plat_winhttp_set_default_proxy(3, "proxy.test:3128", nullptr), 0u);
  EXPECT_EQ(lookup("a.test", false), "(direct)") << "no proxy is a successful read too";
}

TEST_F(Proxy, FailedReadsAreRetriedAtTheNextLookup) {
  ASSERT_EQ(plat_winhttp_set_default_proxy(3, "proxy.test:3128", nullptr), 0u);
  struct Case {
    const char* name;
    uint32_t value;
  } failures[] = {{"FailLoad", 3}, {"FailExport", 1}, {"FailCall", 5}};
  for (const Case& f : failures) {
    set_switch(f.name, f.value);
    EXPECT_EQ(lookup("a.test", false), "(direct)") << f.name;
    set_switch(f.name, 0);
    EXPECT_EQ(lookup("a.test", false), "proxy.test:3128") << f.name;
    wnq_socket_proxy_forget();
  }
  set_switch("FailLoad", 1);  // only the first library name fails
  EXPECT_EQ(lookup("a.test", false), "proxy.test:3128");
}

}  // namespace

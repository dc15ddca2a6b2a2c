// The resolver's text of a configured host: brackets and a URL-encoded zone.
#include <gtest/gtest.h>

#include <string>

#include "libqel/host_text.h"

namespace {

TEST(HostText, ResolverTextOfConfiguredHosts) {
  const struct {
    const char* host;
    const char* text;
  } cases[] = {
      {"controller.example", "controller.example"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[fe80::1%25eth0]", "fe80::1%eth0"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"fe80::1%25eth0", "fe80::1%eth0"},
      // A zone that is the number 25 is no encoding.
      {"[fe80::1%25]", "fe80::1%25"},
      {"fe80::1%2", "fe80::1%2"},
      // Only brackets around the whole text are dropped.
      {"[::1", "[::1"},
      {"::1]", "::1]"},
      {"[]", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[64] = "x";
    EXPECT_TRUE(qel_host_resolver_text(c.host, out, sizeof out)) << c.host;
    EXPECT_EQ(std::string(out), c.text) << c.host;
  }
}

TEST(HostText, TooLongIsRefusedAndEmptied) {
  char out[8] = "x";
  EXPECT_FALSE(qel_host_resolver_text("[fe80::1%25eth0]", out, sizeof out));
  EXPECT_STREQ(out, "");
  // The decoded text fits where the written one would not.
  char fits[13];
  EXPECT_TRUE(qel_host_resolver_text("[fe80::1%25eth0]", fits, sizeof fits));
  EXPECT_STREQ(fits, "fe80::1%eth0");
  EXPECT_FALSE(qel_host_resolver_text("x", out, 0));
}

}  // namespace

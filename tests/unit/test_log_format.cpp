// The logger's own formatter against vsnprintf: for each case the same text
// at every buffer size, cut where vsnprintf cuts, also where a conversion it
// does not format itself hands the rest of the line over.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "libqel/log_format.h"

namespace {

struct formatted {
  std::string text;
  uint32_t length;
};

typedef uint32_t (*vformat_fn)(char* out, uint32_t room, const char* fmt, va_list ap);

uint32_t by_vsnprintf(char* out, uint32_t room, const char* fmt, va_list ap) {
  int n = vsnprintf(out, room, fmt, ap);
  return n < 0 ? 0 : (uint32_t)n < room ? (uint32_t)n : room - 1;
}

// The text fn leaves in a buffer of room bytes, its NUL included.
formatted format_with(vformat_fn fn, uint32_t room, const char* fmt, ...) {
  std::string buf(room + 8, '#');
  va_list ap;
  va_start(ap, fmt);
  uint32_t n = fn(buf.data(), room, fmt, ap);
  va_end(ap);
  return {std::string(buf.data(), n + 1), n};
}

// Each case formats the same arguments through both at one buffer size.
#define CASE(fmt, ...) \
  {fmt, [](uint32_t r) { return format_with(log_format, r, fmt, __VA_ARGS__); }, \
   [](uint32_t r) { return format_with(by_vsnprintf, r, fmt, __VA_ARGS__); }}

struct format_case {
  const char* fmt;
  formatted (*ours)(uint32_t);
  formatted (*theirs)(uint32_t);
};

const format_case kCases[] = {
    CASE("plain text, no conversion%s", ""),
    CASE("Add docker command arg '%s'", "--port=8080"),
    CASE("    STR  '%s': '%s'", "kubernetes_pod_name", "app-7-7d9f8c6b5-71"),
    CASE("%s|%s", (const char*)nullptr, ""),
    CASE("    INT  '%s': %lld", "pid", -9223372036854775807LL - 1),
    CASE("%d %d %i %u", INT_MIN, INT_MAX, -1, UINT_MAX),
    CASE("exit status 0x%x / %X", 0xE0000009u, 0xabcdefu),
    CASE("%ld %lu %zu %llu", LONG_MIN, ULONG_MAX, (size_t)SIZE_MAX, ULLONG_MAX),
    CASE("%hd %hu %hhd %hhu", 70000, 70000, 300, 300),
    CASE("100%% of %c%c", 'o', 'k'),
    CASE("a NUL [%c] inside", 0),
    // Conversions left to vsnprintf, after and before ones formatted here.
    CASE("%s took %.3f s, %d tries", "docker", 1.25, 3),
    CASE("%08x|%-6s|%5d", 0xbeefu, "ab", 42),
    CASE("%s at %p then %s", "here", (void*)0x1234, "there"),
    CASE("%.*s!", 3, "abcdef"),
    CASE("%lc", (wint_t)'w'),
};

TEST(LogFormat, MatchesVsnprintfAtEveryBufferSize) {
  for (const format_case& c : kCases) {
    uint32_t whole = c.theirs(4096).length;
    for (uint32_t room = 2; room <= whole + 2; room++) {
      formatted a = c.ours(room), b = c.theirs(room);
      EXPECT_EQ(a.length, b.length) << "format \"" << c.fmt << "\" in " << room << " bytes";
      EXPECT_EQ(a.text, b.text) << "format \"" << c.fmt << "\" in " << room << " bytes";
    }
  }
}

}  // namespace

// Text-mode pipes of the run-time stand-in: CR LF read as LF whatever the
// read sizes, a CR held back across reads keeping its place in the text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/plat_crt.h"

namespace {

// What reads of the given sizes (the last one repeated) give for the raw
// bytes written into a text-mode pipe.
std::string read_text(const std::string& raw, const std::vector<uint32_t>& sizes) {
  int fds[2];
  EXPECT_EQ(plat_crt_pipe(fds, 4096, PLAT_O_TEXT), 0);
  EXPECT_EQ(write(fds[1], raw.data(), raw.size()), (ssize_t)raw.size());
  plat_crt_close(fds[1]);
  std::string out;
  char buf[64];
  for (size_t i = 0;; i++) {
    uint32_t n = sizes[i < sizes.size() ? i : sizes.size() - 1];
    int got = plat_crt_read(fds[0], buf, n);
    EXPECT_GE(got, 0);
    if (got <= 0) break;
    out.append(buf, (size_t)got);
  }
  plat_crt_close(fds[0]);
  return out;
}

TEST(PlatCrt, TextReadsKeepTheOrderOfAHeldCarriageReturn) {
  struct {
    const char* raw;
    std::vector<uint32_t> sizes;
    const char* text;
  } cases[] = {
      {"A\rX", {2, 1}, "A\rX"},              // the held CR comes before the next byte
      {"A\r\nB", {2, 1}, "A\nB"},            // and still pairs with an LF read alone
      {"A\r\rB", {2, 1}, "A\r\rB"},          // a CR after a held CR is held in turn
      {"A\r\r\nB", {2, 1, 1, 8}, "A\r\nB"},  // the second CR then pairs
      {"A\r", {2, 1}, "A\r"},                // a CR at the end of the data
      {"A\rX\r\nY", {2, 1, 8}, "A\rX\nY"},   // after the pair, larger reads go on translating
      {"ab\r\ncd\r\n", {3}, "ab\ncd\n"},     // pairs cut between reads
      {"ab\r\ncd", {8}, "ab\ncd"},
      {"abcdefgh", {8}, "abcdefgh"},                      // no CR: as read
      {"abcdef\r\ngh\rx\r\n", {64}, "abcdef\ngh\rx\n"},  // the first CR well inside
      {"abcdefg\r\n", {8, 8}, "abcdefg\n"},              // the only CR ends a read
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.raw, c.sizes), c.text) << c.raw;
}

}  // namespace

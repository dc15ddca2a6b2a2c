// Byte buffers, formatting, error texts and allocation.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "tests/unit/support/test_root.h"

// Copies exactly length bytes, so the buffer needs no NUL terminator.
static std::string contents(const qel_buffer& b) {
  return std::string((const char*)b.data, b.length);
}

// Traced: length 1000 needing 1001 gives 1000*5/4 = 1250; a need of 3000 is above 1250, so the
// need itself is taken; length 100 with capacity 100 needing 101 gives 125.
TEST(Buffer, GrowthFollowsFiveQuartersOfLength) {
  struct {
    uint32_t length, capacity, needed, expect;
  } cases[] = {
      {0, 0, 10, 10},          // empty buffer grows to the need
      {1000, 1000, 1001, 1250},
      {1000, 1000, 3000, 3000},
      {0, 64, 32, 64},         // at or below capacity: unchanged, even when empty
      {100, 4000, 200, 4000},
      {100, 100, 101, 125},    // base is the length, not the capacity
  };
  for (auto& c : cases) {
    qel_buffer b = {};
    // Takes 1 byte when the capacity is 0, because qel_xmalloc(0) returns nullptr.
    b.data = (uint8_t*)qel_xmalloc(c.capacity ? c.capacity : 1);
    b.length = c.length;
    b.capacity = c.capacity;
    qel_buffer_reserve(&b, c.needed);
    EXPECT_EQ(b.capacity, c.expect) << c.length << "/" << c.capacity << " need " << c.needed;
    qel_buffer_free(&b);
  }
  // 4000000000*5/4 does not fit in 32 bits; the expectation is the need itself rather than a
  // wrapped value.
  EXPECT_EQ(qel_buffer_grow_size(4000000000u, 4000000001u), 4000000001u);  // 64-bit product
}

TEST(Buffer, InsertMovesTailAndLeavesGapUncleared) {
  qel_buffer b = {};
  qel_buffer_append(&b, 4, "abcd");
  qel_buffer_insert(&b, 2, "XYZ", 3);
  EXPECT_EQ(contents(b), "abXYZcd");
  qel_buffer_free(&b);

  qel_buffer_append(&b, 4, "abcd");
  // Reserving leaves the length at 4 and the bytes above it unset, so the '#' bytes written at 4
  // and 5 stand for stale contents.
  qel_buffer_reserve(&b, 16);
  memset(b.data + 4, '#', 2);
  // Inserting at 6, beyond the length of 4, is expected to keep the gap at 4..5 as it was rather
  // than clear it.
  qel_buffer_insert(&b, 6, "ef", 2);
  ASSERT_EQ(b.length, 8u);
  EXPECT_EQ(contents(b), "abcd##ef");
  qel_buffer_free(&b);
}

TEST(Buffer, AppendFile) {
  qx_test::TempRoot root;
  std::string empty = root.file("empty"), data = root.file("data");
  qx_test::write_file(empty, "");
  std::string big(5000, 'x');
  qx_test::write_file(data, big);

  qel_buffer b = {};
  qel_buffer_append(&b, 2, "ab");
  EXPECT_EQ(qel_buffer_append_file(empty.c_str(), &b), 0);
  EXPECT_EQ(contents(b), "ab");
  EXPECT_EQ(qel_buffer_append_file(root.file("missing").c_str(), &b), ENOENT);
  // A null path reports ENOENT, just as a missing file does.
  EXPECT_EQ(qel_buffer_append_file(nullptr, &b), ENOENT);
  EXPECT_EQ(contents(b), "ab");
  EXPECT_EQ(qel_buffer_append_file(data.c_str(), &b), 0);
  EXPECT_EQ(contents(b), "ab" + big);
  qel_buffer_free(&b);

  // A pipe has no size: it is read in pieces.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], big.data(), 3000), 3000);
  close(fds[1]);
  // Opens the pipe's read end again through its /proc name, which gives a path with no size to
  // read.
  std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(qel_buffer_append_file(path.c_str(), &b), 0);
  EXPECT_EQ(contents(b), big.substr(0, 3000));
  close(fds[0]);
  qel_buffer_free(&b);

  // A read error restores the length.
  qel_buffer_append(&b, 1, "z");
  // A directory opens but cannot be read, so EISDIR is reported and the earlier "z" must survive.
  EXPECT_EQ(qel_buffer_append_file(root.path().c_str(), &b), EISDIR);
  EXPECT_EQ(contents(b), "z");
  qel_buffer_free(&b);
}

TEST(Format, SnprintfReportsWholeLength) {
  char buf[5];
  EXPECT_EQ(qel_snprintf(nullptr, 0, "%s", "abcdefgh"), 8);
  // The result counts all 8 characters, as C snprintf does, while the 5-byte buffer holds 4 and a
  // terminator.
  EXPECT_EQ(qel_snprintf(buf, sizeof buf, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(qel_snprintf(buf, sizeof buf, "%d", 42), 2);
  EXPECT_STREQ(buf, "42");
}

TEST(Format, StrerrorHasNumberAndText) {
  EXPECT_STREQ(qel_strerror(ENOENT), "(2) No such file or directory");
  std::string unknown = qel_strerror(99999);
  // For an unknown number only the "(99999) " prefix is fixed; the text after it must not end in a
  // space.
  EXPECT_EQ(unknown.rfind("(99999) ", 0), 0u);
  EXPECT_NE(unknown.back(), ' ');
}

TEST(Alloc, ZeroSizesAndNull) {
  EXPECT_EQ(qel_xmalloc(0), nullptr);
  EXPECT_EQ(qel_xcalloc(0, 8), nullptr);
  EXPECT_EQ(qel_xcalloc(8, 0), nullptr);
  void* p = qel_xmalloc(16);
  EXPECT_EQ(qel_xrealloc(p, 0), nullptr);
  // A null source gives an empty string that the caller frees.
  char* s = qel_xstrdup(nullptr);
  EXPECT_STREQ(s, "");
  qel_xfree(s);
  qel_xfree(nullptr);
}

TEST(AllocDeathTest, FailureIsReportedAndFatal) {
  // A root is made for this test, as for the others that need the system layer's state.
  qx_test::TempRoot root;
  // A request no allocator can satisfy.
  EXPECT_DEATH(qel_xmalloc((size_t)1 << 62), "libqel: \\(12\\) malloc\\(\\)");
  // 2^31 times 2^31 asks for 2^62 bytes in total.
  EXPECT_DEATH(qel_xcalloc((size_t)1 << 31, (size_t)1 << 31), "\\(12\\) calloc\\(\\)");
}

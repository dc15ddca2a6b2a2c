// The deflate stream: zlib inflates what it wrote at every level, levels are
// clamped, the stream is reused between packets, and level 0 copies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "libqel/alloc.h"
#include "libqel/compress.h"
#include "tests/unit/support/packet_wire.h"

namespace {

std::string inflate_all(const qel_buffer& buf) {
  return qx_test::inflate_all(std::string((const char*) buf.data, buf.length));
}

// Something compressible but not trivial, larger than one output chunk.
std::string sample(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "field-" + std::to_string(x % 997) + ";";
  }
  s.resize(n);
  return s;
}

// Builds one packet the way the packet layer does: pieces, then a finish.
void compress_packet(qel_compress** rec, int level, const std::string& data, qel_buffer* out) {
  qel_compress_reset_ex(level, rec);
  size_t piece = 70000;
  for (size_t off = 0; off < data.size(); off += piece) {
    size_t n = std::min(piece, data.size() - off);
    qel_compress_append(out, *rec, data.data() + off, (int32_t) n, (int32_t) n / 8, Z_NO_FLUSH);
  }
  qel_compress_append(out, *rec, nullptr, 0, 0, Z_FINISH);
}

TEST(Compress, EveryLevelRoundTripsWithItsHeader) {
  struct Case {
    int asked, used;
    int header2;  // second zlib header byte; -1 for a plain copy
  } cases[] = {{-3, 0, -1}, {0, 0, -1}, {1, 1, 0x01}, {2, 2, 0x5e}, {3, 3, 0x5e}, {4, 4, 0x5e},
               {5, 5, 0x5e}, {6, 6, 0x9c}, {7, 7, 0xda}, {8, 8, 0xda}, {9, 9, 0xda}, {12, 9, 0xda}};
  std::string data = sample(300000);
  for (const Case& c : cases) {
    qel_compress* rec = nullptr;
    qel_buffer out = {};
    compress_packet(&rec, c.asked, data, &out);
    EXPECT_EQ(rec->level, c.used) << "level " << c.asked;
    if (c.header2 < 0) {
      EXPECT_EQ(std::string((char*) out.data, out.length), data) << "level " << c.asked;
    } else {
      ASSERT_GE(out.length, 2u);
      EXPECT_EQ(out.data[0], 0x78);
      EXPECT_EQ(out.data[1], c.header2) << "level " << c.asked;
      EXPECT_LT(out.length, data.size());
      EXPECT_EQ(inflate_all(out), data) << "level " << c.asked;
    }
    qel_buffer_free(&out);
  }
}

TEST(Compress, EachPacketIsAStreamOfItsOwnAndLevelChangesTakeEffect) {
  qel_compress* rec = nullptr;
  std::string first = sample(50000), second = sample(20000) + "tail";
  qel_buffer a = {}, b = {}, c = {};
  compress_packet(&rec, 6, first, &a);
  void* state = rec->stream;
  compress_packet(&rec, 6, second, &b);
  EXPECT_EQ(rec->stream, state) << "same level must reuse the zlib state";
  EXPECT_EQ(inflate_all(a), first);
  EXPECT_EQ(inflate_all(b), second);
  compress_packet(&rec, 0, second, &c);
  EXPECT_EQ(rec->level, 0);
  EXPECT_EQ(rec->stream, nullptr);
  EXPECT_EQ(std::string((char*) c.data, c.length), second);
  qel_buffer_free(&a);
  qel_buffer_free(&b);
  qel_buffer_free(&c);
}

TEST(Compress, EmptyStreamAndEmptyAppends) {
  qel_compress* rec = nullptr;
  qel_buffer out = {};
  qel_compress_reset_ex(6, &rec);
  qel_compress_append(&out, rec, "x", 0, 0, Z_NO_FLUSH);
  qel_compress_append(&out, rec, "x", -5, 0, Z_NO_FLUSH);
  EXPECT_EQ(out.length, 0u);
  qel_compress_append(&out, rec, nullptr, 0, 0, Z_FINISH);
  const uint8_t smallest[] = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(out.length, sizeof(smallest));
  EXPECT_EQ(memcmp(out.data, smallest, sizeof(smallest)), 0);
  // A negative size on the finishing call reads nothing.
  out.length = 0;
  qel_compress_reset_ex(6, &rec);
  qel_compress_append(&out, rec, "abc", -1, 0, Z_FINISH);
  EXPECT_EQ(inflate_all(out), "");
  qel_buffer_free(&out);
}

TEST(Compress, WholeDocumentInOneFinishCall) {
  qel_compress* rec = nullptr;
  qel_buffer out = {};
  std::string doc = sample(1 << 20);
  qel_compress_reset_ex(9, &rec);
  qel_compress_append(&out, rec, doc.data(), (int32_t) doc.size(), (int32_t) doc.size() / 8, Z_FINISH);
  EXPECT_EQ(inflate_all(out), doc);
  qel_buffer_free(&out);
}

}  // namespace

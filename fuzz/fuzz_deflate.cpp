// Packet compression: the input deflated at the level of its first byte, in
// chunks of the second, inflates back to itself.
#include <zlib.h>

#include <cstring>
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "libqel/compress.h"

static std::string inflate_all(const qel_buffer& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) __builtin_trap();
  std::string out;
  z.next_in = in.data;
  z.avail_in = in.length;
  int rc;
  do {
    char buf[16384];
    z.next_out = (Bytef*)buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) __builtin_trap();
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  if (size < 2) return 0;
  static qel_compress* rec = nullptr;  // one stream per user, reused as the packet layer does
  int level = data[0] % 10;
  size_t chunk = data[1] ? data[1] : 256;
  data += 2;
  size -= 2;
  qel_compress_reset_ex(level, &rec);
  qel_buffer out = {};
  size_t at = 0;
  do {
    size_t n = size - at < chunk ? size - at : chunk;
    bool last = at + n == size;
    qel_compress_append(&out, rec, data + at, (int32_t)n, (int32_t)chunk, last ? Z_FINISH : Z_NO_FLUSH);
    at += n;
  } while (at < size);
  std::string back = level ? inflate_all(out) : std::string((const char*)out.data, out.length);
  if (back.size() != size || memcmp(back.data(), data, size) != 0) __builtin_trap();
  qel_buffer_free(&out);
  return 0;
}

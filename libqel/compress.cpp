// Packet compression: a thin wrapper over zlib's deflate that writes one zlib
// stream (RFC 1950) into a qel_buffer, reused across packets.
#include "libqel/compress.h"

#include <zlib.h>

#include <cstring>

#include "libqel/alloc.h"
#include "libqel/log.h"

constexpr int32_t COMPRESS_MIN_CHUNK = 16384;

static voidpf compress_zalloc(voidpf opaque, uInt items, uInt size) {
  // items times size is computed in size_t; a zero-byte request returns Z_NULL instead of
  // allocating.
  size_t bytes = (size_t) items * size;
  if (bytes == 0) return Z_NULL;
  return qel_xmalloc(bytes);
}

static void compress_zfree(voidpf opaque, voidpf block) { qel_xfree(block); }

static const char* compress_msg(const z_stream* zs) { return zs->msg ? zs->msg : ""; }

// Starts a deflate state at level; false (and a zeroed stream) when zlib refuses.
static bool compress_start(z_stream* zs, int32_t level) {
  // Cleared so opaque is NULL. windowBits 15 with memory level 8 makes deflate write a
  // zlib-wrapped stream.
  memset(zs, 0, sizeof(*zs));
  zs->zalloc = compress_zalloc;
  zs->zfree = compress_zfree;
  int rc = deflateInit2(zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) return true;
  qel_log_write(__func__, QEL_LOG_WARNING, "QEL01800", 0, false,
                "Could not initialize compression level %d: (%d) %s", level, rc, compress_msg(zs));
  // Cleared again after a refusal so no half-built state remains in the stream.
  memset(zs, 0, sizeof(*zs));
  return false;
}

void qel_compress_reset_ex(int32_t level, qel_compress** holder) {
  if (!*holder) *holder = (qel_compress*) qel_xcalloc(1, sizeof(qel_compress));
  qel_compress* rec = *holder;
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  // A change of level ends the old state and builds a new one; an unchanged level only resets the
  // existing stream for the next packet.
  if (level != rec->level) {
    if (rec->level != 0) {
      deflateEnd((z_stream*) rec->stream);
      qel_xfree(rec->stream);
      rec->stream = nullptr;
    }
    if (level != 0) {
      rec->stream = qel_xcalloc(1, sizeof(z_stream));
      if (!compress_start((z_stream*) rec->stream, level)) {
        qel_xfree(rec->stream);
        rec->stream = nullptr;
        // A refused level falls back to 0, so later appends copy the data uncompressed.
        level = 0;
      }
    }
    rec->level = level;
    return;
  }
  if (level == 0) return;
  z_stream* zs = (z_stream*) rec->stream;
  if (deflateReset(zs) != Z_OK)
    qel_die(0, "Could not reset the compression stream: %s", compress_msg(zs));
}

void qel_compress_append(qel_buffer* out, qel_compress* rec, const void* data, int32_t size,
                         int32_t chunk_hint, int flush) {
  if (size < 0) size = 0;
  if (rec->level == 0) {
    if (size > 0) qel_buffer_append(out, (uint32_t) size, data);
    return;
  }
  if (size == 0 && flush == Z_NO_FLUSH) return;
  z_stream* zs = (z_stream*) rec->stream;
  zs->next_in = (Bytef*) data;
  zs->avail_in = (uInt) size;
  // Only the first round can use a larger hint; every later round reserves COMPRESS_MIN_CHUNK more
  // bytes.
  uint32_t chunk = chunk_hint > COMPRESS_MIN_CHUNK ? (uint32_t) chunk_hint : COMPRESS_MIN_CHUNK;
  int rc;
  bool filled;
  do {
    qel_buffer_reserve(out, out->length + chunk);
    zs->next_out = out->data + out->length;
    zs->avail_out = chunk;
    rc = deflate(zs, flush);
    filled = zs->avail_out == 0;
    if (rc == Z_OK || rc == Z_STREAM_END) out->length += chunk - zs->avail_out;
    chunk = COMPRESS_MIN_CHUNK;
  } while ((rc == Z_OK || rc == Z_BUF_ERROR) && (filled || zs->avail_in > 0 || flush == Z_FINISH));
  bool done_input = zs->avail_in == 0;
  // Cleared so the stream keeps no pointer into the caller's data or into out between calls.
  zs->next_in = Z_NULL;
  zs->avail_in = 0;
  zs->next_out = Z_NULL;
  zs->avail_out = 0;
  // Z_BUF_ERROR with all input taken only says deflate had nothing to add.
  bool ok = flush == Z_FINISH ? rc == Z_STREAM_END
                              : rc == Z_OK || (rc == Z_BUF_ERROR && done_input);
  if (!ok) qel_die(0, "Could not compress %d bytes of data: %s", size, compress_msg(zs));
}

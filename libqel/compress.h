// Deflate side of packet compression: one reusable zlib stream per user,
// appended to a growable buffer while a packet or document is built.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"

// One stream per user; created by the first reset and kept for the process.
struct qel_compress {
  void* stream;   // the zlib deflate state (a z_stream), NULL at level 0
  int32_t level;  // 0: no compression; 1-9: the zlib level in force
};

// Makes *holder ready for a new stream at level (clamped to 0..9), creating
// the record when *holder is NULL. A level zlib refuses leaves level 0.
void qel_compress_reset_ex(int32_t level, qel_compress** holder);

// Appends the compressed form of size bytes to out; flush is zlib's
// Z_NO_FLUSH while more follows, Z_FINISH for the last call of a stream.
// Level 0 copies the data. A negative size is taken as 0. Deflate failures
// end the process.
void qel_compress_append(qel_buffer* out, qel_compress* rec, const void* data, int32_t size,
                         int32_t chunk_hint, int flush);

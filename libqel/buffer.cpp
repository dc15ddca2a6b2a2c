// Growable byte buffers, bounded formatting and C run-time error texts.
#include "libqel/buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libqel/alloc.h"
#include "platform/plat_crt.h"

uint32_t qel_buffer_grow_size(uint32_t length, uint32_t needed) {
  // Computed in 64 bits so that length * 5 fits. For example, length 100 needing 101 gives 125,
  // but length 100 needing 300 gives exactly 300.
  uint32_t quarter_more = (uint32_t)((uint64_t)length * 5 / 4);
  return needed > quarter_more ? needed : quarter_more;
}

void qel_buffer_reserve(qel_buffer* buf, uint32_t needed) {
  if (needed <= buf->capacity) return;
  // Growth is measured from length, not from the current capacity. A failed realloc ends the
  // process, so reserve never reports a failure.
  uint32_t capacity = qel_buffer_grow_size(buf->length, needed);
  buf->data = (uint8_t*)qel_xrealloc(buf->data, capacity);
  buf->capacity = capacity;
}

// The sum of two 32-bit sizes; a total past 4 GiB cannot be allocated.
static uint32_t checked_total(uint32_t a, uint32_t b) {
  // A total past 32 bits ends the process with the same report as a failed allocation.
  if ((uint64_t)a + b > UINT32_MAX) qel_die(12, "realloc()");
  return a + b;
}

void qel_buffer_append(qel_buffer* buf, uint32_t count, const void* bytes) {
  // With count 0 nothing is reserved or copied, so bytes may then be NULL.
  if (count == 0) return;
  qel_buffer_reserve(buf, checked_total(buf->length, count));
  memcpy(buf->data + buf->length, bytes, count);
  buf->length += count;
}

void qel_buffer_insert(qel_buffer* buf, uint32_t position, const void* bytes, uint32_t count) {
  // Example: with length 4, position 10 and count 3, base is 10 and the new length is 13.
  uint32_t base = position > buf->length ? position : buf->length;
  uint32_t length = checked_total(base, count);
  qel_buffer_reserve(buf, length);
  // The tail moves up by count and overlaps itself, hence memmove.
  if (position < buf->length)
    memmove(buf->data + position + count, buf->data + position, buf->length - position);
  if (count) memcpy(buf->data + position, bytes, count);
  buf->length = length;
}

void qel_buffer_free(qel_buffer* buf) {
  qel_xfree(buf->data);
  buf->data = nullptr;
  buf->length = buf->capacity = 0;
}

// Reads a regular file in one read of its size.
static int read_whole(FILE* f, uint64_t size, qel_buffer* buf) {
  if (size == 0) return 0;
  if ((uint64_t)buf->length + size > UINT32_MAX) return EFBIG;
  qel_buffer_reserve(buf, buf->length + (uint32_t)size);
  // The length grows only by what fread returned; a read error is caught afterwards by the ferror
  // check in qel_buffer_append_file.
  buf->length += (uint32_t)fread(buf->data + buf->length, 1, (size_t)size, f);
  return 0;
}

// Reads a stream of unknown size in pieces of 2048 bytes.
static int read_pieces(FILE* f, qel_buffer* buf) {
  enum { PIECE = 2048 };
  size_t got;
  do {
    if ((uint64_t)buf->length + PIECE > UINT32_MAX) return EFBIG;
    qel_buffer_reserve(buf, buf->length + PIECE);
    got = fread(buf->data + buf->length, 1, PIECE, f);
    buf->length += (uint32_t)got;
  } while (got == PIECE);
  return 0;
}

int qel_buffer_append_file(const char* path, qel_buffer* buf) {
  FILE* f = fopen(path ? path : "", "rb");
  if (!f) return errno;
  uint32_t length_at_entry = buf->length;
  uint64_t size;
  int err;
  if (plat_crt_file_size(fileno(f), &size))
    err = read_whole(f, size, buf);
  else
    err = read_pieces(f, buf);
  // A stream error that leaves errno at 0 is still reported, as EIO.
  if (!err && ferror(f)) err = errno ? errno : EIO;
  // On error only the length is restored; the capacity the reads grew is kept.
  if (err) buf->length = length_at_entry;
  fclose(f);
  return err;
}

int qel_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Size 0 passes a NULL buffer and a NULL buffer passes size 0, so in either case vsnprintf only
  // measures the text.
  int n = vsnprintf(size ? buf : nullptr, buf ? size : 0, fmt, ap);
  va_end(ap);
  return n;
}

char* qel_error_text_buffer() {
  static thread_local char text[QEL_ERROR_TEXT_SIZE];
  return text;
}

const char* qel_strerror(int errnum) {
  char* out = qel_error_text_buffer();
  char tmp[256];
  // The char* result is used as it is: it may point into tmp or to a text owned by the run-time
  // library.
  const char* text = strerror_r(errnum, tmp, sizeof tmp);
  int n = snprintf(out, QEL_ERROR_TEXT_SIZE, "(%d) %s", errnum, text);
  // snprintf returns the untruncated length, so it is clamped to the 1023 bytes actually stored.
  size_t len = n < 0 ? 0 : (size_t)n >= QEL_ERROR_TEXT_SIZE ? QEL_ERROR_TEXT_SIZE - 1 : (size_t)n;
  // Trailing spaces and \t through \r are trimmed. For example, "(5) Input/output error\n" loses
  // its final line feed.
  while (len > 0 && (out[len - 1] == ' ' || (out[len - 1] >= '\t' && out[len - 1] <= '\r')))
    out[--len] = '\0';
  return out;
}

// Growable byte buffers, bounded formatting and C run-time error texts.
#pragma once
#include <cstddef>
#include <cstdint>

// A plain record owned by whoever declares it. An empty buffer is all zero;
// the owner frees data with qel_xfree and zeroes the fields.
struct qel_buffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
};

// Makes capacity at least needed: the larger of needed and length * 5 / 4.
void qel_buffer_reserve(qel_buffer* buf, uint32_t needed);
void qel_buffer_append(qel_buffer* buf, uint32_t count, const void* bytes);
// Copies count bytes to position, moving any tail up; the new length is
// max(length, position) + count.
void qel_buffer_insert(qel_buffer* buf, uint32_t position, const void* bytes, uint32_t count);
// Appends a whole file; returns 0 or an errno value (the buffer's length is
// then as it was). NULL path is taken as "".
int qel_buffer_append_file(const char* path, qel_buffer* buf);
// The capacity a buffer of this length grows to when it needs `needed`.
uint32_t qel_buffer_grow_size(uint32_t length, uint32_t needed);
void qel_buffer_free(qel_buffer* buf);

// 32-bit integers in the big-endian order of packet and log-record framing.
// Inline: the log ring reads a record header for every line it takes.
inline void qel_put_be32(uint8_t* out, uint32_t v) {
  out[0] = (uint8_t)(v >> 24);
  out[1] = (uint8_t)(v >> 16);
  out[2] = (uint8_t)(v >> 8);
  out[3] = (uint8_t)v;
}
inline uint32_t qel_get_be32(const uint8_t* in) {
  return (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3];
}

// snprintf that always NUL-terminates and returns the length of the whole
// text (the caller compares it with size); negative on a format error.
int qel_snprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// "(%d) %s" with the C run-time text of errnum, in the buffer shared with
// wnq_system_strerror; valid until the next call of either.
const char* qel_strerror(int errnum);

// The 1024-byte text buffer that qel_strerror and wnq_system_strerror share.
// It is thread-local, so a worker thread's error text never overwrites one
// that another thread is still formatting.
enum { QEL_ERROR_TEXT_SIZE = 1024 };
char* qel_error_text_buffer();

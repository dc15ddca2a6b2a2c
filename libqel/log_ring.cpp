// The logger's in-memory ring of records, which the packet sender hands to
// the controller; records reach it through its repeated-message detector
// (log_repeat.h). All of it runs under the process lock.
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/log_repeat.h"
#include "libqel/log_ring.h"

// Records follow each other without gaps in an area of `size` bytes, filled
// circularly; a record may wrap from the end of the area to its start. The
// storage covers [0, length) of the area and grows on demand up to size.
struct log_ring {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
  uint32_t size;  // 0: no ring
  uint32_t read;  // start of the oldest record
  uint32_t write;
  uint32_t used;  // bytes held
  uint32_t count;
  bool sending;
  uint32_t handed_out;  // records of the send under way that are still here
};

static log_ring g_ring;
static bool g_suppressed;

uint32_t log_record_seal(uint8_t* record, uint32_t length, uint32_t time) {
  uint32_t total = LOG_RECORD_HEADER + ((length + 4) & ~3u);
  memset(record + LOG_RECORD_HEADER + length, 0, total - LOG_RECORD_HEADER - length);
  qel_put_be32(record, total);
  qel_put_be32(record + 4, time);
  return total;
}

// ---- the ring ----

bool log_ring_exists() { return g_ring.size != 0; }

// The length of the record at an offset; its header may wrap.
static uint32_t ring_record_length(uint32_t offset) {
  if (offset <= g_ring.size - 4) return qel_get_be32(g_ring.data + offset);
  uint8_t header[4];
  for (uint32_t i = 0; i < 4; i++) header[i] = g_ring.data[(offset + i) % g_ring.size];
  return qel_get_be32(header);
}

static void ring_drop_oldest() {
  uint32_t length = ring_record_length(g_ring.read);
  g_ring.read = (g_ring.read + length) % g_ring.size;
  g_ring.used -= length;
  g_ring.count--;
  if (g_ring.sending && g_ring.handed_out > 0) g_ring.handed_out--;
}

// Makes the storage cover [0, needed) of the area.
static void ring_cover(uint32_t needed) {
  if (needed <= g_ring.length) return;
  if (needed > g_ring.capacity) {
    uint32_t capacity = qel_buffer_grow_size(g_ring.capacity, needed);
    if (capacity < LOG_RING_MIN) capacity = LOG_RING_MIN;
    if (capacity > g_ring.size) capacity = g_ring.size;
    g_ring.data = (uint8_t*)qel_xrealloc(g_ring.data, capacity);
    g_ring.capacity = capacity;
  }
  g_ring.length = needed;
}

static void ring_put(const uint8_t* record) {
  uint32_t length = qel_get_be32(record);
  uint32_t end = g_ring.size - g_ring.write;
  ring_cover(length < end ? g_ring.write + length : g_ring.size);
  while (length > g_ring.size - g_ring.used) ring_drop_oldest();
  uint32_t first = length < end ? length : end;
  memcpy(g_ring.data + g_ring.write, record, first);
  memcpy(g_ring.data, record + first, length - first);
  g_ring.write = (g_ring.write + length) % g_ring.size;
  g_ring.used += length;
  g_ring.count++;
}

// The ring's detector passes records on into the ring.
static log_repeat g_detector = {{}, 0, 0, 0, 0, ring_put};

static void detector_clear() { log_repeat_clear(&g_detector); }

void log_ring_free() {
  qel_xfree(g_ring.data);
  memset(&g_ring, 0, sizeof g_ring);
  detector_clear();
}

void log_ring_resize(uint32_t size) {
  if (size < LOG_RING_MIN) size = LOG_RING_MIN;
  if (!log_ring_exists()) {
    memset(&g_ring, 0, sizeof g_ring);
    g_ring.size = size;
    detector_clear();
    return;
  }
  if (size == g_ring.size) return;
  while (g_ring.used > size) ring_drop_oldest();
  uint32_t capacity = g_ring.used > LOG_RING_MIN ? g_ring.used : LOG_RING_MIN;
  uint8_t* data = (uint8_t*)qel_xmalloc(capacity);
  uint32_t end = g_ring.size - g_ring.read;
  uint32_t first = g_ring.used < end ? g_ring.used : end;
  if (g_ring.used > 0) {
    memcpy(data, g_ring.data + g_ring.read, first);
    memcpy(data + first, g_ring.data, g_ring.used - first);
  }
  qel_xfree(g_ring.data);
  g_ring.data = data;
  g_ring.capacity = capacity;
  g_ring.length = g_ring.used;
  g_ring.size = size;
  g_ring.read = 0;
  g_ring.write = g_ring.used % size;
}

bool log_ring_suppressed() { return g_suppressed; }
void log_ring_set_suppressed(bool suppressed) { g_suppressed = suppressed; }

// ---- the repeated-message detector ----

void log_ring_add(const uint8_t* record) { log_repeat_add(&g_detector, record); }

// A flush while ring writes are suppressed (a send or a configuration under
// way) would lose the run; it waits for the next call instead.
void log_ring_flush_repeated() {
  if (log_ring_exists() && !g_suppressed) log_repeat_flush(&g_detector);
}

// ---- handing the ring to the packet sender ----

bool qel_log_ring_take(qel_log_spans* spans) {
  qel_lock_process();
  *spans = qel_log_spans{};
  if (!log_ring_exists()) return false;
  g_ring.handed_out = g_ring.count;
  g_ring.sending = true;
  g_suppressed = true;
  if (g_ring.count == 0) return false;
  spans->first = g_ring.data + g_ring.read;
  if (g_ring.read < g_ring.write) {
    spans->first_length = g_ring.write - g_ring.read;
  } else {
    spans->first_length = g_ring.size - g_ring.read;
    spans->second = g_ring.data;
    spans->second_length = g_ring.write;
  }
  return true;
}

void qel_log_ring_end_take() {
  g_suppressed = false;
  qel_unlock_process();
}

void qel_log_ring_commit() {
  qel_lock_process();
  if (log_ring_exists() && g_ring.sending) {
    uint32_t sent = g_ring.handed_out;
    g_ring.sending = false;
    g_ring.handed_out = 0;
    while (sent-- > 0 && g_ring.count > 0) ring_drop_oldest();
    if (g_ring.count == 0) {
      g_ring.read = 0;
      g_ring.write = 0;
      g_ring.length = 0;
    }
  }
  qel_unlock_process();
}

void qel_log_ring_release() {
  qel_lock_process();
  g_ring.sending = false;
  g_ring.handed_out = 0;
  qel_unlock_process();
}

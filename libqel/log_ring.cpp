// The logger's in-memory ring of records, which the packet sender hands to
// the controller, and the detector that collapses runs of repeated messages
// into one summary record. All of it runs under the process lock.
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/log_ring.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_process.h"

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

// The window of up to 8 recent distinct records, oldest first, held in slots
// start, start + 1, ... (mod 8). While a repetition runs (run > 0), the next
// record is expected to equal window entry `expected`.
constexpr uint32_t LOG_WINDOW = 8;
struct log_detector {
  uint8_t slots[LOG_WINDOW][LOG_RECORD_MAX];
  uint32_t start;
  uint32_t entries;
  uint32_t expected;
  uint32_t run;
};

static log_ring g_ring;
static log_detector g_detector;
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

static void detector_clear() { memset(&g_detector, 0, sizeof g_detector); }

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

static uint8_t* window_entry(uint32_t i) {
  return g_detector.slots[(g_detector.start + i) % LOG_WINDOW];
}

static bool same_text(const uint8_t* a, const uint8_t* b) {
  uint32_t length = qel_get_be32(a);
  return length == qel_get_be32(b) &&
         memcmp(a + LOG_RECORD_HEADER, b + LOG_RECORD_HEADER, length - LOG_RECORD_HEADER) == 0;
}

static void take_time(uint8_t* entry, const uint8_t* record) { memcpy(entry + 4, record + 4, 4); }

// Ends a running repetition: the summary, then the entries of an unfinished
// round already seen, which become the whole window.
static void detector_flush() {
  if (g_detector.run > 1) {
    uint8_t summary[LOG_RECORD_MAX];
    char* text = (char*)summary + LOG_RECORD_HEADER;
    uint32_t room = LOG_RECORD_MAX - LOG_RECORD_HEADER;
    int n = qel_snprintf(text, room,
                         "%s[%d]: QEL00900I [%s] Last %u messages repeated %u more times",
                         wnq_system_program_tag(), (int)plat_current_process_id(), "qel_log_flush_repeated",
                         g_detector.entries, g_detector.run - 1);
    uint32_t length = n < 0 ? 0 : (uint32_t)n < room ? (uint32_t)n : room - 1;
    log_record_seal(summary, length, qel_get_be32(window_entry(g_detector.entries - 1) + 4));
    ring_put(summary);
  }
  if (g_detector.run > 0) {
    for (uint32_t i = 0; i < g_detector.expected; i++) ring_put(window_entry(i));
    g_detector.run = 0;
    g_detector.entries = g_detector.expected;
    g_detector.expected = 0;
  }
}

// A record equal to a window entry starts a repetition there; entries older
// than the match leave the window.
static bool detector_start_run(const uint8_t* record) {
  for (uint32_t i = g_detector.entries; i-- > 0;) {
    if (!same_text(window_entry(i), record)) continue;
    g_detector.start = (g_detector.start + i) % LOG_WINDOW;
    g_detector.entries -= i;
    take_time(window_entry(0), record);
    g_detector.run = 1;
    g_detector.expected = 1 % g_detector.entries;
    if (g_detector.expected == 0) g_detector.run++;
    return true;
  }
  return false;
}

void log_ring_add(const uint8_t* record) {
  if (g_detector.run > 0) {
    uint8_t* entry = window_entry(g_detector.expected);
    if (same_text(entry, record)) {
      take_time(entry, record);
      g_detector.expected = (g_detector.expected + 1) % g_detector.entries;
      if (g_detector.expected == 0) g_detector.run++;
      return;
    }
    detector_flush();
  }
  if (detector_start_run(record)) return;
  if (g_detector.entries == LOG_WINDOW) {
    g_detector.start = (g_detector.start + 1) % LOG_WINDOW;
    g_detector.entries--;
  }
  memcpy(window_entry(g_detector.entries), record, qel_get_be32(record));
  g_detector.entries++;
  ring_put(record);
}

// A flush while ring writes are suppressed (a send or a configuration under
// way) would lose the run; it waits for the next call instead.
void qel_log_flush_repeated() {
  qel_lock_process();
  if (log_ring_exists() && !g_suppressed) detector_flush();
  qel_unlock_process();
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

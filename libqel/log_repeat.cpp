// The repeated-message detector: a window of recent distinct records; a
// record that equals one of them starts a repetition, and the records that
// follow the window round after round are counted instead of passed on,
// until one differs or a flush ends the run with a summary record.
#include "libqel/log_repeat.h"

#include <cstring>

#include "libqel/buffer.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_process.h"

void log_repeat_clear(log_repeat* d) {
  void (*emit)(const uint8_t*) = d->emit;
  memset(d, 0, sizeof *d);
  d->emit = emit;
}

static uint8_t* window_entry(log_repeat* d, uint32_t i) {
  return d->slots[(d->start + i) % LOG_REPEAT_WINDOW];
}

static bool same_text(const uint8_t* a, const uint8_t* b) {
  uint32_t length = qel_get_be32(a);
  return length == qel_get_be32(b) &&
         memcmp(a + LOG_RECORD_HEADER, b + LOG_RECORD_HEADER, length - LOG_RECORD_HEADER) == 0;
}

static void take_time(uint8_t* entry, const uint8_t* record) { memcpy(entry + 4, record + 4, 4); }

// The summary of the rounds counted so far; the run goes on from there.
void log_repeat_tell(log_repeat* d) {
  if (d->run <= 1) return;
  uint8_t summary[LOG_RECORD_MAX];
  char* text = (char*)summary + LOG_RECORD_HEADER;
  uint32_t room = LOG_RECORD_MAX - LOG_RECORD_HEADER;
  int n = qel_snprintf(text, room,
                       "%s[%d]: QEL00900I [%s] Last %u messages repeated %u more times",
                       wnq_system_program_tag(), (int)plat_current_process_id(), "qel_log_flush_repeated",
                       d->entries, d->run - 1);
  uint32_t length = n < 0 ? 0 : (uint32_t)n < room ? (uint32_t)n : room - 1;
  log_record_seal(summary, length, qel_get_be32(window_entry(d, d->entries - 1) + 4));
  d->run = 1;
  d->emit(summary);
}

bool log_repeat_holds(const log_repeat* d) { return d->run > 1 || (d->run > 0 && d->expected > 0); }

// The summary, then the entries of an unfinished round already seen, which
// become the whole window.
void log_repeat_flush(log_repeat* d) {
  log_repeat_tell(d);
  if (d->run > 0) {
    for (uint32_t i = 0; i < d->expected; i++) d->emit(window_entry(d, i));
    d->run = 0;
    d->entries = d->expected;
    d->expected = 0;
  }
}

// A record equal to a window entry starts a repetition there; entries older
// than the match leave the window.
static bool start_run(log_repeat* d, const uint8_t* record) {
  for (uint32_t i = d->entries; i-- > 0;) {
    if (!same_text(window_entry(d, i), record)) continue;
    d->start = (d->start + i) % LOG_REPEAT_WINDOW;
    d->entries -= i;
    take_time(window_entry(d, 0), record);
    d->run = 1;
    d->expected = 1 % d->entries;
    if (d->expected == 0) d->run++;
    return true;
  }
  return false;
}

void log_repeat_add(log_repeat* d, const uint8_t* record) {
  if (d->run > 0) {
    uint8_t* entry = window_entry(d, d->expected);
    if (same_text(entry, record)) {
      take_time(entry, record);
      d->expected = (d->expected + 1) % d->entries;
      if (d->expected == 0) d->run++;
      return;
    }
    log_repeat_flush(d);
  }
  if (start_run(d, record)) return;
  if (d->entries == LOG_REPEAT_WINDOW) {
    d->start = (d->start + 1) % LOG_REPEAT_WINDOW;
    d->entries--;
  }
  memcpy(window_entry(d, d->entries), record, qel_get_be32(record));
  d->entries++;
  d->emit(record);
}

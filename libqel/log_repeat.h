// Inside the logger only (log.cpp and log_ring.cpp): the repeated-message
// detector, which collapses runs of repeated records into one summary
// record. The ring has one; the warnings that go to standard error where
// other lines do not (a service's journal) have another, so that a retry
// loop does not flood it. Every function here runs under the process lock.
#pragma once
#include <cstdint>

#include "libqel/log_ring.h"

// The window of up to 8 recent distinct records, oldest first, held in slots
// start, start + 1, ... (mod 8). While a repetition runs (run > 0), the next
// record is expected to equal window entry `expected`.
constexpr uint32_t LOG_REPEAT_WINDOW = 8;
struct log_repeat {
  uint8_t slots[LOG_REPEAT_WINDOW][LOG_RECORD_MAX];
  uint32_t start;
  uint32_t entries;
  uint32_t expected;
  uint32_t run;
  void (*emit)(const uint8_t* record);  // where the records that pass go
};

// Forgets the window and any running repetition; emit stays.
void log_repeat_clear(log_repeat* d);
// Passes a record (compared by its text only) to emit, unless it repeats
// recent ones.
void log_repeat_add(log_repeat* d, const uint8_t* record);
// Whether records are held back: rounds counted and not yet told, or part
// of a round seen.
bool log_repeat_holds(const log_repeat* d);
// Emits the summary of the rounds counted so far, if any; the repetition
// goes on and counts anew.
void log_repeat_tell(log_repeat* d);
// Ends a running repetition: emits the summary record and the part of an
// unfinished round already seen.
void log_repeat_flush(log_repeat* d);

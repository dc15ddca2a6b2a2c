// Inside the logger only (log.cpp and log_ring.cpp): the ring of records and
// the repeated-message detector. Every function here runs under the process
// lock. The public side of the ring is in log.h.
#pragma once
#include <cstdint>

// A record: big-endian length L (8 + the text padded with at least one NUL
// to a multiple of 4, at most 1024), big-endian time, the text.
constexpr uint32_t LOG_RECORD_MAX = 1024;
constexpr uint32_t LOG_RECORD_HEADER = 8;
constexpr uint32_t LOG_RING_MIN = 1024;

// Fills the header of a record whose text (length bytes, no NUL) already
// lies at record + 8, and pads it; returns L.
uint32_t log_record_seal(uint8_t* record, uint32_t length, uint32_t time);

bool log_ring_exists();
// Creates the ring (empty, detector cleared) or resizes it, keeping the
// newest records that fit.
void log_ring_resize(uint32_t size);
// Frees the ring and clears the detector.
void log_ring_free();
// Passes a record through the repeated-message detector into the ring.
void log_ring_add(const uint8_t* record);
// Ends a running repetition of the ring's detector (qel_log_flush_repeated);
// nothing while ring writes are suppressed.
void log_ring_flush_repeated();

bool log_ring_suppressed();
void log_ring_set_suppressed(bool suppressed);

// Clocks as Windows gives them: the performance counter, which only moves
// forward, and the system time.
#pragma once
#include <cstdint>

// QueryPerformanceCounter, scaled to milliseconds: a monotonic count with an
// arbitrary start, for measuring intervals.
int64_t plat_perf_counter_ms();
// GetSystemTimeAsFileTime, as microseconds since 1970-01-01 UTC.
int64_t plat_system_time_us();

// Cost of one log call into the ring with standard error and the local file
// off: distinct lines (formatted, cleaned, searched in the repeated-message
// window, copied into the ring) and a repeated line (collapsed by the
// detector), plus a call filtered out by its level.
#include <benchmark/benchmark.h>

#include "libqel/log.h"

static void configure_ring_only() {
  qel_log_config config = {};
  config.level = QEL_LOG_INFO;
  config.use_stderr = 0;
  config.mode = QEL_LOG_MODE_EMBED;
  config.max_buffer_size = 65536;
  qel_log_configure(&config);
}

static void BM_LogDistinctLines(benchmark::State& state) {
  configure_ring_only();
  unsigned n = 0;
  for (auto _ : state)
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00001", 0, false, "request %u for %s done", n++,
                  "component");
}
BENCHMARK(BM_LogDistinctLines);

static void BM_LogRepeatedLine(benchmark::State& state) {
  configure_ring_only();
  for (auto _ : state)
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00002", 0, false, "connection to %s failed",
                  "controller");
  qel_log_flush_repeated();
}
BENCHMARK(BM_LogRepeatedLine);

static void BM_LogFilteredByLevel(benchmark::State& state) {
  configure_ring_only();
  for (auto _ : state)
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00003", 0, false, "state %d", 3);
}
BENCHMARK(BM_LogFilteredByLevel);

BENCHMARK_MAIN();

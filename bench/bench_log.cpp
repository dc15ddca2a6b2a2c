// Cost of one log call into the ring with standard error and the local file
// off: distinct lines (formatted, cleaned, searched in the repeated-message
// window, copied into the ring) and a repeated line (collapsed by the
// detector), plus a call filtered out by its level. The process lock is set
// up as the programs set it up; with --unlocked it is not (the log then
// skips locking), which scripts/bench compares against.
#include <benchmark/benchmark.h>

#include <cstring>

#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"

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

int main(int argc, char** argv) {
  bool unlocked = argc > 1 && strcmp(argv[1], "--unlocked") == 0;
  if (unlocked) {
    argv[1] = argv[0];
    argc--;
    argv++;
  } else if (!wnq_system_init()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

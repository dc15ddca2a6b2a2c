/*
 * Computes wait bounds that stretch with system load. load_scaled_ms multiplies a base time by the
 * per-processor load read from a loadavg-shaped file. wait_until polls a condition and derives
 * that bound again each round, keeping the largest.
 */
#include "tests/unit/support/load.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace qx_test {

int load_scaled_ms(int base_ms, const char* loadavg) {
  double load = 0;
  int runnable = 0;
  FILE* f = fopen(loadavg, "r");
  if (f) {
    int got = fscanf(f, "%lf %*f %*f %d/", &load, &runnable);
    if (got < 1) load = 0;
    if (got < 2) runnable = 0;
    fclose(f);
  }
  // Example: load 3.2 with 7 runnable on 4 CPUs gives 7/4 = 1.75, rounded up to 2, so 100 ms
  // becomes 200 ms; a missing file leaves both 0 and the factor 1.
  if ((double) runnable > load) load = runnable;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  double per_cpu = load / (double) (cpus > 0 ? cpus : 1);
  double scaled = (double) base_ms * (per_cpu > 1 ? std::ceil(per_cpu) : 1);  // NaN: not > 1
  return scaled >= (double) INT32_MAX ? INT32_MAX : (int) scaled;
}

bool wait_until(const std::function<bool()>& done, int base_ms) {
  auto start = std::chrono::steady_clock::now();
  int bound_ms = base_ms;
  for (;;) {
    if (done()) return true;
    int now_bound = load_scaled_ms(base_ms);
    if (now_bound > bound_ms) bound_ms = now_bound;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(bound_ms)) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qx_test

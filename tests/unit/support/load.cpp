#include "tests/unit/support/load.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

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
  if ((double) runnable > load) load = runnable;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  double per_cpu = load / (double) (cpus > 0 ? cpus : 1);
  double scaled = (double) base_ms * (per_cpu > 1 ? std::ceil(per_cpu) : 1);  // NaN: not > 1
  return scaled >= (double) INT32_MAX ? INT32_MAX : (int) scaled;
}

}  // namespace qx_test

// Test support: bounds on waits that grow with the machine's load, so that
// a test holds on a busy machine as on an idle one.
#pragma once
#include <functional>

namespace qx_test {

// base_ms on an idle machine; on a loaded one, times the load per processor
// (from loadavg, a file shaped like /proc/loadavg: the one-minute average,
// or the entities runnable right now when more, which a load that has just
// begun shows at once), rounded up, so that a peer or a thread slowed by
// the load is still awaited. At most INT32_MAX.
int load_scaled_ms(int base_ms, const char* loadavg = "/proc/loadavg");

// Polls done every 10 ms until it holds or base_ms, stretched as
// load_scaled_ms does (the load read again at every poll, the largest
// factor seen holding), have passed since the call; done's last answer.
bool wait_until(const std::function<bool()>& done, int base_ms);

}  // namespace qx_test

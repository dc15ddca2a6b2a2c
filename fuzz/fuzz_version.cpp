// Version texts from the controller and from executables: the comparison
// both ways round, which must agree with itself.
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "libqel/component.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  std::vector<std::string> p = qx_fuzz::pieces(data, size);
  const std::string& a = p[0];
  const std::string& b = p.size() > 1 ? p[1] : p[0];
  for (bool epochs : {true, false}) {
    int ab = qel_proto_compare_versions(a.c_str(), b.c_str(), 0, epochs);
    int ba = qel_proto_compare_versions(b.c_str(), a.c_str(), 0, epochs);
    // Higher one way is lower the other; equal or not comparable both ways.
    if ((ab == 0 && ba != 1) || (ab == 1 && ba != 0) || (ab == 3 && ba != 3)) __builtin_trap();
  }
  return 0;
}

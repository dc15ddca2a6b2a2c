// The registry tool's command line (its arguments separated by NULs), run by
// its own main against the fuzz machine's registry. Arguments that name a
// path are dropped, so that an export file stays in the fuzz root.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_env.h"

int qx_reg_main(int argc, char** argv);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static bool moved = chdir(qx_fuzz::root().c_str()) == 0;
  if (!moved) __builtin_trap();
  std::vector<std::string> args{"qx-reg"};
  std::string text((const char*)data, size);
  for (size_t at = 0; at <= text.size() && args.size() < 16;) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) {
    if (a.find('/') != std::string::npos) return 0;
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);
  qx_reg_main((int)args.size(), argv.data());
  return 0;
}

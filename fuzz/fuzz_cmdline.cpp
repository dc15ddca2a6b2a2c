// Component command lines from the controller: the split into a program and
// its arguments with quotes, escapes and "&" substitutions (name, version,
// file, path, variables, the version target), and the masked log form.
#include <string>
#include <vector>

#include "fuzz/support/fuzz_env.h"
#include "libqel/component.h"
#include "qel-proto/component_proto.piqi.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  std::vector<std::string> p = qx_fuzz::pieces(data, size);
  component_proto::component_info info;
  info.set_name(p.size() > 1 ? p[1] : "agent");
  info.set_version(p.size() > 2 ? p[2] : "1.2.3.4");
  info.mutable_file()->set_name(p.size() > 3 ? p[3] : "qx-agent.exe");
  std::string line = p[0].c_str();  // the line is C text
  std::vector<std::string> tokens;
  bool version_target = false;
  qel_proto_split_command(qx_fuzz::root().c_str(), line.c_str(), info, &tokens, &version_target);
  qel_proto_split_command(nullptr, line.c_str(), info, &tokens, &version_target);
  qel_proto_loggable_command(line);
  return 0;
}

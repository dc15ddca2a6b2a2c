// Transport configurations from the controller: the request's payload
// parsed as the dispatcher parses it, checked and stored, loaded again from
// the registry, and read back as the direct control channel reads it.
#include <cstring>

#include "fuzz/support/fuzz_env.h"
#include "libqel/transport.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  qel_control_proto::transport_config_input* input = qel_transport_config_input();
  input->Clear();
  if (!input->ParsePartialFromArray(data, (int)size) || !input->IsInitialized()) return 0;
  if (qel_transport_config_set() && !update_transport_config()) __builtin_trap();
  const char* account = nullptr;
  int32_t count = 0;
  const char* const* headers = nullptr;
  if (qel_transport_get_config(&account, &count, &headers)) {
    // The account id goes into request paths as one segment.
    if (!*account || strpbrk(account, "/?#%\\\r\n ") || !strcmp(account, ".") || !strcmp(account, ".."))
      __builtin_trap();
    for (int32_t i = 0; i < count; i++)
      for (const char* c = headers[i]; *c; c++)
        if (*c == '\r' || *c == '\n') __builtin_trap();  // a header line stays one line
  }
  qel_transport_enabled();
  qel_transport_config_version();
  return 0;
}

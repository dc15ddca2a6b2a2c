// Cloud metadata answers: one instance metadata collection of the cloud the
// first byte chooses (EC2, Azure, CloudStack), its requests answered in turn
// by the pieces of the input from a scripted peer on a loopback port.
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_peer.h"
#include "libqel/cloud.h"
#include "libqel/dict.h"
#include "libqel/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static qx_fuzz::Peer peer(nullptr);
  static const qel_cloud_test_endpoint at = {"127.0.0.1", peer.port(), 2000, 2000};
  qel_cloud_set_test_endpoint(&at);
  if (size < 1) return 0;
  static const uint32_t types[] = {QEL_HOST_TYPE_AMAZON_EC2, QEL_HOST_TYPE_MS_AZURE,
                                   QEL_HOST_TYPE_CLOUDSTACK};
  uint32_t type = types[data[0] % 3];
  std::vector<std::string> answers;
  for (const std::string& p : qx_fuzz::pieces(data + 1, size - 1))
    answers.push_back(qx_fuzz::answer_of(p, "Content-Type: text/plain\r\n"));
  peer.script(answers);
  qel_cloud_profile profile;
  qel_host_init_cloud_profile(type, &profile);
  qel_dict::dict d;
  fetch_api_metadata("127.0.0.1", &profile, &d);
  qel_host_free_cloud_profile(&profile);
  return 0;
}

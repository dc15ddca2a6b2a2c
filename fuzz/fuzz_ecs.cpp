// ECS task documents: the task metadata collection with the metadata
// variable pointing at a scripted peer on a loopback port, which answers the
// probe and the task request in turn with the pieces of the input (a single
// piece answers both).
#include <cstdlib>
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_peer.h"
#include "libqel/dict.h"
#include "libqel/ecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static qx_fuzz::Peer peer(nullptr);
  static std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v4/t";
  setenv("ECS_CONTAINER_METADATA_URI_V4", url.c_str(), 1);
  std::vector<std::string> p = qx_fuzz::pieces(data, size);
  if (p.size() == 1) p.push_back(p[0]);
  std::vector<std::string> answers;
  for (const std::string& piece : p)
    answers.push_back(qx_fuzz::answer_of(piece, "Content-Type: application/json\r\n"));
  peer.script(answers);
  qel_container_reset_ecs_cache();
  qel_dict::dict metadata;
  qel_container_fetch_ecs_task_metadata(&metadata);
  return 0;
}

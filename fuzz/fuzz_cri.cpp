// CRI replies fed straight to the container inventory's CRI listing, with no
// socket or session: the input's pieces are reply bodies (gRPC
// length-prefixed messages), the first for Version as the endpoint probe
// reads it, the next for each call in the order the listing makes them
// (ListContainers, then ContainerStatus and PodSandboxStatus per container,
// then ImageStatus per image); with the pieces used up every further call
// fails. What runs is the reply splitting and parsing and the record
// builders; the HTTP/2 exchange is libcurl's and has its own tests.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_env.h"
#include "libqel/cri_priv.h"
#include "libqel/dict.h"
#include "libqel/grpc.h"
#include "libqel/host_addr.h"
#include "libqel/log.h"
#include "qel-proto/cri_api.pb.h"

namespace {

struct Script {
  std::vector<std::string_view> pieces;
  size_t next;
};

bool answer(void* ctx, const char*, const uint8_t** body, size_t* size) {
  Script* s = (Script*)ctx;
  if (s->next >= s->pieces.size()) return false;
  std::string_view piece = s->pieces[s->next++];
  *body = (const uint8_t*)piece.data();
  *size = piece.size();
  return true;
}

// The runtime's name and version as the probe keeps them; false when the
// Version reply would not make the runtime count as found.
bool probe_answer(std::string_view body, std::string* name, std::string* version) {
  runtime::v1::VersionResponse r;
  if (!qel_grpc_parse_reply((const uint8_t*)body.data(), body.size(), QEL_LOG_TRACE,
                            "/runtime.v1.RuntimeService/Version", &r))
    return false;
  if (r.version().empty() && r.runtime_name().empty() && r.runtime_version().empty() &&
      r.runtime_api_version().empty())
    return false;
  *name = r.runtime_name().empty() ? "cri" : r.runtime_name();
  *version = r.runtime_version().empty() ? "v1" : r.runtime_version();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  Script script{qx_fuzz::piece_views(data, size), 1};
  std::string name, version;
  if (!probe_answer(script.pieces[0], &name, &version)) return 0;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  for (int i = 4; i < QEL_HOST_LIST_COUNT; i++) lists.list[i] = nullptr;  // as the inventory hands them
  qel_dict::dict metadata;
  cri_listing l = {};
  l.answer = answer;
  l.answer_ctx = &script;
  l.api = "v1";
  l.metadata = &metadata;
  l.host_lists = &lists;
  cri_list_running(&l, name.c_str(), version.c_str());
  for (qel_buffer& b : bufs) qel_buffer_free(&b);
  return 0;
}

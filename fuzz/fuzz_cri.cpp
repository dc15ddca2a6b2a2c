// gRPC reply frames and CRI replies: the container inventory finds a CRI
// runtime at the containerd socket of the fuzz machine, a scripted HTTP/2
// peer that answers its calls in turn (Version, ListContainers, then
// ContainerStatus, PodSandboxStatus and ImageStatus per container) with the
// pieces of the input as gRPC message bodies (length prefixes included).
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_peer.h"
#include "libqel/cri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static qx_fuzz::Peer peer("run/containerd/containerd.sock", true);
  peer.script(qx_fuzz::pieces(data, size));
  qel_container_reset_cri_api();
  qx_fuzz::run_inventory();
  return 0;
}

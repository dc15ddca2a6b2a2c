// Controller packets: the input is the body of the controller's answer. It
// goes through the loop's own receive and dispatch operations (requests,
// messages, neither) and the answer built is posted to nowhere, as the loop
// does in its receive, process and send states.
#include <cstring>

#include "fuzz/support/fuzz_env.h"
#include "libqel/cloud.h"
#include "libqel/loop.h"
#include "libqel/proto.h"

static const uint8_t* g_data;
static size_t g_size, g_at;

static int send_header(qel_socket*, int32_t, const char*) { return 0; }
static int post(qel_socket*, const char*, const char* const*, int32_t, uint32_t, const uint8_t*,
                uint32_t) {
  return 0;
}
static int64_t response_length(qel_socket*) { return (int64_t)g_size; }
static int recv_data(qel_socket*, void* buf, int32_t n) {
  size_t k = g_size - g_at < (size_t)n ? g_size - g_at : (size_t)n;
  memcpy(buf, g_data + g_at, k);
  g_at += k;
  return (int)k;
}
static const qel_proto_io k_io = {send_header, post, response_length, recv_data, nullptr};

static void start() {
  // Metadata services, should a request ask for host metadata, are looked
  // for on a closed loopback port.
  static const qel_cloud_test_endpoint none = {"127.0.0.1", 1, 200, 200};
  qel_cloud_set_test_endpoint(&none);
  qel_proto_init_state("master");
  qel_proto_set_io(&k_io);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel_settings* cfg = qx_fuzz::setup();
  cfg->instance_id = (char*)"master";
  static bool started = (start(), true);
  (void)started;
  g_data = data;
  g_size = size;
  g_at = 0;
  const qel_loop_ops* ops = qel_loop_default_ops();
  qel_socket* conn = (qel_socket*)&g_at;  // the io above never looks at it
  switch (ops->receive_packet(conn)) {
    case 1: ops->handle_request(); break;
    case 2: ops->handle_message(); break;
    case 3: ops->make_bad_packet_response(); break;
    default: return 0;
  }
  ops->send_packet(conn);
  ops->release_large_receive_buffer();
  return 0;
}

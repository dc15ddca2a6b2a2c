// The packet layer over the HTTP session: start-up, and the exchange that
// framing uses (announce, post, answer length and body, redirect target).
#include "libqel/config.h"
#include "libqel/host.h"
#include "libqel/proto_priv.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "libqel/transport.h"

static int session_send_header(qel_socket* s, int32_t length, const char* encoding) {
  return qel_socket_send_header(s, length, encoding);
}

// A redirect target left by an earlier request must not count for this post.
static int session_post(qel_socket* s, const char* path, const char* const* headers,
                        int32_t count, uint32_t timeout_ms, const uint8_t* body,
                        uint32_t length) {
  s->redirect_host[0] = '\0';
  s->redirect_port = 0;
  return qel_socket_request(s, path, headers, count, body, length, timeout_ms, QEL_HTTP_POST);
}

static int64_t session_response_length(qel_socket* s) {
  return qel_socket_get_response_length(s);
}

static int session_recv_data(qel_socket* s, void* buf, int32_t n) {
  return qel_socket_recv_data(s, buf, n);
}

static void session_after_post(qel_socket* s) {
  if (s->redirect_host[0]) qel_config_process_redirect_url(s->redirect_host, s->redirect_port);
}

static const qel_proto_io session_io = {session_send_header, session_post,
                                        session_response_length, session_recv_data,
                                        session_after_post};

bool qel_proto_init() {
  if (!qel_socket_init()) return false;
  qel_proto_init_state(qel_cfg ? qel_cfg->instance_id : "");
  qel_proto_set_io(&session_io);
  // The settings call back into the metadata cache and the transport
  // configuration on registration changes and configuration updates.
  qel_transport_install_hooks();
  static const qel_host_transport upload = {qel_transport_enabled, qel_transport_send_ex};
  qel_host_set_transport(&upload);
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.force_metadata_refresh = qel_host_force_metadata_refresh;
  qel_config_set_hooks(&hooks);
  return true;
}

// The controller loop's default operations: the library's own session,
// packet, dispatch, provisioning and identity functions.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libqel/dispatch.h"
#include "libqel/identity.h"
#include "libqel/log.h"
#include "libqel/loop.h"
#include "libqel/proto.h"
#include "libqel/provision.h"
#include "libqel/path.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_crashdump.h"
#include "libqel/windows/wnq_system.h"
#include "qel_proto.piqi.pb.h"
#include "qel_provision.piqi.pb.h"

// The payload of the last received packet, kept from the receive state for the request or message
// handler in the next state.
static const uint8_t* s_payload = nullptr;

static bool provision(int64_t* hint, bool* request_error) {
  qel_config_load_api_key();
  qel_provision::error_description err;
  // On success the hint and request_error are left untouched.
  if (qel_config_provision_host(-1, &err)) return true;
  *hint = err.retry_wait_hint();
  *request_error = err.error_code() == "request_error";
  return false;
}

static int receive(qel_socket* s) {
  s_payload = receive_packet(s);
  if (!s_payload) return 0;
  const qel_proto::header& h = qel_proto_received_header();
  // 1 a request, 2 a message, 3 neither, as the ops contract expects.
  return h.has_request() ? 1 : h.has_message() ? 2 : 3;
}

static int request() { return handle_request(qel_proto_received_header().request(), s_payload); }

// "qel_idle" sets the idle time; one that does not parse leaves the wait
// as it was.
static int message() {
  int64_t w = qel_main_wait_seconds();
  // The wait is clamped into the 32-bit range the dispatcher takes: negative becomes 0, anything
  // above 0xFFFFFFFF becomes 0xFFFFFFFF.
  qel_dispatch_set_idle_wait(w < 0 ? 0 : w > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)w);
  int r = handle_message(qel_proto_received_header().message(), s_payload);
  // Read back after the handler, so a message that does not set the idle time leaves the wait as
  // it was.
  qel_main_set_wait_seconds(qel_dispatch_idle_wait());
  return r;
}

static bool bad_packet() {
  return qel_proto_make_protocol_error_response(400, "bad packet: request or message expected");
}

static bool self_update_response() { return qel_proto_make_ok_response_ex("master_update", nullptr); }
static bool send(qel_socket* s) { return send_packet_with_sections(s, 0); }

static const char* request_name() {
  const qel_proto::header& h = qel_proto_received_header();
  // The name points into the header that qel_proto_received_header returns.
  return h.has_request() ? h.request().name().c_str() : nullptr;
}

static bool find_dump(char* buf, uint32_t size) {
  // The lookup gets no size, so a buffer smaller than QEL_PATH_MAX is refused without searching.
  return size >= QEL_PATH_MAX && wnq_system_coredump_file_exists(buf);
}
static bool dump_delete(const char* path) { return remove(path) == 0; }

static time_t now() { return time(nullptr); }
// The end of a shutdown: the repeated-message detector is flushed and the
// packet buffers freed before the process exits.
[[noreturn]] static void end(int code) {
  // Held repeats are emitted and packet buffers freed before exit, so no summary is lost.
  qel_log_flush_repeated();
  qel_proto_fini();
  exit(code);
}

// Positional initialization: the order must match the members of qel_loop_ops exactly.
static const qel_loop_ops s_default = {
    qel_config_is_provisioned,
    provision,
    qel_config_switch_controller,
    qel_socket_connect,
    qel_socket_close,
    qel_config_connect_id_changed,
    qel_dispatch_set_connection_failed,
    qel_dispatch_checkin,
    receive,
    request,
    message,
    bad_packet,
    self_update_response,
    send,
    request_name,
    qel_proto_trim_receive_buffer,
    find_dump,
    qel_send_coredump,
    dump_delete,
    wnq_system_sleep,
    now,
    rand,
    end,
};

const qel_loop_ops* qel_loop_default_ops() { return &s_default; }

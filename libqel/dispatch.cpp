// Check-in and dispatch of the controller's requests and messages.
#include "libqel/dispatch.h"

#include <cstring>

#include "libqel/config.h"
#include "libqel/context.h"
#include "libqel/host.h"
#include "libqel/identity.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "libqel/transport.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"

// True until a "qel_hello" check-in is sent, so the first registered check-in says hello. An
// unregistered check-in sets it again, so the first check-in after registration is a hello once
// more.
static bool g_hello_pending = true;
// While set, each "qel_ready" carries host metadata. It stays set until a check-in actually
// attaches a metadata section.
static bool g_connection_failed;
static uint32_t g_idle_wait;

void qel_dispatch_set_connection_failed() { g_connection_failed = true; }
uint32_t qel_dispatch_idle_wait() { return g_idle_wait; }
void qel_dispatch_set_idle_wait(uint32_t seconds) { g_idle_wait = seconds; }

// The static message is reused, so Clear() is needed: without it, optional fields from the last
// call, such as app_config_version, would stay on the next message.
bool make_complex_message(const char* name) {
  static qel_control_proto::checkin_message* msg = new qel_control_proto::checkin_message();
  msg->Clear();
  const char* version = qel_config_program_version();
  msg->set_app_version(version ? version : "");
  msg->set_qel_version("");
  msg->set_platform("Windows-i386");
  const qel_control_proto::config_input* lib = qel_config_lib_config();
  if (lib && lib->has_config_version()) msg->set_qel_config_version(lib->config_version());
  qel_config_version_cb app_version = qel_config_version_callback();
  const char* app = app_version ? app_version() : nullptr;
  if (app) msg->set_app_config_version(app);
  // update_transport_config() runs before the version is read, so the version sent is the one that
  // call left.
  if (update_transport_config() && qel_transport_config_version())
    msg->set_transport_config_version(qel_transport_config_version());
  // The header must carry the payload's byte count, so it is sized from the filled message before
  // the packet is made.
  qel_proto_make_message_header(name)->set_size((uint32_t) msg->ByteSizeLong());
  if (qel_proto_make_packet(msg)) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00063", 0, false,
                "[PROTO] failed to make \"%s\" message", name);
  return false;
}

// Appends the cached metadata when there is some; the cache hands it over
// with the process lock held, released here on every path. *attached tells
// whether a section was written.
static bool attach_metadata(bool upload, bool* attached) {
  *attached = false;
  host_metadata::metadata* md = qel_host_get_metadata();
  // No cached metadata means no lock was taken. There is nothing to unlock, and the check-in still
  // goes ahead without the section.
  if (!md) return true;
  // Only registered check-ins pass upload; of those, only the master uploads.
  if (upload && qel_cfg->is_master) qel_host_upload_metadata(md);
  bool ok = append_message_section(*md, "host_metadata");
  qel_unlock_process();
  *attached = ok;
  return ok;
}

// A hello always attaches metadata. A ready attaches it only when a connection failed or the cache
// is stale: with both false, ok is true and nothing is attached; with g_connection_failed true, ok
// is the result of attaching.
static bool build_registered_checkin(bool hello) {
  bool attached = false;
  bool ok;
  if (hello)
    ok = make_complex_message("qel_hello") && attach_metadata(true, &attached);
  else if (make_complex_message("qel_ready"))
    ok = !(g_connection_failed || qel_host_metadata_is_stale()) || attach_metadata(true, &attached);
  else
    ok = false;
  // The flag is cleared only on a written section, so a failed attach makes the next ready try
  // again.
  if (attached) g_connection_failed = false;
  return ok;
}

// No upload here. The deployment document goes as its own data section when configured.
static bool build_unregistered_checkin() {
  bool attached;
  bool ok = make_simple_message() && attach_metadata(false, &attached);
  const char* doc = qel_config_deployment_json();
  if (ok && doc) ok = append_data_section("deployment_json", doc, (int32_t) strlen(doc));
  g_hello_pending = true;
  return ok;
}

bool qel_dispatch_checkin(qel_socket* conn) {
  bool registered = qel_config_is_registered();
  bool hello = registered && g_hello_pending;
  // hello is decided before building, so a failed send leaves g_hello_pending set and the next
  // check-in is a hello again.
  bool ok = registered ? build_registered_checkin(hello) : build_unregistered_checkin();
  if (!ok || !send_packet_with_sections(conn, 0)) {
    // The partly built packet is dropped so that it cannot leak into the next packet.
    qel_proto_discard_packet();
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00064", 0, false,
                  "[COMM] failed to send the first message");
    return false;
  }
  if (hello) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00097", 0, false,
                  "First successful check-in, triggering metadata refresh");
    qel_config_reset_detected_host_type();
    // After the first hello, host type detection and metadata start afresh.
    qel_host_force_metadata_refresh();
    g_hello_pending = false;
  }
  return true;
}

// Parses exactly size bytes into the cleared input; required fields must be there.
static bool parse_input(google::protobuf::MessageLite* input, const uint8_t* payload,
                        uint32_t size) {
  // The static inputs are reused, so old fields must go before parsing. ParsePartial accepts
  // missing required fields; IsInitialized then rejects them.
  input->Clear();
  return input->ParsePartialFromArray(payload, (int) size) && input->IsInitialized();
}

int handle_request(const qel_proto::request& request, const uint8_t* payload) {
  static qel_control_proto::config_input* config = new qel_control_proto::config_input();
  static qel_control_proto::register_input* reg = new qel_control_proto::register_input();
  const char* name = request.name().c_str();
  uint32_t size = request.size();
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00067", 0, false, "Receive request: %s", name);
  if (strcmp(name, "qel_config") == 0)
    return parse_input(config, payload, size) ? handle_config_request(*config)
                                              : qel_bad_request(name);
  if (strcmp(name, "qel_register") == 0)
    return parse_input(reg, payload, size) ? handle_register_request(*reg) : qel_bad_request(name);
  // Answered with an OK response without reading the payload.
  if (strcmp(name, "qel_initialize") == 0) {
    qel_proto_make_ok_response();
    return 0;
  }
  if (strcmp(name, "qel_get_host_metadata") == 0) return handle_get_host_metadata_request();
  // The transport input lives in the transport module, and the handler reads it from there.
  if (strcmp(name, "qel_transport_config") == 0)
    return parse_input(qel_transport_config_input(), payload, size)
               ? handle_transport_config_request()
               : qel_bad_request(name);
  // Names that the library does not handle go to the program's callback, which gets the raw
  // payload.
  if (qel_ctx && qel_ctx->request_cb) return qel_ctx->request_cb(name, payload, size);
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00078", 0, false, "received unknown request: %s",
                name);
  // Returns 0 because an error response was built and must still be sent.
  qel_proto_make_protocol_error_response(404, "no request handler is registered");
  return 0;
}

static int handle_idle_message(const uint8_t* payload, uint32_t size, const char* name) {
  static qel_control_proto::idle_message* idle = new qel_control_proto::idle_message();
  if (!parse_input(idle, payload, size)) {
    qel_log_write("qel_bad_message", QEL_LOG_ERROR, "QEL00066", 0, false,
                  "[PROTO] failed to parse message %s", name);
    return 0;
  }
  // Only a payload that parses changes the idle wait; a bad one leaves the previous value.
  g_idle_wait = idle->timeout();
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00092", 0, false, "QEL idle message, timeout %d",
                (int) idle->timeout());
  return 0;
}

int handle_message(const qel_proto::message& message, const uint8_t* payload) {
  const char* name = message.name().c_str();
  uint32_t size = message.size();
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00079", 0, false, "Receive message: %s", name);
  if (strcmp(name, "qel_idle") == 0) return handle_idle_message(payload, size, name);
  if (strcmp(name, "qel_shutdown") == 0) {
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00079", 0, false,
                  "received shutdown request, exiting");
    // 3 tells the controller loop to shut down.
    return 3;
  }
  if (qel_ctx && qel_ctx->message_cb) return qel_ctx->message_cb(name, payload, size);
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00079", 0, false, "received unknown message: %s",
                name);
  // An unknown message with no callback is logged and treated as going idle.
  return 0;
}

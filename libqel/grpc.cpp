// gRPC unary calls over the HTTP session layer: the request frame and header
// lines, the status check on the reply's headers and trailers, and the
// length-checked splitting of the reply body into its messages.
#include "libqel/grpc.h"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_system.h"

namespace {

const char kPlatformName[] = "Windows-i386";
enum { LINE_SIZE = 64, PREFIX_SIZE = 5, LOST_ANSWER_RESENDS = 20 };

// The call succeeded only for a status text that is wholly the number 0.
bool status_ok(const char* text) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && v == 0;
}

void build_frame(const qel_buffer* request, qel_buffer* frame) {
  uint8_t prefix[PREFIX_SIZE] = {0};
  qel_put_be32(prefix + 1, request->length);
  frame->length = 0;
  qel_buffer_append(frame, PREFIX_SIZE, prefix);
  if (request->length) qel_buffer_append(frame, request->length, request->data);
}

// Logs a prefix that the body cuts short; always false.
bool short_prefix(int32_t level, const char* path, int count) {
  qel_log_write("qel_grpc_call_raw", level, "QEL02102", 0, false,
                "Failed to receive gRPC message header for '%s': (%d)", path, count);
  return false;
}

bool runt_message(int32_t level, const char* path, long long have, uint32_t length) {
  qel_log_write("qel_grpc_call_raw", level, "QEL02104", 0, false,
                "Received runt gRPC message for '%s' (%d of %u bytes)", path, (int) have, length);
  return false;
}

// The message at *at of the body appended to reply, *at moved past it. Its
// length is checked against what the body still holds before anything is
// allocated.
bool take_message(const uint8_t* body, size_t size, size_t* at, int32_t level, const char* path,
                  qel_buffer* reply) {
  size_t left = size - *at - 1;  // after the flag byte
  if (left < 4) return short_prefix(level, path, (int) left);
  uint8_t flag = body[*at];
  uint32_t length = qel_get_be32(body + *at + 1);
  *at += PREFIX_SIZE;
  if (flag != 0 || length > QEL_GRPC_MAX_MESSAGE) {
    qel_log_write("qel_grpc_call_raw", level, "QEL02103", 0, false,
                  "Received invalid gRPC message header for '%s' (compressed = %u, size = %u)",
                  path, (unsigned) flag, length);
    return false;
  }
  left = size - *at;
  if (left < length) return runt_message(level, path, (long long) left, length);
  if (length > UINT32_MAX - reply->length) return runt_message(level, path, 0, length);
  if (length) qel_buffer_append(reply, length, body + *at);
  *at += length;
  qel_log_write("qel_grpc_call_raw", QEL_LOG_DEBUG, "QEL02110", 0, false,
                "Received gRPC message for '%s', %u bytes", path, length);
  return true;
}

// The whole held body of the session's answer into body.
void read_body(qel_socket* s, qel_buffer* body) {
  body->length = 0;
  int64_t left = qel_socket_get_response_length(s);
  if (left > 0) qel_buffer_reserve(body, (uint32_t) left);
  uint8_t chunk[16384];
  for (int n; (n = qel_socket_recv_data(s, chunk, sizeof chunk)) > 0;)
    qel_buffer_append(body, (uint32_t) n, chunk);
}

// A runtime that answers before it has read the request (an unknown
// method) sends one header block and resets the stream while the request is
// still being sent: the transfer fails, but a block that holds the status is
// the whole answer. libcurl drops that block unread about one time in three;
// then the call (every call made here only reads) is sent again, a bounded
// number of times.
bool answered_before_reset(qel_socket* s, const char* path) {
  if (!s->headers_complete || !qel_socket_get_header(s, "grpc-status")) return false;
  qel_log_write("qel_grpc_call_raw", QEL_LOG_DEBUG, "QEL02111", 0, false,
                "Transfer of gRPC request '%s' failed after its answer", path);
  return true;
}

// The pause before the resend after `sent` lost answers: 1 ms, doubling up
// to 100 ms. Losses come in runs while the machine is busy (the request's
// last bytes leave late, after the runtime has answered and reset the
// stream), and resends at once fall into the same run.
uint32_t resend_pause_ms(int sent) { return sent >= 7 ? 100u : 1u << sent; }

bool send_frame(qel_socket* s, const char* path, const qel_buffer* frame) {
  char agent[LINE_SIZE];
  char timeout[LINE_SIZE];
  const char* instance = qel_cfg && qel_cfg->instance_id ? qel_cfg->instance_id : "";
  const char* version = qel_config_program_version();
  qel_snprintf(agent, sizeof(agent), "user-agent: grpc-c-qx_%s/%s (%s)", instance,
               version ? version : "", kPlatformName);
  qel_grpc_timeout_line(s->transfer_timeout_ms, timeout, sizeof(timeout));
  const char* const headers[] = {"content-type: application/grpc", "te: trailers", agent,
                                 "grpc-accept-encoding: identity", timeout};
  qel_log_write("qel_grpc_call_raw", QEL_LOG_DEBUG, "QEL02105", 0, false,
                "Issuing gRPC request '%s', %u bytes", path, frame->length - PREFIX_SIZE);
  for (int sent = 0;; sent++) {
    if (qel_socket_request(s, path, headers, 5, frame->data, frame->length, 0, QEL_HTTP_POST) >= 0 ||
        answered_before_reset(s, path))
      return true;
    if (sent >= LOST_ANSWER_RESENDS || !qel_socket_stream_ended_unanswered(s)) break;
    qel_log_write("qel_grpc_call_raw", QEL_LOG_DEBUG, "QEL02112", 0, false,
                  "Stream of gRPC request '%s' ended without an answer, sending it again", path);
    if (!wnq_system_sleep(resend_pause_ms(sent))) break;
  }
  qel_log_write("qel_grpc_call_raw", s->error_level, "QEL02100", 0, false,
                "Transport failed for gRPC request '%s'", path);
  return false;
}

bool check_status(qel_socket* s, const char* path) {
  const char* status = qel_socket_get_header(s, "grpc-status");
  if (status_ok(status)) return true;
  const char* message = qel_socket_get_header(s, "grpc-message");
  qel_log_write("qel_grpc_call_raw", s->error_level, "QEL02101", 0, false,
                "Received gRPC error response for '%s': (%s) %s", path, status ? status : "",
                message ? message : "");
  return false;
}

}  // namespace

bool qel_grpc_timeout_line(uint32_t timeout_ms, char* out, size_t size) {
  uint32_t value = timeout_ms <= 99999999u ? timeout_ms : timeout_ms / 1000;
  char unit = timeout_ms <= 99999999u ? 'm' : 'S';
  return qel_snprintf(out, size, "grpc-timeout: %u%c", value, unit) < (int) size;
}

bool qel_grpc_split_reply(const uint8_t* body, size_t size, int32_t level, const char* path,
                          qel_buffer* reply) {
  reply->length = 0;
  for (size_t at = 0; at < size;) {
    if (!take_message(body, size, &at, level, path, reply)) {
      qel_buffer_free(reply);
      return false;
    }
  }
  return true;
}

bool qel_grpc_parse_reply(const uint8_t* body, size_t size, int32_t level, const char* path,
                          google::protobuf::MessageLite* response) {
  response->Clear();
  qel_buffer out = {};
  bool ok = qel_grpc_split_reply(body, size, level, path, &out);
  if (ok && (out.length > INT_MAX || !response->ParsePartialFromArray(out.data, (int) out.length))) {
    qel_log_write("qel_grpc_call", level, "QEL02108", 0, false,
                  "Failed to parse gRPC output for '%s' with size %d", path, (int) out.length);
    ok = false;
  } else if (ok && !response->IsInitialized()) {
    qel_log_write("qel_grpc_call", level, "QEL02109", 0, false,
                  "Failed to parse gRPC output for '%s' with missing required fields: %s", path,
                  response->InitializationErrorString().c_str());
    ok = false;
  }
  qel_buffer_free(&out);
  if (!ok) response->Clear();
  return ok;
}

// Sends request and takes the answer's body; false when the transport or
// the status failed (logged).
namespace {

bool exchange(const qel_buffer* request, qel_buffer* body, qel_socket* s, const char* path) {
  build_frame(request, body);
  if (!send_frame(s, path, body) || !check_status(s, path)) return false;
  read_body(s, body);
  return true;
}

}  // namespace

bool qel_grpc_call_raw(const qel_buffer* request, qel_buffer* reply, qel_socket* session,
                       const char* path) {
  qel_buffer body = {};
  bool ok = exchange(request, &body, session, path) &&
            qel_grpc_split_reply(body.data, body.length, session->error_level, path, reply);
  qel_buffer_free(&body);
  if (!ok) qel_buffer_free(reply);
  return ok;
}

bool qel_grpc_call(const google::protobuf::MessageLite& request, qel_socket* session,
                   const char* path, google::protobuf::MessageLite* response) {
  response->Clear();
  if (!request.IsInitialized()) {
    qel_log_write(__func__, session->error_level, "QEL02106", 0, false,
                  "Failed to serialize gRPC input for '%s' with missing required fields: %s",
                  path, request.InitializationErrorString().c_str());
    return false;
  }
  qel_buffer in = {};
  size_t size = request.ByteSizeLong();
  bool ok = size <= QEL_GRPC_MAX_MESSAGE;
  if (ok && size) {
    qel_buffer_reserve(&in, (uint32_t) size);
    ok = request.SerializePartialToArray(in.data, (int) size);
  }
  if (!ok) {
    qel_log_write(__func__, session->error_level, "QEL02107", 0, false,
                  "Failed to serialize gRPC input for '%s' with size %d", path, (int) size);
    qel_buffer_free(&in);
    return false;
  }
  in.length = (uint32_t) size;
  qel_buffer body = {};
  ok = exchange(&in, &body, session, path) &&
       qel_grpc_parse_reply(body.data, body.length, session->error_level, path, response);
  qel_buffer_free(&in);
  qel_buffer_free(&body);
  if (!ok) response->Clear();
  return ok;
}

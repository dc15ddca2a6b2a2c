// The library's gRPC client: unary calls (one request message, one reply)
// carried as one HTTP/2 POST on a session of the HTTP session layer. No
// streaming, no message compression, no retries of its own; the caller opens
// the session (HTTP version 3, stored response headers on) and may make any
// number of calls on it.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"

struct qel_socket;
namespace google::protobuf { class MessageLite; }

// Longest method path ("/runtime.v1.RuntimeService/Version" and so on).
enum { QEL_GRPC_PATH_MAX = 255 };
// Largest message length a reply prefix may announce.
constexpr uint32_t QEL_GRPC_MAX_MESSAGE = 2147483647u;

// Frames request (serialised message bytes) as one length-prefixed message,
// POSTs it to path and checks "grpc-status". True: reply holds the reply
// messages without their prefixes, one after another (possibly none).
// False: the failure is logged and reply is freed and zeroed. reply's
// previous contents are discarded.
bool qel_grpc_call_raw(const qel_buffer* request, qel_buffer* reply, qel_socket* session,
                       const char* path);

// Serialises request, calls qel_grpc_call_raw and parses the reply into
// response (concatenated messages merge). False: response is cleared.
bool qel_grpc_call(const google::protobuf::MessageLite& request, qel_socket* session,
                   const char* path, google::protobuf::MessageLite* response);

// The "grpc-timeout: %u%c" line for a transfer time-out in milliseconds:
// the count in m up to 99999999, above that whole seconds in S. Returns
// false when the line does not fit size bytes.
bool qel_grpc_timeout_line(uint32_t timeout_ms, char* out, size_t size);

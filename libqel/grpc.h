// The library's gRPC client: unary calls (one request message, one reply)
// carried as one HTTP/2 POST on a session of the HTTP session layer. No
// streaming, no message compression, no retries of its own; the caller opens
// the session (HTTP version 3, stored response headers on) and may make any
// number of calls on it.
#pragma once
#include <cstddef>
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

// Splits a reply body (the length-prefixed messages a call receives) into
// reply, the messages without their prefixes one after another; a
// compressed, oversized, cut or runt message is logged at level under path,
// and false returned with reply freed and zeroed. The fuzz target feeds
// bodies here directly.
bool qel_grpc_split_reply(const uint8_t* body, size_t size, int32_t level, const char* path,
                          qel_buffer* reply);
// Splits a reply body and parses its messages into response as a call
// does (concatenated messages merge). False: logged, response cleared.
bool qel_grpc_parse_reply(const uint8_t* body, size_t size, int32_t level, const char* path,
                          google::protobuf::MessageLite* response);

// Serialises request, sends it as qel_grpc_call_raw does and parses the
// reply body with qel_grpc_parse_reply. False: response is cleared.
bool qel_grpc_call(const google::protobuf::MessageLite& request, qel_socket* session,
                   const char* path, google::protobuf::MessageLite* response);

// The "grpc-timeout: %u%c" line for a transfer time-out in milliseconds:
// the count in m up to 99999999, above that whole seconds in S. Returns
// false when the line does not fit size bytes.
bool qel_grpc_timeout_line(uint32_t timeout_ms, char* out, size_t size);

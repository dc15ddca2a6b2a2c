// Packet framing of the controller protocol. The agent builds one packet at
// a time in the send buffer and posts it; the answer's body is the
// controller's next packet, read into the receive buffer.
//
// Layout (integers big-endian): 1, 0, a 32-bit header length H, the
// qel_proto.header (one request, response or message), the payload whose
// length the header's size gives, then sections: a 32-bit length S, a
// qel_proto.section_header (name, size D) of S bytes, and D bytes of data.
// With a compression level of 1-9 the whole packet is one zlib stream,
// compressed while it is built.
//
// All of it runs on the controller loop's thread.
#pragma once
#include <cstdint>

namespace google::protobuf {
class MessageLite;
}
namespace qel_proto {
class header;
class response;
class message;
}
struct qel_socket;

enum {
  QEL_PROTO_BUFFER_SIZE = 16384,
  QEL_PROTO_BUFFER_KEEP = 8388608,  // buffers larger than this are given back
  QEL_PROTO_PREFIX = 6,
  QEL_PROTO_MAX_PACKET = 2147483647,
};

// --- start and end

// Starts the HTTP library, copies the instance id and allocates the buffers.
bool qel_proto_init();
// The part of qel_proto_init without the HTTP library (tests use it alone).
void qel_proto_init_state(const char* instance_id);
// Frees both buffers and the deflate stream.
void qel_proto_fini();

// --- headers: each clears the build header first

qel_proto::response* qel_proto_make_response_header(const char* request_name);
qel_proto::message* qel_proto_make_message_header(const char* name);

// --- assembly; false means the packet is unusable and must not be sent

// Starts a packet from the build header, then appends the payload when given.
// The payload's size must have been computed (ByteSizeLong) before, as the
// builders do when they set the header's size.
bool qel_proto_make_packet(const google::protobuf::MessageLite* payload);
// Drops a packet that was built but must not go out (a send then refuses).
void qel_proto_discard_packet();
bool append_send_data(int32_t count, const void* bytes);
bool append_message(const google::protobuf::MessageLite& message);
bool append_section_header(int32_t data_length, const char* name);
bool append_message_section(const google::protobuf::MessageLite& message, const char* name);
bool append_data_section(const char* name, const void* bytes, int32_t count);

// --- responses to the request of the last received packet

bool qel_proto_make_ok_response();
// A given request name replaces the received one; payload may be NULL.
bool qel_proto_make_ok_response_ex(const char* request_name,
                                   const google::protobuf::MessageLite* payload);
// 500 with the request's reason message as payload.
bool qel_proto_make_error_response(const google::protobuf::MessageLite& error);
// 1000 with protocol_error_code and protocol_error_details, no size.
bool qel_proto_make_protocol_error_response(int code, const char* text);
// Logs the parse failure and builds the protocol error 400; returns 0 (send it).
int qel_bad_request(const char* request_name);
// The message "qel_unregistered" with size 0 and no payload.
bool make_simple_message();

// --- sending and receiving

// Appends the pending health record and the log ring, sends the packet and
// settles both: dropped after success, kept for the next packet after a
// failure. timeout_ms 0: the connection's own transfer time-out. Refuses
// (false) when no packet was built since the last send.
bool send_packet_with_sections(qel_socket* conn, uint32_t timeout_ms);
// Finishes the stream and posts the send buffer.
bool qel_proto_send_packet(qel_socket* conn, uint32_t timeout_ms);
// Posts the send buffer, then gives it back when the packet was longer than
// 8 MiB, except within a run of such packets: the second and later ones of a
// run keep it, and the first shorter packet after the run gives it back.
int send_data(qel_socket* conn, const char* path, const char* const* headers,
              int32_t header_count, uint32_t timeout_ms);
// Reads the answer of the last post and parses its header. Returns the
// payload (its length is the size of the received request or message, which
// lies within the received bytes), or NULL for no packet or an ill-formed one.
const uint8_t* receive_packet(qel_socket* conn);
// The header of the last received packet (empty until one was read).
const qel_proto::header& qel_proto_received_header();
// Gives the receive buffer back when it has grown larger than 8 MiB (by a
// packet, or by an answer that was then refused). A failed receive trims it
// itself.
void qel_proto_trim_receive_buffer();
// The buffers' allocated sizes in bytes, for diagnostics and tests.
uint32_t qel_proto_receive_buffer_size();
uint32_t qel_proto_send_buffer_size();

// --- the exchange underneath, replaceable for tests

// What framing needs from the HTTP session. qel_proto_init installs the one
// over qel_socket; tests install their own.
struct qel_proto_io {
  // Announces a body of length bytes; encoding is "deflate" or NULL. <0: failure.
  int (*send_header)(qel_socket* conn, int32_t length, const char* encoding);
  // Posts the body; path NULL: the connection's controller path. <0: failure.
  int (*post)(qel_socket* conn, const char* path, const char* const* headers,
              int32_t header_count, uint32_t timeout_ms, const uint8_t* body, uint32_t length);
  // Length of the answer body the connection holds; <=0: none.
  int64_t (*response_length)(qel_socket* conn);
  // Copies up to n body bytes; >0 copied, 0 at the end, <0 on error.
  int (*recv_data)(qel_socket* conn, void* buf, int32_t n);
  // After a successful post: hands a redirect target seen during it to the
  // settings. May be NULL.
  void (*after_post)(qel_socket* conn);
};
void qel_proto_set_io(const qel_proto_io* io);

// Clock in seconds since 1970 for record stamps and the daily flush; NULL
// restores the system clock.
typedef int64_t (*qel_proto_clock_fn)();
void qel_proto_set_clock(qel_proto_clock_fn clock);

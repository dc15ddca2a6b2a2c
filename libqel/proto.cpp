// Building packets: the prefix, headers, payloads and sections go through the
// compressor into the send buffer as they are appended, so an uncompressed
// packet never exists whole. Also the response builders.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <zlib.h>

#include <climits>
#include <ctime>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/proto_priv.h"

static qel_proto_clock_fn g_clock;

proto_state& proto() {
  // The state is heap-allocated and never destroyed, so it stays usable by any code that runs
  // during exit.
  static proto_state* state = new proto_state();
  return *state;
}

// Tests install g_clock; without it the stamps are whole seconds from time().
int64_t proto_now() { return g_clock ? g_clock() : (int64_t) time(nullptr); }

void qel_proto_set_clock(qel_proto_clock_fn clock) { g_clock = clock; }

void qel_proto_set_io(const qel_proto_io* io) { proto().io = io; }

void qel_proto_init_state(const char* instance_id) {
  proto_state& p = proto();
  qel_xfree(p.instance_id);
  // A repeated call replaces the previous id rather than keeping it.
  p.instance_id = qel_xstrdup(instance_id);
  // Both buffers start at one piece of 16384 bytes and grow as packets need.
  qel_buffer_reserve(&p.send, QEL_PROTO_BUFFER_SIZE);
  qel_buffer_reserve(&p.recv, QEL_PROTO_BUFFER_SIZE);
}

void qel_proto_fini() {
  proto_state& p = proto();
  qel_buffer_free(&p.send);
  qel_buffer_free(&p.recv);
  if (p.compress) {
    qel_compress_reset_ex(0, &p.compress);
    qel_xfree(p.compress);
    p.compress = nullptr;
  }
  p.ready = false;
  p.last_post_large = false;
}

static const char* instance_id() { return proto().instance_id ? proto().instance_id : ""; }

// The instance id is a required field of both headers, so it is always set.
qel_proto::response* qel_proto_make_response_header(const char* request_name) {
  // Returns a pointer into the one shared build header, valid until the next header builder clears
  // it; qel_proto_make_packet serialises whatever it then holds.
  qel_proto::header& h = proto().build;
  h.Clear();
  qel_proto::response* r = h.mutable_response();
  r->set_request_name(request_name ? request_name : "");
  r->set_instance_id(instance_id());
  return r;
}

qel_proto::message* qel_proto_make_message_header(const char* name) {
  qel_proto::header& h = proto().build;
  h.Clear();
  qel_proto::message* m = h.mutable_message();
  m->set_name(name ? name : "");
  m->set_instance_id(instance_id());
  return m;
}

void qel_proto_discard_packet() { proto().ready = false; }

// A failed append leaves a partial packet that must not go out.
static bool append_failed() {
  proto().ready = false;
  return false;
}

// Refuses growth that would take the send buffer past the largest packet.
static bool send_room(int32_t count) {
  // The sum is taken in 64 bits: a length of 2147483000 plus 1000 exceeds QEL_PROTO_MAX_PACKET
  // instead of wrapping.
  if ((uint64_t) proto().send.length + (uint64_t) count <= QEL_PROTO_MAX_PACKET) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL01213", 0, false, "Invalid packet data size (%llu)",
                (unsigned long long) proto().send.length + (unsigned long long) count);
  return false;
}

// Counts count more bytes into the packet when the send buffer may take them.
static bool take_room(int32_t count) {
  if (!send_room(count)) return append_failed();
  // payload_count counts uncompressed bytes; the send path logs it against the compressed length
  // as the ratio.
  proto().payload_count += count;
  return true;
}

bool append_send_data(int32_t count, const void* bytes) {
  if (count < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01210", 0, false, "Invalid data size (%d)", count);
    return append_failed();
  }
  if (!take_room(count)) return false;
  proto_state& p = proto();
  qel_compress_append(&p.send, p.compress, bytes, count, 0, Z_NO_FLUSH);
  return true;
}

// Serialising output in pieces of QEL_PROTO_BUFFER_SIZE bytes on the stack:
// each full piece goes to the compressor, so a message of any size is
// compressed without a copy of it on the heap.
class compress_sink : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Next first hands the previous piece, as far as it was used, to the compressor, then offers the
  // whole buffer again; BackUp takes back the unused tail of the last piece.
  bool Next(void** data, int* size) override {
    flush();
    *data = piece_;
    *size = (int) sizeof(piece_);
    used_ = (int) sizeof(piece_);
    return true;
  }
  void BackUp(int count) override { used_ -= count; }
  int64_t ByteCount() const override { return done_ + used_; }
  void flush() {
    if (used_ <= 0) return;
    qel_compress_append(&proto().send, proto().compress, piece_, used_, 0, Z_NO_FLUSH);
    done_ += used_;
    used_ = 0;
  }

 private:
  uint8_t piece_[QEL_PROTO_BUFFER_SIZE];
  int used_ = 0;
  int64_t done_ = 0;
};

// Level 0 serialises straight into the send buffer; a level 1-9 stream gets
// the bytes piece by piece. Either way the packet is built in one pass.
static void serialise_message(const google::protobuf::MessageLite& message, int size) {
  proto_state& p = proto();
  // p.compress is the stream that qel_proto_make_packet reset with the configured level.
  if (p.compress->level != 0) {
    compress_sink sink;
    {
      google::protobuf::io::CodedOutputStream out(&sink);
      message.SerializeWithCachedSizes(&out);
    }
    sink.flush();
    return;
  }
  if (size == 0) return;
  // The level-0 path writes exactly size bytes in place, so the cached size must match the message
  // as serialised.
  qel_buffer_reserve(&p.send, p.send.length + (uint32_t) size);
  message.SerializeWithCachedSizesToArray(p.send.data + p.send.length);
  p.send.length += (uint32_t) size;
}

bool append_message(const google::protobuf::MessageLite& message) {
  // GetCachedSize only returns what an earlier ByteSizeLong computed; the builders call it when
  // they set the header's size.
  int size = message.GetCachedSize();
  if (size < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01211", 0, false, "Invalid message size (%d)",
                  size);
    return append_failed();
  }
  if (!take_room(size)) return false;
  serialise_message(message, size);
  return true;
}

bool append_section_header(int32_t data_length, const char* name) {
  if (data_length < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01212", 0, false, "Invalid section data size (%d)",
                  data_length);
    return append_failed();
  }
  qel_proto::section_header& s = proto().section;
  s.Clear();
  s.set_name(name);
  s.set_size((uint32_t) data_length);
  uint8_t length[4];
  // The section header's ByteSizeLong also caches the size that append_message then reads.
  qel_put_be32(length, (uint32_t) s.ByteSizeLong());
  return append_send_data(4, length) && append_message(s);
}

bool append_message_section(const google::protobuf::MessageLite& message, const char* name) {
  size_t size = message.ByteSizeLong();
  // A message over INT_MAX bytes is passed on as -1, which append_section_header logs and refuses.
  if (size > INT_MAX) return append_section_header(-1, name);
  return append_section_header((int32_t) size, name) && append_message(message);
}

bool append_data_section(const char* name, const void* bytes, int32_t count) {
  return append_section_header(count, name) && append_send_data(count, bytes);
}

bool qel_proto_make_packet(const google::protobuf::MessageLite* payload) {
  proto_state& p = proto();
  p.ready = false;
  p.send.length = 0;
  p.payload_count = 0;
  // The stream is reset at the configured level for each packet, level 0 when no settings are
  // loaded; every later append compresses into p.send.
  qel_compress_reset_ex(qel_cfg ? qel_cfg->compression_level : 0, &p.compress);
  uint8_t prefix[QEL_PROTO_PREFIX] = {1, 0};
  // Computing the header's size here also caches it for append_message, and the packet's first six
  // bytes become 1, 0 and that length big-endian.
  qel_put_be32(prefix + 2, (uint32_t) p.build.ByteSizeLong());
  if (!append_send_data(QEL_PROTO_PREFIX, prefix) || !append_message(p.build)) return false;
  if (payload && !append_message(*payload)) return false;
  // Only a packet whose prefix, header and payload were all appended is marked ready; sections are
  // added after this by the send path.
  p.ready = true;
  return true;
}

// --- responses

static const char* received_request_name() {
  const qel_proto::header& h = proto().received;
  // A received message or response has no request, so responses to it carry an empty request name.
  return h.has_request() ? h.request().name().c_str() : "";
}

bool qel_proto_make_ok_response() { return qel_proto_make_ok_response_ex(nullptr, nullptr); }

bool qel_proto_make_ok_response_ex(const char* request_name,
                                   const google::protobuf::MessageLite* payload) {
  qel_proto::response* r =
      qel_proto_make_response_header(request_name ? request_name : received_request_name());
  r->set_status(qel_proto::response_status_ok);
  // ByteSizeLong here also caches the payload's size, which append_message in
  // qel_proto_make_packet relies on.
  r->set_size(payload ? (uint32_t) payload->ByteSizeLong() : 0);
  return qel_proto_make_packet(payload);
}

bool qel_proto_make_error_response(const google::protobuf::MessageLite& error) {
  qel_proto::response* r = qel_proto_make_response_header(received_request_name());
  r->set_status(qel_proto::response_status_error);
  r->set_size((uint32_t) error.ByteSizeLong());
  return qel_proto_make_packet(&error);
}

bool qel_proto_make_protocol_error_response(int code, const char* text) {
  qel_proto::response* r = qel_proto_make_response_header(received_request_name());
  r->set_status(qel_proto::response_status_protocol_error);
  // A code the enum does not define goes out as internal_error, so the header always holds a
  // defined code.
  if (!qel_proto::protocol_error_code_IsValid(code))
    code = qel_proto::protocol_error_code_internal_error;
  r->set_protocol_error_code((qel_proto::protocol_error_code) code);
  r->set_protocol_error_details(text ? text : "");
  return qel_proto_make_packet(nullptr);
}

int qel_bad_request(const char* request_name) {
  qel_log_write("qel_bad_request", QEL_LOG_ERROR, "QEL00065", 0, false,
                "[PROTO] failed to parse request %s", request_name);
  qel_proto_make_protocol_error_response(qel_proto::protocol_error_code_bad_request,
                                         "failed to parse request parameters");
  // The protocol error packet is already built, so the caller only has to send it.
  return 0;
}

bool make_simple_message() {
  static const char name[] = "qel_unregistered";
  qel_proto_make_message_header(name)->set_size(0);
  // The header is built before the packet is made, as qel_proto_make_packet serialises the build
  // header as it stands.
  if (qel_proto_make_packet(nullptr)) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00063", 0, false,
                "[PROTO] failed to make \"%s\" message", name);
  return false;
}

// Sending and receiving packets: the health and log sections that ride on
// every outgoing packet, the post, and the bounded reading of an answer.
#include <zlib.h>

#include "libqel/context.h"
#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/proto_priv.h"
#include "libqel/transport.h"
#include "qel-proto/qel_health.piqi.pb.h"

enum { DAILY_FLUSH_SECONDS = 86400, DIRECT_PATH_SIZE = 256 };

static int64_t g_flush_clock = -1;

// Health record first, then the ring's one or two spans, oldest first.
static bool append_pending_sections() {
  bool ok = true;
  qel_lock_process();
  qel_health::status_update* health = qel_health_record();
  if (health->status() != qel_health::STATUS_OK) {
    health->set_timestamp((uint64_t) proto_now());
    ok = append_message_section(*health, "qel_health_update");
  }
  qel_unlock_process();
  int64_t now = proto_now();
  if (now - g_flush_clock > DAILY_FLUSH_SECONDS) {
    g_flush_clock = now;
    qel_log_flush_repeated();
  }
  qel_log_spans spans;
  if (qel_log_ring_take(&spans) && ok) {
    ok = append_data_section("qel_logs", spans.first, (int32_t) spans.first_length);
    if (ok && spans.second && spans.second_length > 0)
      ok = append_data_section("qel_logs", spans.second, (int32_t) spans.second_length);
  }
  qel_log_ring_end_take();
  return ok;
}

bool send_packet_with_sections(qel_socket* conn, uint32_t timeout_ms) {
  proto_state& p = proto();
  if (!p.ready) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01208", 0, false,
                  "No protocol packet was built to send");
    return false;
  }
  if (g_flush_clock < 0) g_flush_clock = proto_now();
  bool ok = append_pending_sections() && qel_proto_send_packet(conn, timeout_ms);
  p.ready = false;
  if (!ok) {
    qel_log_ring_release();
    return false;
  }
  qel_health_reset();
  qel_log_ring_commit();
  if (p.io && p.io->after_post) p.io->after_post(conn);
  return true;
}

// The direct control channel's path; false when no transport configuration
// gives the account id.
static bool direct_channel_path(char* path, const char* const** headers, int32_t* count) {
  const char* account = nullptr;
  if (!qel_transport_get_config(&account, count, headers)) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01226", 0, false,
                  "Could not get transport config for control channel");
    return false;
  }
  int n = qel_snprintf(path, DIRECT_PATH_SIZE, "/%s/%s/%s/%s/%s/%s", qel_ctx->service,
                       qel_ctx->transport_service ? qel_ctx->transport_service : "", account,
                       qel_cfg->product, qel_config_mode_name(qel_cfg->mode), qel_cfg->instance_id);
  if (n >= 0 && n < DIRECT_PATH_SIZE) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL01226", 0, false,
                "Could not get transport config for control channel");
  return false;
}

static bool use_direct_channel() {
  return qel_ctx && qel_cfg && qel_ctx->direct_transport && qel_cfg->slave_mode &&
         !qel_ctx->is_master;
}

bool qel_proto_send_packet(qel_socket* conn, uint32_t timeout_ms) {
  proto_state& p = proto();
  if (!p.io || !conn) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01204", 0, false,
                  "Could not send protocol packet header");
    return false;
  }
  bool compressed = p.compress && p.compress->level != 0;
  if (compressed) qel_compress_append(&p.send, p.compress, nullptr, 0, 0, Z_FINISH);
  uint64_t length = p.send.length;
  if (length > QEL_PROTO_MAX_PACKET) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01213", 0, false, "Invalid packet data size (%llu)",
                  (unsigned long long) length);
    qel_buffer_free(&p.send);
    return false;
  }
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01207", 0, false,
                "Total size of payload: %lld (compressed: %llu, ratio: %.1f)",
                (long long) p.payload_count, (unsigned long long) length,
                length ? (double) p.payload_count / (double) length : 0.0);
  // Announced from the stream actually used: a level zlib refused is level 0.
  if (p.io->send_header(conn, (int32_t) length, compressed ? "deflate" : nullptr) < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01204", 0, false,
                  "Could not send protocol packet header");
    return false;
  }
  if (!use_direct_channel()) return send_data(conn, nullptr, nullptr, 0, timeout_ms) == 0;
  char path[DIRECT_PATH_SIZE];
  const char* const* headers = nullptr;
  int32_t count = 0;
  if (!direct_channel_path(path, &headers, &count)) return false;
  return send_data(conn, path, headers, count, timeout_ms) == 0;
}

// A packet longer than 8 MiB gives the buffer back after its post, unless
// the packet before it was that long too: then the packets come in a run,
// and each of them growing a fresh buffer page by page costs more than the
// packet itself. A run keeps one buffer; the first shorter packet after it
// gives that back.
static void settle_send_buffer() {
  proto_state& p = proto();
  bool large = p.send.length > QEL_PROTO_BUFFER_KEEP;
  if (large != p.last_post_large && p.send.capacity > QEL_PROTO_BUFFER_KEEP) qel_buffer_free(&p.send);
  p.last_post_large = large;
}

int send_data(qel_socket* conn, const char* path, const char* const* headers,
              int32_t header_count, uint32_t timeout_ms) {
  proto_state& p = proto();
  if (p.send.length > (uint32_t) QEL_PROTO_MAX_PACKET) {
    qel_log_write("qel_socket_send_data", QEL_LOG_ERROR, "QEL00327", 0, false,
                  "Invalid data size (%d)", (int32_t) p.send.length);
    return -1;
  }
  int rc = p.io->post(conn, path, headers, header_count, timeout_ms, p.send.data, p.send.length);
  settle_send_buffer();
  if (rc < 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01205", 0, false,
                  "Could not send protocol packet data");
    return -1;
  }
  return 0;
}

// --- receiving

static const uint8_t* ill_formed(int64_t reported) {
  qel_log_write("receive_packet", QEL_LOG_ERROR, "QEL01209", 0, false,
                "Received an ill-formed protocol message (%lld bytes)", (long long) reported);
  proto().received.Clear();
  return nullptr;
}

static bool read_body(qel_socket* conn, qel_buffer* buf, uint32_t n) {
  buf->length = 0;
  qel_buffer_reserve(buf, n);
  while (buf->length < n) {
    int got = proto().io->recv_data(conn, buf->data + buf->length, (int32_t) (n - buf->length));
    if (got <= 0 || (uint32_t) got > n - buf->length) return false;
    buf->length += (uint32_t) got;
  }
  return true;
}

static uint64_t payload_size(const qel_proto::header& h) {
  uint64_t size = 0;
  if (h.has_request()) size = h.request().size();
  if (h.has_message() && h.message().size() > size) size = h.message().size();
  if (h.has_response() && h.response().size() > size) size = h.response().size();
  return size;
}

// Everything is checked against the n received bytes in 64 bits: the
// prefix, the header length and the payload size.
static const uint8_t* receive_checked(qel_socket* conn) {
  proto_state& p = proto();
  if (!p.io || !conn) return nullptr;
  int64_t n = p.io->response_length(conn);
  if (n <= 0) return nullptr;
  if (n > QEL_PROTO_MAX_PACKET) return ill_formed(n);
  p.received.Clear();
  if (!read_body(conn, &p.recv, (uint32_t) n)) return nullptr;
  if (n < QEL_PROTO_PREFIX) return ill_formed(n);
  const uint8_t* d = p.recv.data;
  uint64_t h = qel_get_be32(d + 2);
  if (QEL_PROTO_PREFIX + h > (uint64_t) n) return ill_formed((int64_t) h);
  if (!p.received.ParsePartialFromArray(d + QEL_PROTO_PREFIX, (int) h) || !p.received.IsInitialized())
    return ill_formed((int64_t) h);
  if (QEL_PROTO_PREFIX + h + payload_size(p.received) > (uint64_t) n)
    return ill_formed((int64_t) h);
  return d + QEL_PROTO_PREFIX + h;
}

const uint8_t* receive_packet(qel_socket* conn) {
  const uint8_t* payload = receive_checked(conn);
  // A refused answer can have grown the buffer as much as a packet.
  if (!payload) qel_proto_trim_receive_buffer();
  return payload;
}

const qel_proto::header& qel_proto_received_header() { return proto().received; }

void qel_proto_trim_receive_buffer() {
  if (proto().recv.capacity > QEL_PROTO_BUFFER_KEEP) qel_buffer_free(&proto().recv);
}

uint32_t qel_proto_receive_buffer_size() { return proto().recv.capacity; }

uint32_t qel_proto_send_buffer_size() { return proto().send.capacity; }

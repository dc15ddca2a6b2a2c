/*
 * Test doubles and decoders for the packet layer. install_fake_session plugs static callbacks into
 * qel_proto_set_io, all working on one global FakeSession: a header call opens a new Post, the
 * following post call fills its body and path and may fail on demand, and receives serve the
 * scripted answer in chunks. decode_packet and log_record_texts parse captured bytes, frame_packet
 * builds the same layout as input, and drain_log_ring turns the log ring into record texts.
 */
#include "tests/unit/support/packet_wire.h"

#include <zlib.h>

#include <cstring>

#include "libqel/log.h"
#include "libqel/proto.h"

namespace qx_test {

static FakeSession* g_fake;
static int g_conn_tag;

static int fake_send_header(qel_socket*, int32_t, const char* encoding) {
  g_fake->posts.push_back({"", encoding ? encoding : "", ""});
  return 0;
}

static int fake_post(qel_socket*, const char* path, const char* const*, int32_t, uint32_t,
                     const uint8_t* body, uint32_t length) {
  // Relies on fake_send_header having pushed a Post first; the body and path are recorded even for
  // a post that is then made to fail.
  FakeSession::Post& p = g_fake->posts.back();
  p.body.assign((const char*) body, length);
  p.path = path ? path : "";
  if (g_fake->fail_posts > 0) {
    g_fake->fail_posts--;
    return -1;
  }
  return 0;
}

// Each receive starts by asking the length: the answer is read from its start.
static int64_t fake_length(qel_socket*) {
  g_fake->answer_pos = 0;
  return g_fake->answer_length >= 0 ? g_fake->answer_length : (int64_t) g_fake->answer.size();
}

static int fake_recv(qel_socket*, void* buf, int32_t n) {
  size_t left = g_fake->answer.size() - g_fake->answer_pos;
  // At most chunk bytes per call: with chunk 7 a 20-byte answer arrives as 7, 7, 6, then 0 once it
  // is used up.
  size_t take = std::min({left, (size_t) n, g_fake->chunk});
  memcpy(buf, g_fake->answer.data() + g_fake->answer_pos, take);
  g_fake->answer_pos += take;
  return (int) take;
}

static void fake_after_post(qel_socket*) { g_fake->after_posts++; }

static const qel_proto_io fake_io = {fake_send_header, fake_post, fake_length, fake_recv,
                                     fake_after_post};

FakeSession& install_fake_session() {
  // Deleting the previous fake makes each install start with no posts and default settings.
  delete g_fake;
  g_fake = new FakeSession();
  qel_proto_set_io(&fake_io);
  return *g_fake;
}

qel_socket* fake_conn() { return (qel_socket*) &g_conn_tag; }

std::string inflate_all(const std::string& deflated) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "";
  zs.next_in = (Bytef*) deflated.data();
  zs.avail_in = (uInt) deflated.size();
  std::string out;
  char chunk[65536];
  int rc;
  do {
    zs.next_out = (Bytef*) chunk;
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
  } while (rc == Z_OK);
  // Bytes after the stream end leave avail_in nonzero, which counts as a failure.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<inflate failed>";
}

static uint32_t be32(const std::string& s, size_t at) {
  const uint8_t* d = (const uint8_t*) s.data() + at;
  return (uint32_t) d[0] << 24 | (uint32_t) d[1] << 16 | (uint32_t) d[2] << 8 | d[3];
}

static std::string put_be32(uint32_t v) {
  char b[4] = {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
  return std::string(b, 4);
}

static uint64_t declared_size(const qel_proto::header& h) {
  if (h.has_request()) return h.request().size();
  if (h.has_response()) return h.response().size();
  if (h.has_message()) return h.message().size();
  return 0;
}

bool decode_packet(const std::string& raw, bool inflate, WirePacket* out, std::string* why) {
  std::string body = inflate ? inflate_all(raw) : raw;
  // Layout: bytes 1 and 0, a big-endian 32-bit header length, the header, then a payload of the
  // size the header declares; a 10-byte header puts the payload at offset 16.
  if (body.size() < 6 || body[0] != 1 || body[1] != 0) return *why = "bad prefix", false;
  uint64_t h = be32(body, 2);
  if (6 + h > body.size()) return *why = "header past end", false;
  if (!out->header.ParseFromArray(body.data() + 6, (int) h)) return *why = "header", false;
  uint64_t at = 6 + h, p = declared_size(out->header);
  if (at + p > body.size()) return *why = "payload past end", false;
  out->payload = body.substr(at, p);
  at += p;
  // Each remaining section is a 4-byte length, a section_header of that length giving a name and
  // data size, then the data.
  while (at < body.size()) {
    if (at + 4 > body.size()) return *why = "section length", false;
    uint64_t s = be32(body, at);
    qel_proto::section_header sh;
    if (at + 4 + s > body.size() || !sh.ParseFromArray(body.data() + at + 4, (int) s))
      return *why = "section header", false;
    at += 4 + s;
    if (at + sh.size() > body.size()) return *why = "section data", false;
    out->sections.push_back({sh.name(), body.substr(at, sh.size())});
    at += sh.size();
  }
  return true;
}

std::vector<std::string> log_record_texts(const std::string& data) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint32_t l = be32(data, at);
    // Each record starts with a 4-byte big-endian total length that includes its 8-byte prefix,
    // and its text is read up to the first NUL; a length below 8 or past the end stops the walk,
    // and the leftover is reported as one broken record.
    if (l < 8 || at + l > data.size()) break;
    texts.push_back(std::string(data.c_str() + at + 8));
    at += l;
  }
  if (at != data.size()) texts.push_back("<broken record>");
  return texts;
}

std::string frame_packet(const qel_proto::header& header, const std::string& payload,
                         const std::vector<WireSection>& sections) {
  std::string h = header.SerializePartialAsString();
  std::string out = std::string("\x01\x00", 2) + put_be32((uint32_t) h.size()) + h + payload;
  for (const WireSection& s : sections) {
    qel_proto::section_header sh;
    sh.set_name(s.name);
    sh.set_size((uint32_t) s.data.size());
    std::string shs = sh.SerializeAsString();
    out += put_be32((uint32_t) shs.size()) + shs + s.data;
  }
  return out;
}

std::vector<std::string> drain_log_ring() {
  qel_log_spans spans;
  std::string all;
  if (qel_log_ring_take(&spans)) {
    all.assign((const char*) spans.first, spans.first_length);
    if (spans.second) all.append((const char*) spans.second, spans.second_length);
  }
  qel_log_ring_end_take();
  qel_log_ring_commit();
  return log_record_texts(all);
}

}  // namespace qx_test

// Packet framing for the cross-language tests: "build <case> <level>" writes
// the packet the C++ code posts for that case to standard output; "parse"
// reads a packet from standard input and prints what receive_packet found.
#include <cstdio>
#include <cstring>
#include <string>

#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"

// g_posted holds the body the library passes to tool_post, which main writes to standard output;
// g_answer holds the bytes receive_packet reads, taken from standard input in parse or built by
// receive_config_request.
static std::string g_posted, g_answer;
// How far tool_recv has consumed g_answer; reset it to 0 whenever g_answer is replaced.
static size_t g_pos;

static int tool_header(qel_socket*, int32_t, const char*) { return 0; }
// Keeps only the body; path and headers are dropped, and each post replaces the one before.
static int tool_post(qel_socket*, const char*, const char* const*, int32_t, uint32_t,
                     const uint8_t* body, uint32_t length) {
  g_posted.assign((const char*) body, length);
  return 0;
}
// Reports the whole answer as the length, however much tool_recv has already handed out.
static int64_t tool_length(qel_socket*) { return (int64_t) g_answer.size(); }
// Hands out up to n bytes from g_pos on, then 0 once g_answer is used up; with 10 bytes left and n
// = 4096 it returns 10, then 0.
static int tool_recv(qel_socket*, void* buf, int32_t n) {
  size_t take = std::min(g_answer.size() - g_pos, (size_t) n);
  memcpy(buf, g_answer.data() + g_pos, take);
  g_pos += take;
  return (int) take;
}
// Installed by main through qel_proto_set_io, so every send and receive in this tool goes to the
// functions above instead of a socket.
static const qel_proto_io tool_io = {tool_header, tool_post, tool_length, tool_recv, nullptr};
// The address of a static int is a stable non-null handle; the I/O functions above never look at
// it.
static qel_socket* conn() {
  static int tag;
  return (qel_socket*) &tag;
}

// The received header then holds the request "qel_config".
static void receive_config_request() {
  qel_proto::header h;
  h.mutable_request()->set_name("qel_config");
  std::string hs = h.SerializeAsString();
  // Five fixed bytes, then one byte holding the header's size, then the header itself.
  g_answer = std::string("\x01\x00\x00\x00\x00", 5) + (char) hs.size() + hs;
  g_pos = 0;
  receive_packet(conn());
}

static bool build_message_with_sections() {
  qel_control_proto::checkin_message in;
  in.set_app_version("2.26.0");
  in.set_qel_version("");
  in.set_platform("Windows-i386");
  qel_proto_make_message_header("qel_hello")->set_size((uint32_t) in.ByteSizeLong());
  host_metadata::metadata md;
  md.set_data_checksum(std::string(20, '\x01'));
  md.set_host_uuid("h-1");
  qel_health_report("packet_tool", QEL_HEALTH_WARNING, "QMS00001", 0, false, "disk low");
  return qel_proto_make_packet(&in) && append_message_section(md, "host_metadata") &&
         append_data_section("deployment_json", "{\"a\": 1}", 8);
}

static bool build(const char* which) {
  // Each case is built after a qel_config request has been received, as the response builders
  // expect.
  receive_config_request();
  if (!strcmp(which, "ok")) return qel_proto_make_ok_response();
  if (!strcmp(which, "ok_ex")) {
    qel_control_proto::checkin_message out;
    out.set_app_version(std::string(3000, 'v'));
    return qel_proto_make_ok_response_ex("master_update", &out);
  }
  if (!strcmp(which, "error")) {
    qel_control_proto::register_error e;
    e.set_reason("failed to store registration info");
    return qel_proto_make_error_response(e);
  }
  if (!strcmp(which, "protocol_error"))
    return qel_proto_make_protocol_error_response(404, "no request handler is registered");
  if (!strcmp(which, "unregistered")) return make_simple_message();
  if (!strcmp(which, "message")) return build_message_with_sections();
  // An unknown case returns false, and main then exits 1 without writing anything.
  return false;
}

static void print_hex(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) printf("%02x", p[i]);
  printf("\n");
}

static int parse() {
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) g_answer.append(chunk, n);
  const uint8_t* payload = receive_packet(conn());
  // Input that receive_packet cannot frame is reported on standard output, still with exit status
  // 0.
  if (!payload) {
    printf("ill-formed\n");
    return 0;
  }
  const qel_proto::header& h = qel_proto_received_header();
  if (h.has_request()) printf("request %s %u\n", h.request().name().c_str(), h.request().size());
  if (h.has_message()) printf("message %s %u\n", h.message().name().c_str(), h.message().size());
  // The size comes from the request, else the message, else 0, in which case only a newline is
  // printed.
  uint32_t size = h.has_request() ? h.request().size() : h.has_message() ? h.message().size() : 0;
  print_hex(payload, size);
  return 0;
}

int main(int argc, char** argv) {
  static qel_settings cfg{};
  cfg.mode = QEL_MODE_AGENT;
  // The compression level is the optional third argument, 0 when absent; qel_cfg is set before any
  // other library call.
  cfg.compression_level = argc > 3 ? atoi(argv[3]) : 0;
  qel_cfg = &cfg;
  qel_log_config lc{};
  lc.level = QEL_LOG_INFO;
  lc.mode = QEL_LOG_MODE_EMBED;
  lc.max_buffer_size = 4096;
  qel_log_configure(&lc);
  qel_proto_init_state("master");
  qel_proto_set_io(&tool_io);
  if (argc > 1 && !strcmp(argv[1], "parse")) return parse();
  if (argc < 3 || strcmp(argv[1], "build") != 0) {
    fprintf(stderr, "usage: packet_tool build <case> <level> | parse\n");
    return 2;
  }
  qel_log_write("packet_tool", QEL_LOG_INFO, "QEL09998", 0, false, "before %s", argv[2]);
  // A failed build or send exits 1 with nothing written; otherwise g_posted holds what
  // send_packet_with_sections posted.
  if (!build(argv[2]) || !send_packet_with_sections(conn(), 0)) return 1;
  fwrite(g_posted.data(), 1, g_posted.size(), stdout);
  return 0;
}

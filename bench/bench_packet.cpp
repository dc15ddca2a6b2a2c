// Building a packet with a 1 MiB payload through the compressor (as the
// sender does, compressing while appending), against zlib compressing the
// same bytes in one call; level-0 packets of 1 and 16 MiB, against plain
// copies of the same bytes; and reading a received packet of 1 MiB.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "platform/plat_process.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"

enum { PAYLOAD = 1 << 20 };

static qel_settings g_cfg;
static std::string g_posted, g_answer;
static size_t g_pos;

static int b_header(qel_socket*, int32_t, const char*) { return 0; }
static int b_post(qel_socket*, const char*, const char* const*, int32_t, uint32_t,
                  const uint8_t* body, uint32_t length) {
  g_posted.assign((const char*) body, length);
  return 0;
}
static int64_t b_length(qel_socket*) {
  g_pos = 0;
  return (int64_t) g_answer.size();
}
static int b_recv(qel_socket*, void* buf, int32_t n) {
  size_t take = std::min(g_answer.size() - g_pos, (size_t) n);
  memcpy(buf, g_answer.data() + g_pos, take);
  g_pos += take;
  return (int) take;
}
static const qel_proto_io bench_io = {b_header, b_post, b_length, b_recv, nullptr};
static int g_tag;
static qel_socket* conn() { return (qel_socket*) &g_tag; }

// Text-like data that compresses the way log and metadata payloads do.
static const std::string& payload_bytes() {
  static std::string data;
  if (data.empty()) {
    uint32_t x = 1;
    while (data.size() < PAYLOAD) {
      x = x * 1103515245u + 12345u;
      data += "component " + std::to_string(x % 5000) + " state ok; ";
    }
    data.resize(PAYLOAD);
  }
  return data;
}

static void setup(int level) {
  g_cfg = qel_settings{};
  g_cfg.compression_level = level;
  qel_cfg = &g_cfg;
  qel_log_config lc{};
  lc.level = QEL_LOG_ERROR;
  lc.mode = QEL_LOG_MODE_STDERR;
  qel_log_configure(&lc);
  qel_proto_init_state("master");
  qel_proto_set_io(&bench_io);
}

static void build_and_send(const qel_control_proto::checkin_message& msg) {
  qel_proto_make_ok_response_ex("bench", &msg);
  send_packet_with_sections(conn(), 0);
  benchmark::DoNotOptimize(g_posted.data());
}

// Arguments: compression level, payload MiB, and 1 when each packet is
// followed by an empty response (so a large one is a lone packet, whose send
// buffer is given back after it, not one of a run that keeps it). Two
// untimed packets first: the copy of the posted body grows once, and the
// send buffer is in the state the loop keeps.
static void BM_BuildAndSendPacket(benchmark::State& state) {
  setup((int) state.range(0));
  qel_control_proto::checkin_message msg;
  std::string payload;
  for (int64_t i = 0; i < state.range(1); i++) payload += payload_bytes();
  msg.set_app_version(payload);
  qel_control_proto::checkin_message empty;
  bool lone = state.range(2) != 0;
  double posted = 0;
  for (int i = 0; i < 2; i++) {
    build_and_send(msg);
    posted = (double) g_posted.size();
    if (lone) build_and_send(empty);
  }
  double faults = (double) plat_process_page_fault_count();
  for (auto _ : state) {
    build_and_send(msg);
    if (lone) build_and_send(empty);
  }
  faults = (double) plat_process_page_fault_count() - faults;
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) payload.size());
  state.counters["packet_bytes"] = posted;
  state.counters["faults_per_packet"] = faults / (double) state.iterations();
}
BENCHMARK(BM_BuildAndSendPacket)
    ->Args({0, 1, 0})->Args({1, 1, 0})->Args({6, 1, 0})->Args({9, 1, 0})->Args({0, 16, 0})
    ->Args({0, 16, 1})
    ->Unit(benchmark::kMillisecond);

// The machine's own cost per byte at these sizes: the payload's bytes copied
// twice into buffers that stay allocated, as a level-0 packet's serialising
// and this benchmark's post copy them. Caches hold 1 MiB and not 16 MiB,
// so this sets the floor of the 16 MiB / 1 MiB ratio above.
static void BM_TwoPlainCopies(benchmark::State& state) {
  std::string payload;
  for (int64_t i = 0; i < state.range(0); i++) payload += payload_bytes();
  std::string built(payload.size(), '\0'), posted(payload.size(), '\0');
  for (auto _ : state) {
    memcpy(built.data(), payload.data(), payload.size());
    memcpy(posted.data(), built.data(), built.size());
    benchmark::DoNotOptimize(posted.data());
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) payload.size());
}
BENCHMARK(BM_TwoPlainCopies)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

static void BM_ZlibOneCall(benchmark::State& state) {
  const std::string& data = payload_bytes();
  uLongf bound = compressBound(data.size());
  std::string out(bound, '\0');
  for (auto _ : state) {
    uLongf n = bound;
    compress2((Bytef*) out.data(), &n, (const Bytef*) data.data(), data.size(), (int) state.range(0));
    benchmark::DoNotOptimize(out.data());
    state.counters["packet_bytes"] = (double) n;
  }
  state.SetBytesProcessed((int64_t) state.iterations() * PAYLOAD);
}
BENCHMARK(BM_ZlibOneCall)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

static void BM_ReceivePacket(benchmark::State& state) {
  setup(0);
  qel_control_proto::checkin_message msg;
  msg.set_app_version(payload_bytes());
  std::string payload = msg.SerializeAsString();
  qel_proto::header h;
  h.mutable_request()->set_name("master_config");
  h.mutable_request()->set_size((uint32_t) payload.size());
  std::string hs = h.SerializeAsString();
  uint32_t n = (uint32_t) hs.size();
  char prefix[6] = {1, 0, (char) (n >> 24), (char) (n >> 16), (char) (n >> 8), (char) n};
  g_answer = std::string(prefix, 6) + hs + payload;
  for (auto _ : state) {
    const uint8_t* p = receive_packet(conn());
    qel_control_proto::checkin_message in;
    in.ParseFromArray(p, (int) qel_proto_received_header().request().size());
    benchmark::DoNotOptimize(in.app_version().size());
  }
  state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) g_answer.size());
}
BENCHMARK(BM_ReceivePacket)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

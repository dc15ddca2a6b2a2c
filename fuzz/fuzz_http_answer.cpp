// HTTP answers: a request of the library's session layer answered by a
// scripted peer with the pieces of the input in turn (Retry-After, Location
// and redirects, Content-Type against Accept, Content-Length and chunked
// bodies, content encodings), the body read back buffered or streamed. The
// first byte chooses the session's options. The peer is a Unix-domain
// socket, so that no redirect leaves it.
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_peer.h"
#include "libqel/socket.h"

static time_t fixed_now() { return 1700000000; }
static bool no_sleep(uint32_t) { return true; }
static int no_random() { return 0; }
static const qel_socket_clock k_clock = {fixed_now, no_sleep, no_random};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static qx_fuzz::Peer peer("http.sock");
  qel_socket_set_clock(&k_clock);
  if (size < 1) return 0;
  uint8_t opts = data[0];
  std::vector<std::string> parts = qx_fuzz::pieces(data + 1, size - 1);
  std::vector<std::string> answers;
  for (const std::string& p : parts) answers.push_back(qx_fuzz::answer_of(p, "Content-Type: application/json\r\n"));
  peer.script(answers);
  qel_http_conn c;
  memset(&c, 0, sizeof c);
  c.host = "controller.test";
  c.port = 8080;
  c.unix_socket_path = peer.socket_path();
  c.path_prefix = "/base";
  c.proxy = "";
  c.connect_timeout_ms = 2000;
  c.transfer_timeout_ms = 2000;
  c.quiet = 1;
  c.follow_redirects = (opts & 1) != 0;
  c.retry_on_status = (opts & 2) != 0;
  c.max_retries = 3;
  c.accept = (opts & 4) ? "application/json" : nullptr;
  c.store_headers = 1;
  c.accept_encoding = (opts & 8) != 0;
  c.http_version = (opts & 16) ? 1 : 0;
  qel_socket* s = qel_socket_connect_ex(&c, false, false, (opts & 32) ? 1 : 0);
  if (!s) return 0;
  if (opts & 64) qel_socket_stream_body(s);
  static const char* const headers[] = {"X-Test: 1"};
  static const char body[] = "{\"q\":1}";
  if (qel_socket_request(s, "/path", headers, 1, body, sizeof body - 1, 0, (opts & 128) ? 1 : 0) == 0) {
    int64_t length = qel_socket_get_response_length(s);
    char buf[4096];
    int64_t total = 0;
    for (int n; (n = qel_socket_recv_data(s, buf, sizeof buf)) > 0;) total += n;
    if (!(opts & 64) && length >= 0 && total != length) __builtin_trap();
    qel_socket_get_header(s, "location");
    qel_socket_get_header(s, "content-type");
  }
  qel_socket_close(s, true);
  return 0;
}

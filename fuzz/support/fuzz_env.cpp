/*
 * Prepares one shared fuzz environment per process: a fresh temporary system root, an empty
 * program search path, no proxy variables, embedded trace logging, JSON and socket start-up, and
 * reverse lookups that always fail. `setup` runs that start-up on its first call only and hands
 * each input freshly zeroed agent-mode settings. The piece splitters cut one input into the
 * answers a target hands out in order.
 */
#include "fuzz/support/fuzz_env.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/stat.h>

#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/socket.h"

namespace qx_fuzz {

static std::string g_root;
static qel_settings g_cfg;

static void start() {
  char dir[] = "/tmp/qx-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  g_root = dir;
  setenv("QX_SYSTEM_ROOT", dir, 1);
  // No program of the machine may run (docker, commands from packets).
  std::string bin = g_root + "/bin";
  mkdir(bin.c_str(), 0700);
  setenv("PATH", bin.c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  qel_log_config lc{};
  lc.level = QEL_LOG_TRACE;
  lc.mode = QEL_LOG_MODE_EMBED;
  lc.max_buffer_size = 65536;
  qel_log_configure(&lc);
  qel_json_init();
  // Reverse lookups of public addresses would ask the machine's resolver.
  qel_host_set_nameinfo([](const struct sockaddr*, socklen_t, char*, size_t) { return EAI_NONAME; });
  if (!qel_socket_init()) abort();
}

qel_settings* setup() {
  // `g_root` is empty only until the first `start`, so start-up runs once; the settings are still
  // zeroed on every call so that one input's changes never reach the next.
  if (g_root.empty()) start();
  memset(&g_cfg, 0, sizeof g_cfg);
  g_cfg.mode = QEL_MODE_AGENT;
  qel_cfg = &g_cfg;
  return &g_cfg;
}

const std::string& root() { return g_root; }

void run_inventory() {
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  for (qel_buffer& b : bufs) qel_buffer_free(&b);
}

std::vector<std::string_view> piece_views(const uint8_t* data, size_t size) {
  static const std::string_view sep = "\n@@\n";
  std::string_view text((const char*)data, size);
  std::vector<std::string_view> out;
  size_t at = 0;
  // Example: "a\n@@\nb" gives "a" and "b", and "a\n@@\n" gives "a" and "". An input without the
  // separator, even an empty one, still gives one piece, so `pieces[0]` always exists.
  for (;;) {
    size_t next = text.find(sep, at);
    if (next == std::string_view::npos) break;
    out.push_back(text.substr(at, next - at));
    at = next + sep.size();
  }
  out.push_back(text.substr(at));
  return out;
}

std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  for (std::string_view piece : piece_views(data, size)) out.emplace_back(piece);
  return out;
}

}  // namespace qx_fuzz

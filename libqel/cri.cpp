// Finding a CRI runtime: the endpoint cache, the probe of the runtime
// sockets and API versions with the Version call, and the sessions every
// CRI call runs on.
#include "libqel/cri.h"

#include <cstdlib>
#include <cstring>

#include "libqel/config.h"
#include "libqel/cri_priv.h"
#include "libqel/grpc.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "libqel/socket.h"
#include "platform/plat_file.h"
#include "platform/plat_root.h"
#include "qel-proto/cri_api.pb.h"

namespace {

// The two runtime sockets in search order: on a machine that has both, the first one that answers
// the Version call is used. An index into this array is what g_cache.socket and g_socket_paths
// share.
const char* const kSocketPaths[] = {"/run/containerd/containerd.sock", "/run/crio/crio.sock"};
// Tried in this order on each socket; the first whose Version reply has any non-empty field wins.
const char* const kApiVersions[] = {"v1", "v1alpha2"};
enum { SOCKET_COUNT = 2, VERSION_COUNT = 2, SOCKET_PATH_SIZE = 512 };

// The socket paths as this machine sees them; written under the process
// lock when a probe resolves them.
char g_socket_paths[SOCKET_COUNT][SOCKET_PATH_SIZE];

// The one endpoint a probe found, read and written only under the process lock; socket -1 marks it
// empty, and api points into kApiVersions rather than holding a copy.
struct cri_endpoint_cache {
  int socket;       // index into kSocketPaths, -1: none
  const char* api;  // entry of kApiVersions, or NULL
  char name[QEL_CRI_TEXT];
  char version[QEL_CRI_TEXT];
};
cri_endpoint_cache g_cache = {-1, nullptr, "", ""};

// Under the process lock. An empty path when it does not fit.
const char* resolve_socket_path(int index) {
  // Writes into the shared slot so that a connection handed out by read_cache can keep pointing at
  // this path after the lock is released.
  char* out = g_socket_paths[index];
  plat_root_machine_path(out, SOCKET_PATH_SIZE, kSocketPaths[index]);
  return out;
}

// The common description of every CRI session: localhost over the Unix socket, no proxy, 30-second
// timeouts. probe_socket shortens the connect timeout after calling this.
void fill_conn(qel_http_conn* conn, const char* socket_path) {
  memset(conn, 0, sizeof(*conn));
  conn->host = "localhost";
  conn->unix_socket_path = socket_path;
  conn->proxy = "";
  conn->connect_timeout_ms = 30000;
  conn->transfer_timeout_ms = 30000;
  conn->retry_on_status = 1;
}

// Copies the cache to the outputs that are given; true when it is filled.
bool read_cache(char* name, char* version, qel_http_conn* conn, const char** api) {
  qel_lock_process();
  // conn is filled even when the cache is empty, with a NULL socket path, so no field of it is
  // left as the caller had it.
  bool filled = g_cache.socket >= 0;
  if (conn) fill_conn(conn, filled ? g_socket_paths[g_cache.socket] : nullptr);
  if (api) *api = g_cache.api;
  if (name) qel_snprintf(name, QEL_CRI_TEXT, "%s", g_cache.name);
  if (version) qel_snprintf(version, QEL_CRI_TEXT, "%s", g_cache.version);
  qel_unlock_process();
  return filled;
}

void store_endpoint(int socket, const char* path, const char* api,
                    const runtime::v1::VersionResponse& reply) {
  qel_lock_process();
  g_cache.socket = socket;
  g_cache.api = api;
  const std::string& name = reply.runtime_name();
  const std::string& version = reply.runtime_version();
  // An empty runtime name becomes "cri", and an empty runtime version falls back to the API
  // version that answered, e.g. "v1".
  qel_snprintf(g_cache.name, sizeof(g_cache.name), "%s", name.empty() ? "cri" : name.c_str());
  qel_snprintf(g_cache.version, sizeof(g_cache.version), "%s",
               version.empty() ? api : version.c_str());
  qel_log_write("qel_container_has_cri_api", QEL_LOG_TRACE, "QEL02233", 0, false,
                "Found CRI socket '%s', API version '%s', engine '%s-%s'", path, api, g_cache.name,
                g_cache.version);
  qel_unlock_process();
}

// Any non-empty field counts as an answer, so a call that succeeds with an empty reply moves on to
// the next API version.
bool version_answers(const runtime::v1::VersionResponse& r) {
  return !r.version().empty() || !r.runtime_name().empty() || !r.runtime_version().empty() ||
         !r.runtime_api_version().empty();
}

// Tries the API versions on one socket; true when one answered.
bool probe_socket(int index, const char* path) {
  qel_http_conn conn;
  fill_conn(&conn, path);
  // 5 seconds instead of 30, and quiet, so a socket that does not answer fails fast during the
  // probe.
  conn.connect_timeout_ms = 5000;
  conn.quiet = 1;
  qel_socket* s = cri_open_session(&conn);
  if (!s) return false;
  bool found = false;
  // One session per socket serves every API version tried, and it is closed afterwards whether or
  // not one answered.
  for (const char* api : kApiVersions) {
    qel_log_write("qel_container_has_cri_api", QEL_LOG_TRACE, "QEL02232", 0, false,
                  "Trying CRI version '%s'", api);
    char method[QEL_GRPC_PATH_MAX + 1];
    cri_method_path(method, "/runtime.%s.RuntimeService/Version", api);
    runtime::v1::VersionRequest req;
    req.set_version(api);
    runtime::v1::VersionResponse reply;
    if (qel_grpc_call(req, s, method, &reply) && version_answers(reply)) {
      store_endpoint(index, path, api, reply);
      found = true;
      break;
    }
  }
  qel_socket_close(s, false);
  return found;
}

}  // namespace

void cri_method_path(char* out, const char* format, const char* api) {
  qel_snprintf(out, QEL_GRPC_PATH_MAX + 1, format, api);
}

bool cri_call(cri_listing* l, const char* path, const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite* response) {
  // Without an answer hook the call goes over the session. With one, the hook supplies the reply
  // body, which is parsed as if it had come over the wire; the response is cleared first so a
  // failed hook leaves it empty.
  if (!l->answer) return qel_grpc_call(request, l->session, path, response);
  response->Clear();
  const uint8_t* body = nullptr;
  size_t size = 0;
  return l->answer(l->answer_ctx, path, &body, &size) &&
         qel_grpc_parse_reply(body, size, QEL_LOG_ERROR, path, response);
}

qel_socket* cri_open_session(const qel_http_conn* conn) {
  qel_http_conn c = *conn;
  // Works on a copy, so the caller's description stays untouched while these fields override
  // whatever it set.
  c.http_version = 3;
  c.store_headers = 1;
  c.accept = nullptr;
  c.ignore_http_errors = 0;
  c.accept_encoding = 0;
  return qel_socket_connect_ex(&c, false, false, qel_cfg && qel_cfg->debug_http ? 1 : 0);
}

bool qel_container_has_cri_api(char* name, char* version, qel_http_conn* conn, const char** api) {
  // A filled cache answers without touching the sockets; only an empty one, on the first call or
  // after a reset, probes.
  if (read_cache(name, version, conn, api)) return true;
  bool found = false;
  for (int i = 0; i < SOCKET_COUNT && !found; i++) {
    char path[SOCKET_PATH_SIZE];
    qel_lock_process();
    // The path is copied out under the lock for the attribute check, but probe_socket gets the
    // shared slot itself, which the cached connection later points at.
    qel_snprintf(path, sizeof(path), "%s", resolve_socket_path(i));
    qel_unlock_process();
    uint32_t attrs = 0;
    // A path that did not fit is empty and is reported with code 206 without a file call.
    uint32_t err = path[0] ? plat_file_attributes(path, &attrs) : 206;
    if (err != 0) {
      qel_log_write(__func__, QEL_LOG_TRACE, "QEL02230", (int) err, true,
                    "CRI socket '%s' not available", path[0] ? path : kSocketPaths[i]);
      continue;
    }
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02231", 0, false, "Trying CRI socket '%s'", path);
    found = probe_socket(i, g_socket_paths[i]);
  }
  if (!found) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02234", 0, false, "CRI API socket not found");
    return false;
  }
  // Reads back what store_endpoint wrote, so the outputs come from the cache just as on the fast
  // path.
  read_cache(name, version, conn, api);
  return true;
}

// After this the next lookup probes again; the resolved paths stay in g_socket_paths until a probe
// overwrites them.
void qel_container_reset_cri_api() {
  qel_lock_process();
  g_cache.socket = -1;
  g_cache.api = nullptr;
  g_cache.name[0] = '\0';
  g_cache.version[0] = '\0';
  qel_unlock_process();
}

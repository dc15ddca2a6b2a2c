// Test helper: finds the CRI runtime of the machine in QX_SYSTEM_ROOT as the
// container inventory does, then makes <count> ContainerStatus calls for a
// container the runtime does not know, on one session as a listing does,
// to the method path (a format with %s for the API version; default the
// runtime's ContainerStatus). The library logs at trace level to standard
// error; standard output gets one line per call, "answered" or "failed".
// With "image=<reference>" instead of a path it makes ImageStatus calls
// (verbose) for that image, and each line also gives the call's
// milliseconds and the reply's size in bytes.
//   cri_status_calls <count> [method path | image=<reference>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqel/cri.h"
#include "libqel/cri_priv.h"
#include "libqel/grpc.h"
#include "libqel/log.h"
#include "libqel/socket.h"
#include "qel-proto/cri_api.pb.h"

static void image_calls(qel_socket* s, const char* api, int count, const char* ref) {
  char method[QEL_GRPC_PATH_MAX + 1];
  cri_method_path(method, "/runtime.%s.ImageService/ImageStatus", api);
  for (int i = 0; i < count; i++) {
    runtime::v1::ImageStatusRequest req;
    req.mutable_image()->set_image(ref);
    req.set_verbose(true);
    runtime::v1::ImageStatusResponse resp;
    auto start = std::chrono::steady_clock::now();
    bool ok = qel_grpc_call(req, s, method, &resp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    printf("%s %lld %zu\n", ok ? "answered" : "failed", (long long) ms.count(), resp.ByteSizeLong());
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int count = atoi(argv[1]);
  qel_log_config log = {};
  log.level = QEL_LOG_TRACE;
  log.use_stderr = 1;
  qel_log_configure(&log);
  if (!qel_socket_init()) return 2;
  char name[QEL_CRI_TEXT];
  char version[QEL_CRI_TEXT];
  qel_http_conn conn;
  const char* api = nullptr;
  if (!qel_container_has_cri_api(name, version, &conn, &api)) return 3;
  qel_socket* s = cri_open_session(&conn);
  if (!s) return 4;
  char method[QEL_GRPC_PATH_MAX + 1];
  if (argc > 2 && strncmp(argv[2], "image=", 6) == 0) {
    image_calls(s, api, count, argv[2] + 6);
    qel_socket_close(s, false);
    return 0;
  }
  cri_method_path(method, argc > 2 ? argv[2] : "/runtime.%s.RuntimeService/ContainerStatus", api);
  for (int i = 0; i < count; i++) {
    runtime::v1::ContainerStatusRequest req;
    req.set_container_id("qx-no-such-container-" + std::to_string(i));
    req.set_verbose(true);
    runtime::v1::ContainerStatusResponse resp;
    printf("%s\n", qel_grpc_call(req, s, method, &resp) ? "answered" : "failed");
  }
  qel_socket_close(s, false);
  return 0;
}

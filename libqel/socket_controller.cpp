// The controller session: the connection description of the settings with
// the packet protocol's header lines, opened as an HTTP session.
#include <cstring>

#include "libqel/config.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_file.h"

qel_socket* qel_socket_connect() {
  static const char* const headers[] = {"X-Proto-Version: 1.0",
                                        "Content-Type: application/x-qel-proto"};
  qel_http_conn conn;
  memset(&conn, 0, sizeof(conn));
  qel_config_init_http_conn(&conn);
  conn.header_count = 2;
  conn.headers = headers;
  conn.share_cookies = 1;
  conn.accept = "application/x-qel-proto";
  uint32_t mode = qel_cfg->mode;
  bool subject = false;
  if (conn.use_https) {
    if (conn.key_file) wnq_system_restrict_access(conn.key_file);
  } else {
    subject = mode == QEL_MODE_AGENT || mode == QEL_MODE_REMOTE;
  }
  // Packets can carry secrets (an API key in a re-provisioning request,
  // transport header values), so the trace leaves out their bytes.
  return qel_socket_connect_ex(&conn, subject, mode == QEL_MODE_AGENT, qel_cfg->debug_http ? 2 : 0);
}

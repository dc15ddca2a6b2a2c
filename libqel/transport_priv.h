// Internal to the data transport: the process-wide state that the
// configuration half (transport_config.cpp) and the upload half
// (transport.cpp) share. Guarded by the process lock.
#pragma once
#include <cstdint>
#include <ctime>

#include "libqel/buffer.h"
#include "libqel/compress.h"
#include "libqel/socket.h"

namespace qel_control_proto { class transport_config_input; }

struct qel_transport_state {
  qel_control_proto::transport_config_input* loaded;  // NULL when none is loaded
  uint8_t digest[20];                                 // of the stored bytes; zero when none
  qel_http_conn conn;                                 // kept for the process
  char** lines;                                       // configured header lines "key: value"
  int32_t line_count;
  qel_socket* session;  // kept open after an accepted upload
  int32_t preferred;    // endpoint that last accepted an upload
  time_t backoff_start;
  uint32_t backoff_ms;
  qel_compress* compress;
  qel_buffer out;
};

qel_transport_state* transport_state();

// True when the endpoint names its own scheme and host.
namespace transport { class uri; }
bool transport_is_direct(const transport::uri& endpoint);

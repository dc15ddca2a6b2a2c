// The program context: who the program is and which of its functions the
// library calls back. Filled by the program's main and owned by it for the
// whole run; the library keeps pointers into it.
#pragma once
#include <cstdint>

typedef int (*qel_request_cb)(const char* name, const uint8_t* payload, uint32_t length);
typedef int (*qel_message_cb)(const char* name, const uint8_t* payload, uint32_t length);
typedef bool (*qel_shutdown_cb)();
typedef void (*qel_response_sent_cb)(const char* request_name, bool sent);
typedef void (*qel_print_config_cb)();
typedef const char* (*qel_config_version_cb)();
typedef int (*qel_idle_cb)(int value);

struct qel_context {
  const char* program;
  const char* description;
  const char* version;
  const char* product;
  uint32_t mode;
  uint8_t is_master;
  uint8_t direct_transport;
  const char* service;
  const char* transport_service;
  qel_request_cb request_cb;
  qel_message_cb message_cb;
  qel_shutdown_cb shutdown_cb;
  qel_response_sent_cb response_sent_cb;
  qel_print_config_cb print_config_cb;
  qel_config_version_cb config_version_cb;
  qel_idle_cb idle_cb;
};

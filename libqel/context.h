// The program context: what a program tells the library about itself at
// start-up, and the functions the library calls back. The program fills it
// in main, owns it for the whole run, and hands it to qel_main_init.
#pragma once
#include <cstdint>

// A request the library does not answer itself. 0: the handler has built the
// response packet and it is sent; any other value ends the controller loop
// (result 100) and no response is sent.
typedef int (*qel_request_cb)(const char* name, const uint8_t* payload, uint32_t size);
// A message the library does not handle itself. 0: go idle; 1: the handler
// has built a message packet and it is sent; 3: shut down (forced); any
// other value ends the controller loop (result 100).
typedef int (*qel_message_cb)(const char* name, const uint8_t* payload, uint32_t size);
// Asked before every shutdown: false refuses a graceful one.
typedef bool (*qel_shutdown_cb)();
// Told after each attempt to send the response to a request whose name does
// not begin with "qel_".
typedef void (*qel_response_sent_cb)(const char* request_name, bool sent);
// Prints the program's own configuration (print-config), before the library's.
typedef void (*qel_print_config_cb)();
// The version of the program's stored configuration, or NULL for none; sent
// as app_config_version in every check-in.
typedef const char* (*qel_config_version_cb)();
// Runs while the loop idles, called with 1. 0 keeps idling; 1: a message
// packet was built and is sent when idling allows; 3: forced shutdown; other
// values end the controller loop.
typedef int (*qel_idle_cb)(int value);

struct qel_context {
  const char* program;      // program name; the default instance id ("master")
  const char* description;  // display name for the version and help output
  const char* version;      // sent as app_version in every check-in
  const char* product;      // product code; must not be empty
  uint32_t mode;            // collector mode QEL_MODE_* (config.h): 1 agent, 2 local, 3 remote
  uint8_t is_master;        // the supervisor
  uint8_t direct_transport; // may send packets over the direct control channel
  const char* service;      // controller service name: first element of the URL path
  const char* transport_service;  // second element of the direct channel's path; may be NULL
  qel_request_cb request_cb;
  qel_message_cb message_cb;
  qel_shutdown_cb shutdown_cb;
  qel_response_sent_cb response_sent_cb;
  qel_print_config_cb print_config_cb;
  qel_config_version_cb config_version_cb;
  qel_idle_cb idle_cb;
};

// The context handed to qel_main_init, kept for the whole run; NULL before.
extern const qel_context* qel_ctx;

// The one entry into the library: prepares the process, builds the settings
// from defaults, registry and command line (a one-shot command ends the
// process there), starts the packet layer and the shutdown event, and keeps
// the context. Call once, before any other library function except the
// logger, buffers, allocation and locks.
bool qel_main_init(const qel_context* ctx, int argc, char** argv);
// Process initialisation used by qel_main_init: program name, random seed,
// Windows layer, OpenSSL on the library's allocator.
bool qel_system_init(const char* exe_path);

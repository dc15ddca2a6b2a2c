// The data transport: the endpoint configuration that the controller sends
// ("qel_transport_config"), stored as the registry value "transport.conf"
// and loaded whenever its stored bytes change, and the upload of documents
// of the data type "hostmeta" to those endpoints.
//
// Every function takes the process lock; storing and removing also take the
// machine lock. The upload holds the process lock during the exchange.
#pragma once
#include <cstdint>

namespace qel_control_proto {
class transport_config_input;
class transport_config_error;
}
namespace transport { class status; }

// The library's one input object, which the request dispatcher parses into,
// and the error reply that a failed set fills.
qel_control_proto::transport_config_input* qel_transport_config_input();
qel_control_proto::transport_config_error* qel_transport_config_error();

// Uploads one "hostmeta" document (size bytes; a negative size is refused)
// to the configured endpoints in order, compressed as one zlib stream when
// level is 1-9 (the settings' compression level). True when an endpoint
// answered 200-299. *status is filled in every case: response_code is the
// last HTTP status (0 when none) and request_error one of the
// QEL_TRANSPORT_* numbers below; details says what happened.
bool qel_transport_send_ex(const void* document, int32_t size, int32_t level,
                           transport::status* status);

// request_error values of an upload's status.
enum {
  QEL_TRANSPORT_ANSWERED = 0,         // an answer arrived; response_code holds it
  QEL_TRANSPORT_DIRECT_DISABLED = 1,  // direct endpoint, direct transport off
  QEL_TRANSPORT_REQUEST_FAILED = 5,   // no usable answer
  QEL_TRANSPORT_NO_SESSION = 6,       // no session could be opened
  QEL_TRANSPORT_NO_TIME = 11,         // budget used up, or back-off longer than it
  QEL_TRANSPORT_NOT_ATTEMPTED = 22,   // no configuration, or "hostmeta" not enabled
};

// True when a configuration is loaded (or could be loaded now) and enables
// the data type "hostmeta".
bool qel_transport_enabled();

// Checks the parsed input and stores it whole as "transport.conf"; on
// failure the error object holds the reason and nothing changes. The new
// configuration is loaded by the next update_transport_config.
bool qel_transport_config_set();
// Deletes "transport.conf" from every key of the list and unloads the
// loaded configuration.
void qel_transport_config_remove();
// Loads the stored configuration when its bytes changed; true when one is
// loaded afterwards.
bool update_transport_config();
// Forgets the loaded configuration, the session and the back-off.
void unload_transport_config();
// The config_version of the loaded configuration, or NULL.
const char* qel_transport_config_version();
// Prints the loaded configuration to standard output (print-config).
void qel_transport_print_config();
// Account id and configured header lines of the loaded configuration, for
// the direct control channel; false when none is loaded. The texts stay
// valid until the configuration is next loaded or unloaded.
bool qel_transport_get_config(const char** account_id, int32_t* header_count,
                              const char* const** headers);

// Media type of the uploaded documents.
#ifndef QEL_TRANSPORT_MEDIA_TYPE
#define QEL_TRANSPORT_MEDIA_TYPE "vantrel.com/protobuf"
#endif

// Time seams of the upload (clock and back-off sleep, whole seconds); NULL
// restores the real ones. For tests.
struct qel_socket_clock;
void qel_transport_set_clock(const qel_socket_clock* clock);

// Installs the settings' hooks for removal and print-config.
void qel_transport_install_hooks();

// The data-transport configuration as far as the controller session needs
// it: the library's input and error objects of "qel_transport_config", the
// configuration in force and its version. Uploads and the stored copy come
// with the data transport itself.
#pragma once
#include <cstdint>

namespace qel_control_proto {
class transport_config_input;
class transport_config_error;
}

// The library's one input object, which the request dispatcher parses into,
// and the error reply that a failed set fills.
qel_control_proto::transport_config_input* qel_transport_config_input();
qel_control_proto::transport_config_error* qel_transport_config_error();

// Checks the parsed input and makes it the configuration in force; on
// failure the error object holds the reason and nothing changes.
bool qel_transport_config_set();
// Forgets the configuration in force.
void qel_transport_config_remove();
// True when a configuration is in force.
bool update_transport_config();
// The config_version of the configuration in force, or NULL.
const char* qel_transport_config_version();
// Account id and extra header lines for the direct control channel; false
// when they are not available.
bool qel_transport_get_config(const char** account_id, int32_t* header_count,
                              const char* const** headers);

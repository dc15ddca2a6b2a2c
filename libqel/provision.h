// Provisioning and controller endpoints: obtaining the host certificate and
// key from the provisioning service, the "provision" command, API key
// validation, the controller's connection description, the switch between
// the primary and the backup controller and the home controller remembered
// from a redirect.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libqel/identity_doc.h"
#include "libqel/socket.h"

namespace qel_provision { class error_description; }

// Fills a zeroed description for the controller.
void qel_config_init_http_conn(qel_http_conn* conn);
// One provisioning attempt; seconds_left -1 for none. Callers hold the
// process and machine locks.
bool qel_config_provision_host(int64_t seconds_left, qel_provision::error_description* err);
// A new certificate and key for a provisioned host: provisions into the
// temporary files of the shared data directory, moves them over the host
// certificate and key, and unregisters the host. Callers hold both locks.
bool qel_config_reprovision_host();
// The "provision" command: its exit code (0, 1 or 11).
int qel_config_provision_command();
bool qel_config_validate_key(const char* key);
// The longest API key a provisioning request can carry (its header line's).
size_t qel_config_api_key_max();
int64_t qel_config_prov_time_left(time_t start, const qel_provision::error_description* err);
// False when no backup controller is configured.
bool qel_config_switch_controller(bool to_backup);
void qel_config_process_redirect_url(const char* host, uint16_t port);
bool qel_config_store_home_controller(const char* host, uint16_t port);

// The service's error answers and the request body; the document and
// token themselves come from libqel/identity_doc.h.
void qel_autoclaim_provision_error(const char* answer, uint64_t status,
                                   qel_provision::error_description* err);
bool qel_autoclaim_is_deployment_not_found(const qel_provision::error_description* err);
int qel_autoclaim_send_body(qel_socket* s, const char* text, int64_t length);

// Host identity and registration state: the API key used for provisioning,
// the host and role instance identities given at registration, and the
// connection identity hash (SHA-1 of the host certificate file) that ties a
// registration to the certificate it was made with. The values live in the
// settings record (qel_cfg) and in the registry.
#pragma once
#include <cstdint>

enum { QEL_ID_HASH_SIZE = 20 };

// Sets (non-empty key) or clears the held API key; the old text is wiped.
// A key from the command line is never replaced.
void qel_config_set_api_key(const char* key);
// Holds the stored API key of the mode (none when absent).
void qel_config_load_api_key();
// Deletes the stored API key of the mode and clears the held one.
void qel_config_clear_api_key();

// Start-up (agent and remote mode): the API key, the stored registration,
// and the check that it still matches the certificate.
void load_host_ids();
// Stores a registration; on any failure the registration is removed and the
// result is false.
bool qel_config_set_host_ids(const char* host_uuid, const char* role_instance_uuid);
// Removes the stored and held registration, the controller session and the
// stored transport configuration.
void qel_config_unregister();

// The connection identity hash of the current certificate file; the digest
// of the empty input (and false when the file cannot be read) otherwise.
bool compute_id_hash(uint8_t out[QEL_ID_HASH_SIZE]);
void qel_config_empty_id_hash(uint8_t out[QEL_ID_HASH_SIZE]);
// Whether the certificate changed since the held registration was made.
// A host without a registration has nothing that could change: false.
bool qel_config_connect_id_changed();

bool qel_config_is_registered();
bool qel_config_is_provisioned();
// The connection's certificate and key files are both there.
bool qel_config_holds_cert_pair();

// Shared between the provisioning files.
#pragma once
#include <cstddef>

namespace qel_provision { class error_description; }

// The installer's legacy agent identifier, upper-cased, when it is exactly
// 36 characters long (agent mode only); NULL otherwise.
char* provision_legacy_id();
// The legacy provisioning token: an installation setting, NULL when none
// or when it is not 50 lower-case hexadecimal characters.
const char* provision_legacy_auth_token();
// Saves the certificate part and the key part of a successful answer (NUL-
// terminated text) as the host's certificate and key files; false with the
// error filled and logged.
bool provision_save_identity(const char* text, qel_provision::error_description* err);

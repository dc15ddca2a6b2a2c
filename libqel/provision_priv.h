// Shared between the provisioning files.
#pragma once
#include <cstddef>

// The installer's legacy agent identifier, upper-cased, when it is exactly
// 36 characters long (agent mode only); NULL otherwise.
char* provision_legacy_id();
// The legacy provisioning token: an installation setting, NULL when none
// or when it is not 50 lower-case hexadecimal characters.
const char* provision_legacy_auth_token();

// Which supervisor on the host is the primary one, and the operations that
// take the host's identity away from the running configuration: the reset
// after the connection identity changed, re-provisioning with a new API
// key, and de-provisioning.
#pragma once
#include <cstddef>

bool master_commands_is_primary(const char* module_path);
// Position of the family whose "\<family>-<mode>" suffix ends the key path;
// the number of families when none does.
size_t master_commands_family_index(const char* key_path);
void master_commands_check_reset_id();
bool master_commands_reprovision(const char* api_key);
bool master_commands_deprovision();

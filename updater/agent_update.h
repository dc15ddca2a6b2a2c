// Updates of the agent's own executables: "update_agent" downloads the
// named program's executable of a version from the controller and leaves it
// as "qx-<name>.exe.updated" in the base data directory, for the supervisor
// to put into use; a new supervisor also gets its services' recovery
// actions set.
#pragma once
#include <cstdint>

// Handles the parsed update_agent_input; always prepares one answer, returns 0.
int handle_update_agent();

// Downloads one agent executable to its ".updated" file, over verified
// HTTPS only. host NULL: the controller. digest: 20 bytes or NULL. True when
// the new file is in place.
bool update_executable(const char* version, const char* path, const char* name, const char* host,
                       uint16_t port, bool https, const uint8_t* digest);

// The update group of a program name, or NULL for a name that has none.
const char* updater_client_group(const char* name);

// Sets restart-on-failure recovery actions on the supervisor's services
// that exist; reports by log only.
void fix_master_restart_actions();

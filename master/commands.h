// The master configuration: which client programs run and how many
// instances of each, the component check before a change, and the last
// applied configuration kept in memory and as the stored value
// "master.conf".
#pragma once

namespace master_proto {
class config_input;
class config_error_details;
}

#define MASTER_CONFIG_ENTRY "master.conf"

// The most client instances one configuration may ask for, all programs
// together: each is a process with its own session, and the wait loop
// watches at most 64 handles at once before it falls back to probing.
enum { MASTER_MAX_INSTANCES = 256 };

// Refuses a configuration asking for more than MASTER_MAX_INSTANCES
// instances before anything starts. Checks the components, then starts missing and stops surplus instances
// program by program in name order; failed names go into details (may be
// NULL). A failed start is reported and the rest still done.
bool master_commands_apply_config(const master_proto::config_input& config,
                                  master_proto::config_error_details* details);
bool check_components(const master_proto::config_input& config,
                      master_proto::config_error_details* details);
// Stores the given configuration as "master.conf" and keeps it as the one
// in force.
void master_commands_store_config(const master_proto::config_input& config);
// Restores and applies "master.conf" (service start).
void master_commands_load_stored_config();
// The stored configuration's version, or NULL.
const char* master_commands_stored_config_version();
void master_commands_print_config();
// Forgets the configuration in memory (the stored value stays).
void master_commands_unload_config();
// Deletes "master.conf" from every key of the list.
void master_commands_delete_stored_config();

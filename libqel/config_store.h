// Persistent values and directories: which registry keys (all under
// HKEY_LOCAL_MACHINE) a process reads and writes, where the base and shared
// data directories are, and reading, writing and deleting stored values.
//
// Reads return data in one process-wide buffer that stays valid until the
// next read; callers copy what they keep. Reads happen at start-up and on
// the controller loop's thread only.
#pragma once
#include <cstdint>

#include "platform/plat_registry.h"

#define QEL_CONFIG_ROOT_KEY "SOFTWARE\\Vantrel"
#define QEL_CONFIG_LEGACY_KEY "SOFTWARE\\Vantrel\\WNQv2"

// The client product families, in the order they are searched.
enum { QEL_CONFIG_FAMILY_COUNT = 5 };
extern const char* const qel_config_families[QEL_CONFIG_FAMILY_COUNT];

// One value of one key. type is PLAT_REG_SZ or PLAT_REG_BINARY, the type the
// caller expects (the stored type is not checked); for PLAT_REG_SZ a NUL is
// added and counted in *size. Returns 0 or -1; values above 4 MiB fail.
int qel_config_read_key_value(const char* key, const char* name, uint32_t type,
                              const uint8_t** data, uint32_t* size);
// Creates the key and its parents when needed.
bool qel_config_write_key_value(const char* key, const char* name, uint32_t type,
                                const void* data, uint32_t size);
// True when the value is gone: deleted, absent, or its key absent.
bool qel_config_delete_key_value(const char* key, const char* name);

// The writes and deletions between these two take effect together or not
// at all: other processes see the values before or after, and a process
// killed in between leaves the values before. The begin takes the process
// and machine locks (no other writer of ours waits inside) and holds
// nothing when it fails; the end releases them.
bool qel_config_begin_changes();
// keep false (or a failed commit) drops every change since the begin.
bool qel_config_end_changes(bool keep);

// Along the base registry path list: the first key that has the value.
const char* qel_config_load_string_entry(const char* name);  // NULL: none
int32_t qel_config_load_binary_entry(const char* name, const uint8_t** data);  // -1: none
// Deletes the value from every key of the list; true when it is gone from all.
bool qel_config_delete_entry(const char* name);
// Writes the value to the first key of the list; false when the list is empty.
bool qel_config_store_entry(const char* name, uint32_t type, const void* data, uint32_t size);

// Fills whichever of the four was not given (NULL, or "" for the two single
// texts): the shared data directory, the first base data directory, the base
// registry path list and the shared registry path. product is the family
// word installed beside the executable, else the product. Uses qel_cfg->mode.
void qel_config_init_paths(char** shared_dir, const char* product, char** base_dirs,
                           char** base_reg_paths, char** shared_reg_path);
// The first non-empty base directory value of the shared registry path, as
// a new string, or NULL.
char* qel_config_find_base_dir(const char* product);
// In agent mode, a copy of the stored legacy agent identifier, else NULL.
char* qel_config_legacy_agent_id();

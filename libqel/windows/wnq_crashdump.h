// Local crash-dump settings of the agent's executables: one subkey per
// "qx-" file of the install folder under the machine's LocalDumps key
// (64-bit view), switched on while the library logs at debug level and off
// again after, and the search for a dump file left in the temporary folder.
// Callers hold the process and machine locks while switching.
#pragma once
#include <cstdint>

#define WNQ_LOCAL_DUMPS_KEY "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps"
#define WNQ_DUMP_FOLDER "qx-dumps"

// Turns local dumps on for every "qx-*" file of the install folder; creates
// the LocalDumps key (with "DumpCount" 0) when it was absent at start-up.
void wnq_system_enable_qx_coredump();
// Turns them off: removes the subkeys of the current "qx-*" files, and the
// whole key when it was absent at start-up. Does nothing when the system's
// registry deletions "RegDeleteTreeA" or "RegDeleteKeyExA" are missing.
void wnq_system_disable_qx_coredump();
// The full path of the first dump file (not a directory) in
// "%Temp%\qx-dumps" into path (260 bytes); false when there is none, when
// "Temp" is unset or when the path does not fit.
bool wnq_system_coredump_file_exists(char* path);

// One executable's subkey; false when it could not be created or deleted.
bool enable_dump_for(const char* name);
bool disable_dump_for(const char* name);

// For tests: the next disabling looks the registry deletions up again.
void wnq_crashdump_forget_functions();

// Installs the switch into the settings' crash-dump hook.
void wnq_crashdump_install_hooks();

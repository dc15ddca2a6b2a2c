// Start-up of the supervisor: the command-line arguments kept for the
// children it starts, the names of its own executable files, and the
// self-update start (rotating "qx-master.exe.updated" into place and
// running the ".current" copy as a child).
#pragma once
#include <cstddef>
#include <cstdint>

// The supervisor's own files in the base data directory.
enum master_self_file {
  MASTER_SELF_CURRENT,   // own file name with ".current"
  MASTER_SELF_UPDATED,   // "qx-master.exe.updated" ("qx-master-remote.exe..." outside agent mode)
  MASTER_SELF_PREVIOUS,
  MASTER_SELF_FAILED,
};
// The full path into out; false (out emptied) when it does not fit.
bool master_self_path(master_self_file which, char* out, size_t size);

// Keeps argv[0] as the program path and argv[1..] without every argument
// that is exactly "-d" or "--self-update".
void master_commands_store_params(int argc, char** argv);
// The kept list itself (not a copy).
void master_commands_stored_params(int32_t* count, char*** array);
const char* master_commands_program_path();
// The text to log for args[i]: the value after "--key" is masked, and so is
// the user part of a "--proxy" URL (into buf when masked).
const char* master_commands_loggable_arg(const char* const* args, int32_t i, char* buf, size_t size);

// The self-update start; returns when this process is to run the service.
void start_updated_version(const char* program_path);
// True when an ".updated" file was moved to the current name.
bool master_commands_check_updated_exists();
// Clears the mark of an unanswered self-update once this process has no
// "master_update" left to answer; called after each controller pass.
void master_self_update_settle();
// The current file name (own file name with ".current"), in a buffer that
// each call rebuilds.
const char* current_master_name();
void master_commands_start_current_master(bool rotated);
// Starts the file of the base data directory with args (NULL-terminated)
// followed by the kept arguments, waits for it and exits with its status.
// Returns only when the file is missing or could not be started.
void start_master_common(const char* file, const char* const* args);

// Raises an idle or below-normal priority class of the own process to normal.
void master_raise_priority();

// Exit of the whole process; tests replace it (NULL restores exit()).
typedef void (*master_exit_fn)(int code);
void master_set_exit(master_exit_fn fn);
[[noreturn]] void master_exit(int code);

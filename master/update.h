// Updated executables of client programs and the updater: the choice of
// the file to run (".updated" rotated in as ".current", the former current
// kept as ".previous"), and the rollback of a program or of the supervisor.
#pragma once

// True when path can be opened for reading.
bool master_file_exists(const char* path);
// Moves a program file to the name it runs under and makes it runnable
// there (a downloaded file carries no execute mark); false when the move
// failed.
bool master_move_program(const char* from, const char* to);

// The file to run for path ("<base>/qx-<program>.exe"), in a buffer that the
// next call rebuilds, or NULL (reported). mode is a master_start_mode.
const char* master_commands_agent_path(const char* path, int mode);
// Rolls the program back; does not return after a rollback of the
// supervisor itself (exit 55).
bool master_commands_rollback_update(const char* name);

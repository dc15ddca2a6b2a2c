// The instance manager: the table of running client programs and the
// updater, and everything that starts, stops and restarts them. Only the
// service thread touches the table.
#pragma once
#include <cstdint>
#include <vector>

#include "libqel/windows/wnq_process.h"

enum { MASTER_NAME_SIZE = 256, MASTER_MAX_INSTANCE_ARGS = 255 };
enum : uint32_t { MASTER_TYPE_UPDATER = 1, MASTER_TYPE_CLIENT = 2 };

struct master_instance {
  char program_name[MASTER_NAME_SIZE];
  char instance_id[MASTER_NAME_SIZE];  // program name without "-remote", then the index
  uint32_t index;
  uint32_t type;
  wnq_process process;  // pid 0: no process; the record owns both handles
};

// The table, in the order records were added.
std::vector<master_instance>& master_instances();

// How a start chooses the file to run (see master_commands_agent_path).
enum master_start_mode {
  MASTER_START_NORMAL = 0,    // rotate a waiting ".updated" file in first
  MASTER_START_ROLLBACK = 1,  // roll the program's files back first
  MASTER_START_KEEP = 2,      // run what is current, rotate nothing
};

bool start_instance(master_instance* rec, int mode);
// Sets index, type client and the instance id, then starts the record.
bool create_process(master_instance* rec, uint32_t index);
// "%.*s%u" of the name without a trailing "-remote" and the index; false
// when it does not fit.
bool master_commands_make_instance_id(char* out, const char* program, uint32_t index);
bool stop_instance(master_instance* rec, bool graceful);
bool windows_stop_instance(master_instance* rec, bool graceful);
// Stops the records together: each one running is asked first (when
// graceful), all share one stop wait, and those left end by force together;
// one without a process gets the warning that it is stopped already. Every
// road that stops several instances goes through here, so that the stop
// takes one wait however many there are.
void master_commands_stop_instances(const std::vector<master_instance*>& recs, bool graceful);
bool master_commands_restart_instance_info(master_instance* rec, bool graceful);
bool master_commands_restart_instance(const char* instance_id);
bool master_commands_restart_all();
bool master_commands_restart_program(const char* name);
void master_commands_stop_all_instances();
void cleanup_stopped();
void master_commands_disable();
void master_handle_child_exit(master_instance* rec);
bool program_exited_correctly(const master_instance* rec);
bool master_commands_start_updater();
master_instance* master_commands_find_instance(const char* instance_id);
bool master_commands_is_remote_name(const char* name);
// A name from the controller that becomes part of a file name: non-empty,
// shorter than 200 bytes, no separators, no "..", no drive or stream colon.
bool master_commands_is_plain_name(const char* name);

// How long a graceful stop waits for the child (tests shorten it).
void master_instances_set_stop_wait_ms(uint32_t ms);

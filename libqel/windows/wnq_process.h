// Child processes: creation with an exact set of inherited handles into a
// job of their own, waiting for an exit code with a time-out, killing, and
// finding system functions by name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/plat_types.h"

// A started child. All zero when creation failed. The caller owns both
// handles; closing the job ends the child and every process of its job.
struct wnq_process {
  uint32_t pid;
  plat_handle process;
  plat_handle job;
};

// The priority value that asks for no class (the child gets the default).
enum : int32_t { WNQ_PRIORITY_NONE = INT32_MIN };
enum : uint32_t { WNQ_KILL_EXIT_CODE = 0xE0000009u, WNQ_CMDLINE_SIZE = 32768 };

// Starts path with the arguments (argv[0..argc-1], the program not
// included) in cwd (NULL: this process's). With redirect, the three run-time
// descriptors become the child's standard handles (negative: the NUL
// device); without, the child gets this process's own. Only those handles
// are inherited. True when the child runs in its job.
bool wnq_system_create_process(const char* path, const char* const* argv, int32_t argc,
                               const char* cwd, int32_t priority, bool redirect, int32_t fd_in,
                               int32_t fd_out, int32_t fd_err, wnq_process* out);
// Checks once, at start-up, that this program can create processes at all
// (its process keeper runs); when not, logs why, naming each road to the
// keeper that was tried and why it failed, and returns false. Creations
// then fail with that error too.
bool wnq_system_check_process_creation();
// The text of an argument (after prev, NULL for the first) for log lines:
// the value after "--key" or in "--key=value" masked, and the user
// information of a "--proxy" URL. NULL when it needs no mask; the caller frees the text.
char* wnq_system_masked_arg(const char* prev, const char* arg);
// True with the exit code once the process has ended within seconds
// (4294967 or more: no limit; 0: a silent test).
bool wnq_system_process_status_timed(uint32_t seconds, const wnq_process* proc, uint32_t* exit_code);
// Ends a running child and its job with WNQ_KILL_EXIT_CODE; neither waits
// nor closes a handle.
void wnq_system_kill_process(const wnq_process* proc);

// Looks name up once in the already loaded module and keeps it in *cache;
// false (and a warning) when it is missing, tried again next time.
bool get_proc_addr(void** cache, const char* module, const char* name);

// Appends one argument at pos with quotes and backslashes as the child's
// run-time splits them back (first: the program path, always quoted, no
// blank before it). Returns the bytes written, negative when space (bytes
// left, the NUL included) ran out.
int append_quoted_arg(const char* arg, size_t space, char* pos, bool first);
// The priority class for a priority value (0 for WNQ_PRIORITY_NONE).
uint32_t wnq_system_priority_class(int32_t priority);

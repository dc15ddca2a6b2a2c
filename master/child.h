// Child processes of the supervisor: starting one in a job of its own,
// asking for its exit status, and ending it with its job. The instance
// manager and the self-update start share these.
#pragma once
#include <cstdint>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_checked.h"

enum : uint32_t {
  MASTER_STATUS_UNREADABLE = 0x80070057u,
  MASTER_NO_STATUS = 0xFFFFFFFFu,
};
// How long a terminated child may take to end: the kill needs no help from
// the child or its keeper, so only a machine in trouble takes long.
enum : uint32_t { MASTER_END_WAIT_MS = 30000 };
// The bound in force (MASTER_END_WAIT_MS unless a test shortened it).
uint32_t master_child_end_wait_ms();
void master_child_set_end_wait_ms(uint32_t ms);
enum : int32_t { MASTER_PRIORITY_DEFAULT = WNQ_PRIORITY_NONE, MASTER_PRIORITY_BELOW_NORMAL = -10 };

// True when path (a file or a folder), the way to it and a link's target
// belong to root or the service's user and no one else may write them
// (plat_checked_path); else the refusal is logged, naming the path and its
// fault and what was not done (doing: "start", "rotate in", ...), and
// errno is what the check answered (EACCES for a refusal).
bool master_child_trusted(const char* path, plat_checked_kind kind, const char* doing);
// Starts path with the arguments (args[0..argc-1], the program not
// included), no redirection, working directory unchanged, when it is
// trusted (above). False leaves the record zero.
bool master_child_start(const char* path, const char* const* args, int32_t argc, int32_t priority,
                        wnq_process* out);
// True with the exit code when the child has ended within timeout_s
// seconds (0: only test); false while it runs or without a process.
bool master_child_status(const wnq_process* p, uint32_t timeout_s, uint32_t* code);
// Waits up to ms for the child to end; true when it has.
bool master_child_wait_ms(const wnq_process* p, uint32_t ms);
// Terminates the job and the process with WNQ_KILL_EXIT_CODE (also when
// the child already ended: its job may still hold processes it started),
// without waiting.
void master_child_terminate(const wnq_process* p);
// Waits up to ms for a terminated child to end; when it has, closes both
// handles, zeroes the record and returns true. When it has not (QMS00341),
// the record keeps its handles: the process may still run.
bool master_child_release(wnq_process* p, uint32_t ms);
// Both: terminates, waits up to the end bound, releases; false (handles
// kept) when the child outlived the bound.
bool master_child_end(wnq_process* p);

// Instances whose process outlived the bound after it was ended by force.
// Their handles are kept here until the process has ended, so that no
// second copy of the instance (with the same shutdown event) starts beside
// the first. The wait loop waits on their processes too and releases each
// in the slice in which it ended. Only the service thread uses these.
#pragma once
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_types.h"

// Takes the process's handles for the instance (logged) and zeroes *p.
void master_ending_keep(const char* instance_id, wnq_process* p);
// Releases those that have ended; true (logged) when a process of the
// instance still runs, so that it must not be started now.
bool master_ending_blocks(const char* instance_id);
// Releases those that have ended.
void master_ending_reap();
// Appends the process handle of each kept instance to a wait list.
void master_ending_add_handles(std::vector<plat_handle>* handles);

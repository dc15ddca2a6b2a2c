// Instances whose process outlived the bound after it was ended by force.
// Their handles are kept here until the process has ended, so that no
// second copy of the instance (with the same shutdown event) starts beside
// the first. Only the service thread uses these.
#pragma once
#include "libqel/windows/wnq_process.h"

// Takes the process's handles for the instance (logged) and zeroes *p.
void master_ending_keep(const char* instance_id, wnq_process* p);
// Releases those that have ended; true (logged) when a process of the
// instance still runs, so that it must not be started now.
bool master_ending_blocks(const char* instance_id);
// Releases those that have ended.
void master_ending_reap();

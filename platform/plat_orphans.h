// What a job's processes become when their keeper is gone, and the list of
// the children the platform itself started. Only platform/plat_*.cpp use it.
//
// A keeper is a child subreaper: what its program leaves behind comes to
// it. When the keeper is killed, its children and then theirs go to the
// nearest subreaper above it; a creator that puts processes in jobs is
// one (plat_orphans_adopt), so they come to the creator and never to init.
// Every child of the creator that the platform did not start (no keeper,
// no probe) is then a process whose keeper died; it is the creator's own
// child, not reaped, so its pid is surely its own and may be signalled.
// Which job it came from can not be told any more: ending a job whose
// keeper is gone ends all of them. The programs start processes only
// through the platform; a process that forks children of its own beside
// it must not end such a job while those run.
#pragma once
#include <spawn.h>
#include <sys/types.h>

// posix_spawn, with the child listed as one the platform started until
// plat_started_reaped; the list is held across the start, so that no
// sweep takes the new child for an orphan.
int plat_spawn_listed(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
// The listed child pid has been reaped (or was never started).
void plat_started_reaped(pid_t pid);
// Makes this process a child subreaper (again in a forked copy).
void plat_orphans_adopt();
// Ends every child of this process that the platform did not start, and
// what comes to it from them, round after round until none is left (or a
// second has passed: one that does not end, frozen, is left for the next).
void plat_orphans_end();

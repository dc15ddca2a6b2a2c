// Files and folders that only this user and root can have made or changed.
// A folder is refused when it is a symbolic link, not a folder, owned by
// another user or writable by its group or others; a file in it when it is
// a symbolic link, not a plain file, owned by another user or writable by
// its group or others. So a file that others planted (a link to one of
// ours, a program of theirs) is never written or run.
//
// The way to it counts as well: each folder above it must belong to this
// user or root and be writable by no one else, or else be sticky (as /tmp
// is), since in a sticky folder no one but an entry's owner can rename or
// remove it; a symbolic link on the way is followed to its target and must
// itself belong to this user or root.
#pragma once
#include <sys/types.h>

// The text of the last failure of this thread ("<path>: <reason>"), empty
// when none was noted since plat_checked_clear.
const char* plat_checked_failure();
void plat_checked_clear();
// Notes that path failed with err; errno is err afterwards.
void plat_checked_note(const char* path, int err);
// Notes that path is refused for the reason why; errno is EACCES afterwards.
void plat_checked_refuse(const char* path, const char* why);

// Checks path as it would be opened (symbolic links followed): the way to
// it, and path itself of the kind wanted (S_IFREG, S_IFDIR). 0, or -1 with
// errno (EACCES for a refusal, ENOENT when something is missing) and the
// failure noted.
int plat_checked_path(const char* path, mode_t kind);

// Whether others than this user may read the file at path: true with its
// permission bits in *mode. A file that cannot be looked at gives false.
bool plat_checked_readable_by_others(const char* path, mode_t* mode);

// Opens the folder dir, checked (the way to it too, and dir itself is no
// symbolic link): its descriptor, or -1 with errno (EACCES
// for a refusal) and the failure noted.
int plat_checked_dir_open(const char* dir);
// Opens name in the folder dir without following a link, checked (mode
// 0600 when flags create it): its descriptor, or -1 with errno (EACCES for
// a refusal). path names the file in the failure; a missing file
// (ENOENT) is not noted.
int plat_checked_open_at(int dir, const char* name, const char* path, int flags);

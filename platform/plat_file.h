// Files as the Windows layer sees them: moves that respect files in use,
// deletion, attributes, directory creation, access lists, and deletion
// deferred to the next restart. Every function returns 0 or a Windows error.
//
// A file counts as in use while it is the executable of a live process: it
// can be renamed, but not replaced or deleted (PLAT_ERROR_ACCESS_DENIED), as
// Windows treats a running image.
#pragma once
#include "platform/plat_security.h"
#include "platform/plat_types.h"

enum : uint32_t {
  PLAT_MOVEFILE_REPLACE_EXISTING = 0x1,
  PLAT_MOVEFILE_DELAY_UNTIL_REBOOT = 0x4,
};

enum : uint32_t {
  PLAT_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  PLAT_FILE_ATTRIBUTE_NORMAL = 0x80,
  PLAT_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu,
};

// Registry key and multi-string value that list deferred deletions: pairs of
// (path, "") ended by an empty string, as Windows keeps them.
#define PLAT_PENDING_RENAME_KEY "SYSTEM\\CurrentControlSet\\Control\\Session Manager"
#define PLAT_PENDING_RENAME_VALUE "PendingFileRenameOperations"

// Moves from to to. With PLAT_MOVEFILE_DELAY_UNTIL_REBOOT and to NULL the
// file is only listed for deletion at the next restart.
uint32_t plat_file_move(const char* from, const char* to, uint32_t flags);
uint32_t plat_file_delete(const char* path);
// *attrs gets PLAT_FILE_ATTRIBUTE_DIRECTORY or _NORMAL.
uint32_t plat_file_attributes(const char* path, uint32_t* attrs);
uint32_t plat_file_create_directory(const char* path);
// Replaces the file's access list. The list grants only the owner-side
// trustees (administrators, system, current user), so the file becomes
// readable and writable by its owner alone (mode 0600).
uint32_t plat_file_set_dacl(const char* path, const plat_acl* acl);
bool plat_file_in_use(const char* path);
// Windows runs any file that holds an executable image; here a program
// also needs the execute permission, which a downloaded file lacks. Gives
// the regular file at path an execute bit for each read bit it has, as
// installing a program would. 0 or a Windows error (5 for a directory).
uint32_t plat_file_mark_program(const char* path);

// Test seam: the next count moves return errors[i] instead of moving
// (0 lets that move run normally).
void plat_file_fail_next_moves(const uint32_t* errors, uint32_t count);

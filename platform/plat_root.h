// The system root: the one directory under which all stand-in state lives
// (registry, named objects, event log, fixtures). From QX_SYSTEM_ROOT, else
// /var/lib/qx-system.
#pragma once
#include <cstddef>

const char* plat_root();
// What is at the root's path, looked at without making anything.
enum plat_root_state {
  PLAT_ROOT_MACHINE,      // a folder with a registry.db, or a look that failed
  PLAT_ROOT_MISSING,      // nothing there (or a file above it)
  PLAT_ROOT_FILE,         // a file
  PLAT_ROOT_NOT_FOLDER,   // something else that is no folder
  PLAT_ROOT_NO_REGISTRY,  // a folder without registry.db
  PLAT_ROOT_DANGLING_REGISTRY,  // registry.db a symbolic link to nothing
};
// Only a clear answer counts: a look that is refused or fails otherwise
// (EPERM, EACCES, EIO, EAGAIN) says nothing, so it counts as a machine and
// what uses it reports its own error.
plat_root_state plat_root_look();
// True when the root lies on a file system mounted read-only: nothing can
// be made or changed there, so a command that only reads takes the machine
// as it stands.
bool plat_root_read_only();
// Writes root + "/" + rel into out; returns 0, or -1 when it does not fit.
// Creates the root directory on first use.
int plat_root_path(char* out, size_t size, const char* rel);
// As plat_root_path, and creates the directory rel (with its parents).
int plat_root_make_dir(char* out, size_t size, const char* rel);
// Creates dir and its missing parents (mode 0755); 0 or -1 with errno.
int plat_make_dirs(const char* dir);
// A machine-wide path (an absolute path such as a runtime's socket) as this
// machine sees it: under the root when QX_SYSTEM_ROOT is set, so that a test
// can give itself the file, else the path itself. 0, or -1 when it does not
// fit.
int plat_root_machine_path(char* out, size_t size, const char* path);

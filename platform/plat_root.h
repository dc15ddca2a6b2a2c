// The system root: the one directory under which all stand-in state lives
// (registry, named objects, event log, fixtures). From QX_SYSTEM_ROOT, else
// /var/lib/qx-system.
#pragma once
#include <cstddef>

const char* plat_root();
// Whether the root directory is certainly not there: nothing, or no
// folder, at its path (never creates it). A look that fails otherwise
// counts as there.
bool plat_root_missing();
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

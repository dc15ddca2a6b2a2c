// The system root: the one directory under which all stand-in state lives
// (registry, named objects, event log, fixtures). From QX_SYSTEM_ROOT, else
// /var/lib/qx-system.
#pragma once
#include <cstddef>

const char* plat_root();
// Writes root + "/" + rel into out; returns 0, or -1 when it does not fit.
// Creates the root directory on first use.
int plat_root_path(char* out, size_t size, const char* rel);

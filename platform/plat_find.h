// Directory search as Windows programs do it: the entries of one directory
// whose names match a pattern ("dir/qx-*"; "*" and "?" in the last part
// only, case ignored), files and directories alike, in name order. "." and
// ".." are never found. Every function returns 0 or a Windows error.
#pragma once
#include "platform/plat_types.h"

enum : uint32_t { PLAT_ERROR_NO_MORE_FILES = 18 };

struct plat_find_data {
  char name[260];   // file name only
  bool directory;
  bool link;        // a symbolic link (a reparse point on Windows)
};
typedef struct plat_find* plat_find_handle;

// The first match; PLAT_ERROR_FILE_NOT_FOUND when nothing matches,
// PLAT_ERROR_PATH_NOT_FOUND when the directory does not exist. On success
// the caller closes *out.
uint32_t plat_find_first(const char* pattern, plat_find_handle* out, plat_find_data* data);
// The next match; PLAT_ERROR_NO_MORE_FILES after the last.
uint32_t plat_find_next(plat_find_handle h, plat_find_data* data);
void plat_find_close(plat_find_handle h);

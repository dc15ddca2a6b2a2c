// File operations of the Windows layer: product versions of executables,
// renaming over a file in use, and restricting a file to its owner.
#pragma once
#include <cstdint>

enum { WNQ_VERSION_SIZE = 64 };

// Product version "a.b.c.d" of the file into out (WNQ_VERSION_SIZE bytes).
// True with an empty text when the file is missing; false when it has no
// readable version record.
bool wnq_system_get_prod_version(const char* path, char* out);
// Gives src the name dst, replacing dst. When dst is in use, it is first
// moved to "dst.<random>" and removed afterwards (at the next restart when
// it cannot be removed now). True when src now has the name dst.
bool wnq_system_rename(const char* src, const char* dst);
// Replaces the file's access list with full control for administrators,
// the system and the current user only.
bool wnq_system_restrict_access(const char* path);

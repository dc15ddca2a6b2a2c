// Environment variables and the well-known folders, as Windows programs see
// them. Variable names ignore case. A name is looked up in the file
// "environment" under the system root (NAME=VALUE lines; an empty value makes
// the name undefined), then in the process environment, then among the
// stand-in folders: CommonProgramFiles is <root>/CommonFiles, TEMP and TMP
// are <root>/Temp, ProgramData is <root>/ProgramData.
#pragma once
#include "platform/plat_types.h"

// Copies the value into out (size bytes). Returns the length without NUL;
// 0 when undefined (PLAT_ERROR_ENVVAR_NOT_FOUND); when it does not fit, the
// size needed with the NUL and out is left empty.
uint32_t plat_env_get(const char* name, char* out, uint32_t size);

// Expands %NAME% references; undefined references stay as written. Returns
// the size of the result with its NUL; when larger than size, out is left
// empty and nothing else happens (as ExpandEnvironmentStrings).
uint32_t plat_env_expand(const char* text, char* out, uint32_t size);

enum : uint32_t { PLAT_ERROR_ENVVAR_NOT_FOUND = 203 };

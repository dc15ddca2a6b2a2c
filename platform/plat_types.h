// Basic types and Windows error codes shared by the platform stand-in.
#pragma once
#include <cstddef>
#include <cstdint>

// Windows error codes that callers test for.
enum : uint32_t {
  PLAT_ERROR_SUCCESS = 0,
  PLAT_ERROR_INVALID_FUNCTION = 1,
  PLAT_ERROR_FILE_NOT_FOUND = 2,
  PLAT_ERROR_PATH_NOT_FOUND = 3,
  PLAT_ERROR_ACCESS_DENIED = 5,
  PLAT_ERROR_INVALID_HANDLE = 6,
  PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
  PLAT_ERROR_INVALID_DATA = 13,
  PLAT_ERROR_WRITE_PROTECT = 19,
  PLAT_ERROR_GEN_FAILURE = 31,
  PLAT_ERROR_SHARING_VIOLATION = 32,
  PLAT_ERROR_INVALID_PARAMETER = 87,
  PLAT_ERROR_DISK_FULL = 112,
  PLAT_ERROR_INSUFFICIENT_BUFFER = 122,
  PLAT_ERROR_BAD_PATHNAME = 161,
  PLAT_ERROR_ALREADY_EXISTS = 183,
  PLAT_ERROR_FILENAME_EXCED_RANGE = 206,
  PLAT_ERROR_MORE_DATA = 234,
  PLAT_ERROR_NO_MORE_ITEMS = 259,
  PLAT_ERROR_NOT_OWNER = 288,
  PLAT_ERROR_REGISTRY_IO_FAILED = 1016,
  PLAT_ERROR_NOT_REGISTRY_FILE = 1017,
  PLAT_ERROR_KEY_DELETED = 1018,
  PLAT_ERROR_SERVICE_ALREADY_RUNNING = 1056,
  PLAT_ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  PLAT_ERROR_NOT_FOUND = 1168,
  PLAT_ERROR_TIMEOUT = 1460,
};
// Exit code of a thread or process that still runs.
enum : uint32_t { PLAT_STILL_ACTIVE = 259 };

// Results of waits, as Windows numbers them.
enum : uint32_t {
  PLAT_WAIT_OBJECT_0 = 0,
  PLAT_WAIT_ABANDONED_0 = 0x80,
  PLAT_WAIT_TIMEOUT = 258,
  PLAT_WAIT_FAILED = 0xFFFFFFFFu,
  PLAT_INFINITE = 0xFFFFFFFFu,
};

// An open handle to a waitable object (event, mutex, thread, process).
typedef struct plat_object* plat_handle;

// The calling thread's last error, as the stand-in functions set it.
uint32_t plat_last_error();
void plat_set_last_error(uint32_t code);
// The Windows code closest to a Linux errno value (for example ENOENT 2,
// EACCES 5, ENOTDIR 3, EROFS 19, ENOSPC 112, ENAMETOOLONG 206, EEXIST 183);
// 31, the general failure, for a value without a code of its own.
uint32_t plat_error_from_errno(int err);
// The system's reason behind code when the code alone does not tell it:
// for 31, the text of the errno value the calling thread last turned into
// it (as long as that was its last errno turned into a code); else NULL.
const char* plat_error_reason(uint32_t code);

// The calling thread's last error, as the stand-in functions leave it, and
// the one mapping of errno values to Windows error codes.
#include "platform/plat_types.h"

#include <cerrno>
#include <cstring>

static thread_local uint32_t t_last_error;
// The errno value behind the last general failure this thread made of one:
// the code alone does not tell which it was.
static thread_local int t_unmapped_errno;

uint32_t plat_last_error() { return t_last_error; }

void plat_set_last_error(uint32_t code) { t_last_error = code; }

uint32_t plat_error_from_errno(int err) {
  t_unmapped_errno = 0;
  switch (err) {
    case 0: return 0;
    case ENOENT: return PLAT_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return PLAT_ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return PLAT_ERROR_ACCESS_DENIED;
    case EROFS: return PLAT_ERROR_WRITE_PROTECT;
    case EBADF: return PLAT_ERROR_INVALID_HANDLE;
    case ENOMEM: return PLAT_ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EBUSY: case ETXTBSY: return PLAT_ERROR_SHARING_VIOLATION;
    case EINVAL: return PLAT_ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return PLAT_ERROR_FILENAME_EXCED_RANGE;
    case EEXIST: return PLAT_ERROR_ALREADY_EXISTS;
    case EPIPE: return 109;  // ERROR_BROKEN_PIPE
    case ENOSPC: return PLAT_ERROR_DISK_FULL;
    case ETIMEDOUT: return PLAT_ERROR_TIMEOUT;
    default:
      t_unmapped_errno = err;
      return PLAT_ERROR_GEN_FAILURE;
  }
}

const char* plat_error_reason(uint32_t code) {
  if (code != PLAT_ERROR_GEN_FAILURE || t_unmapped_errno == 0) return nullptr;
  return strerrordesc_np(t_unmapped_errno);
}

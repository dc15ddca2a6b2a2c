// The one list of errno values that are answers about the thing asked for.
#include "platform/plat_answer.h"

#include <cerrno>

plat_answer plat_errno_answer(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
    case ENXIO:
    case ENODEV:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPIPE:
      return PLAT_GONE;
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EROFS:
    case EEXIST:
      return PLAT_REFUSED;
    default:
      return PLAT_NOT_KNOWN_NOW;
  }
}

bool plat_errno_is_sure(int err) { return plat_errno_answer(err) != PLAT_NOT_KNOWN_NOW; }

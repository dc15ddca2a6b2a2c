// Private key files: a key that its group or others may read is told, since
// anyone who reads it may act as this host towards the controller.
#include "libqel/key_file.h"

#include "libqel/log.h"
#include "platform/plat_checked.h"

void qel_key_file_warn_if_readable(const char* path) {
  mode_t mode = 0;
  if (!plat_checked_readable_by_others(path, &mode)) return;
  qel_log_write("qel_key_file_warn_if_readable", QEL_LOG_WARNING, "QEL00411", 0, false,
                "The private key %s (mode %04o) may be read by other users than the service's; it is "
                "used, and 'chmod 600 %s' keeps it to its owner",
                path, (unsigned)mode, path);
}

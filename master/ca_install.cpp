// Installs the built-in CA bundle beside the product's own "ca_crt.pem";
// the library's sessions prefer the ".current" file.
#include <cstring>
#include <sys/stat.h>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "master/ca_bundle.h"
#include "master/child.h"
#include "platform/plat_crash.h"

static bool same_as_bundle(const qel_buffer* b) {
  return b->length == master_ca_bundle_size &&
         memcmp(b->data, master_ca_bundle, master_ca_bundle_size) == 0;
}

// ".current" is never absent once it exists: the file in use is first
// copied to ".previous" and then replaced by one rename of the complete new
// bundle, so a kill at any moment leaves a whole ".current" (old or new).
static bool install(const char* current, const char* previous, const qel_buffer* in_use) {
  int kept = in_use ? qel_path_write_file(previous, in_use->data, in_use->length) : 0;
  if (kept)
    qel_log_write("master_commands_update_ca_certs", QEL_LOG_WARNING, "QMS00190", kept, false,
                  "Unable to keep %s as %s", current, previous);
  plat_crash_point("ca.previous_saved");
  int e = qel_path_write_file(current, master_ca_bundle, master_ca_bundle_size);
  if (e) {
    qel_log_write("master_commands_update_ca_certs", QEL_LOG_ERROR, "QMS00179", e, false,
                  "Failed to update CA certificates (writing %s, which the sessions verify "
                  "against: its folder must be writable by the service)",
                  current);
    return false;
  }
  qel_log_write("master_commands_update_ca_certs", QEL_LOG_INFO, "QMS00180", 0, false,
                "Successfully updated CA certificates");
  return true;
}

bool master_commands_update_ca_certs() {
  const char* base = qel_config_base_dir();
  char* installed = qel_path_join(base, "ca_crt.pem");
  char* current = qel_path_join(base, "ca_crt.pem.current");
  char* previous = qel_path_join(base, "ca_crt.pem.previous");
  qel_lock_process_and_global();
  qel_path_remove_write_leftovers(current);
  qel_path_remove_write_leftovers(previous);
  qel_buffer b = {};
  // A file that others could have written is no bundle: the built-in one
  // replaces it (a new file of the service's own).
  bool have_current = qel_buffer_append_file(current, &b) == 0 &&
                      master_child_trusted(current, S_IFREG, "trust the CA file");
  if (!have_current) {
    b.length = 0;
    if (qel_buffer_append_file(installed, &b) != 0 || !master_child_trusted(installed, S_IFREG, "trust the CA file"))
      b.length = 0;
  }
  bool ok;
  if (same_as_bundle(&b)) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00181", 0, false, "Installed CA certificates are up to date");
    ok = true;
  } else {
    ok = install(current, previous, have_current ? &b : nullptr);
  }
  qel_unlock_process_and_global();
  qel_buffer_free(&b);
  qel_xfree(installed);
  qel_xfree(current);
  qel_xfree(previous);
  return ok;
}

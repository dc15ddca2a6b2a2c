// The certificate-authority bundle built into the supervisor, and its
// installation as "ca_crt.pem.current" in the base data directory.
#pragma once
#include <cstddef>

extern const unsigned char master_ca_bundle[];
extern const size_t master_ca_bundle_size;

// Writes the bundle as "ca_crt.pem.current" when the installed files differ
// from it (the former ".current" becomes ".previous"); true when they are
// now equal.
bool master_commands_update_ca_certs();

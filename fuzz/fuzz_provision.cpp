// Provisioning answers: a successful answer split into the host's
// certificate and key files (in the fuzz root), and an error answer read
// into the error description, for the status the first byte chooses.
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "libqel/provision.h"
#include "libqel/provision_priv.h"
#include "qel-proto/qel_provision.piqi.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qel_settings* cfg = qx_fuzz::setup();
  static std::string cert = qx_fuzz::root() + "/host_crt.pem", key = qx_fuzz::root() + "/host_key.pem";
  cfg->host_cert_path = (char*)cert.c_str();
  cfg->host_key_path = (char*)key.c_str();
  if (size < 1) return 0;
  static const uint64_t statuses[] = {200, 300, 400, 403, 404, 409, 429, 500, 503};
  uint64_t status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
  std::string text((const char*)data + 1, size - 1);
  qel_provision::error_description err;
  if (status < 300)
    provision_save_identity(text.c_str(), &err);
  else
    qel_autoclaim_provision_error(text.c_str(), status, &err);
  return 0;
}

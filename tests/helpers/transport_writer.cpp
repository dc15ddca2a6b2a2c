// Test helper: stores ever new large transport configurations as
// "transport.conf" under SOFTWARE\Vantrel\agent of the system root in
// QX_SYSTEM_ROOT, without end, until it is killed. Each has the version
// "new<N>" and an account id of 2 MiB.
#include <cstdio>
#include <string>

#include "libqel/config.h"
#include "libqel/transport.h"
#include "qel_control_proto.piqi.pb.h"

int main() {
  static qel_settings settings{};
  char key[] = "SOFTWARE\\Vantrel\\agent";
  settings.base_reg_paths[0] = key;
  qel_cfg = &settings;
  qel_control_proto::transport_config_input* in = qel_transport_config_input();
  transport_config::config* c = in->mutable_config();
  c->set_account_id(std::string(2 << 20, 'a'));
  c->add_endpoints()->set_uri_ref("/x");
  c->mutable_endpoints(0)->set_port(0);
  c->add_enabled_types("hostmeta");
  for (unsigned i = 0;; i++) {
    in->set_config_version("new" + std::to_string(i));
    if (!qel_transport_config_set()) return 1;
    if (i == 0) {
      printf("stored\n");
      fflush(stdout);
    }
  }
}

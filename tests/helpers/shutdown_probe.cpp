// Test helper for the shutdown event, as a second library process:
//   shutdown_probe create <instance>  exits 0 when it created the event, 1 when it existed
//   shutdown_probe signal <instance>  opens the event by name and signals it
#include <cstring>

#include "libqel/config.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (strcmp(argv[1], "create") == 0) {
    static qel_settings settings;
    settings.instance_id = argv[2];
    qel_cfg = &settings;
    if (!wnq_system_init()) return 2;
    return wnq_system_shutdown_init() ? 0 : 1;
  }
  plat_handle event = plat_event_open(argv[2]);
  if (!event) return 3;
  bool set = plat_event_set(event);
  plat_close(event);
  return set ? 0 : 4;
}

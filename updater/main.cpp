// qx-updater: takes its orders over its own controller session, downloads
// and installs components and new agent executables, and ends when the
// controller or the supervisor tells it to.
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/loop.h"
#include "libqel/main.h"
#include "updater/handlers.h"
#include "updater/startup.h"

static qel_context updater_context(int argc, char** argv) {
  qel_context ctx = {};
  ctx.program = "updater";
  ctx.description = "Updater Agent";
  ctx.version = "2.26.0";
  ctx.product = detect_product(argc, argv);
  ctx.mode = QEL_MODE_AGENT;
  ctx.is_master = 0;
  ctx.direct_transport = 0;
  ctx.service = updater_service_for_product(ctx.product);
  ctx.request_cb = updater_request_handler;
  return ctx;
}

int main(int argc, char** argv) {
  static qel_context ctx = updater_context(argc, argv);
  if (!qel_main_init(&ctx, argc, argv)) {
    qel_log_write("main", QEL_LOG_ERROR, "QUP", 0, false, "qel_main init fails");
    return 1;
  }
  updater_set_updates_dir(qel_config_base_dir());
  qel_main_start_loop();
  return 0;
}

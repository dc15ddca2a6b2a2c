// qx-master, the supervisor: fills the program context, starts the library
// and runs the controller loop, waiting between passes as long as the loop
// says. Run from a console it does this on the main thread.
#include <cstdlib>

#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/loop.h"
#include "libqel/main.h"
#include "libqel/windows/wnq_system.h"
#include "master/ca_bundle.h"

enum { WAIT_SLICE_S = 3 };

static qel_context master_context() {
  qel_context ctx = {};
  ctx.program = "master";
  ctx.description = "Process Master";
  ctx.version = "2.26.0";
  ctx.product = "unified";
  ctx.mode = QEL_MODE_AGENT;
  ctx.is_master = 1;
  ctx.direct_transport = 0;
  ctx.service = "qxharvest";
  return ctx;
}

// The wait the loop handed back, in seconds. The test build of the program
// lets the tests cap it (QX_TEST_WAIT_CAP) so that retry patterns run in
// seconds; the logged value is always the loop's own.
static int64_t wait_to_sleep(int64_t wait) {
  qel_log_write("master_wait", QEL_LOG_TRACE, "QMS00200", 0, false, "Waiting %lld s before the next pass",
                (long long)wait);
#ifdef QX_TEST_VARIANT
  const char* cap = getenv("QX_TEST_WAIT_CAP");
  if (cap && *cap && wait > atoll(cap)) wait = atoll(cap);
#endif
  return wait;
}

// Waits in slices on the shutdown event; the next pass of the loop then
// shuts the process down.
static void wait_between_passes(int64_t wait) {
  for (int64_t left = wait_to_sleep(wait); left > 0 && !qel_shutdown_requested;) {
    int64_t slice = left < WAIT_SLICE_S ? left : WAIT_SLICE_S;
    if (!wnq_system_sleep((uint32_t)(slice * 1000))) break;
    left -= slice;
  }
}

static void run_console() {
  for (;;) {
    if (qel_main_start_loop() != 0)
      qel_log_write("run_console", QEL_LOG_ERROR, "QMS00201", 0, false, "Controller loop handler failed");
    wait_between_passes(qel_main_wait_seconds());
  }
}

int main(int argc, char** argv) {
  static qel_context ctx = master_context();
  if (!qel_main_init(&ctx, argc, argv)) {
    qel_log_write("main", QEL_LOG_ERROR, "QMS00010", 0, false, "Unable to do qel_main_init");
    return 1;
  }
  master_commands_update_ca_certs();
  run_console();
  return 0;
}

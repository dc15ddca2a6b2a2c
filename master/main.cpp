// qx-master, the supervisor: fills the program context, starts the library,
// keeps its arguments, completes a pending self-update and hands over to the
// service host (or, from a console, runs the same loop on the main thread).
#include <cstdlib>

#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/main.h"
#include "master/commands.h"
#include "master/handlers.h"
#include "master/service.h"
#include "master/startup.h"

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
  ctx.transport_service = nullptr;
  ctx.request_cb = master_request_handler;
  ctx.message_cb = message_handler;
  ctx.shutdown_cb = windows_master_commands_shutdown;
  ctx.print_config_cb = master_commands_print_config;
  ctx.config_version_cb = master_commands_stored_config_version;
  return ctx;
}

#ifdef QX_TEST_VARIANT
// The test build lets system tests shorten the waits: QX_TEST_WAIT_CAP caps
// the wait after a controller pass (the logged value is the loop's own),
// QX_TEST_SLICE_MS the waiting slice, QX_TEST_STOP_WAIT_MS a graceful stop,
// QX_TEST_END_WAIT_MS the bound of a forced end.
#include "master/child.h"
#include "master/instances.h"
static void apply_test_seams() {
  const char* cap = getenv("QX_TEST_WAIT_CAP");
  if (cap && *cap) master_service_set_wait_cap(atoll(cap));
  const char* slice = getenv("QX_TEST_SLICE_MS");
  if (slice && *slice) master_service_set_slice_ms((uint32_t)atoi(slice));
  const char* stop = getenv("QX_TEST_STOP_WAIT_MS");
  if (stop && *stop) master_instances_set_stop_wait_ms((uint32_t)atoi(stop));
  const char* end = getenv("QX_TEST_END_WAIT_MS");
  if (end && *end) master_child_set_end_wait_ms((uint32_t)atoi(end));
}
#else
static void apply_test_seams() {}
#endif

int main(int argc, char** argv) {
  static qel_context ctx = master_context();
  master_raise_priority();
  if (!qel_main_init(&ctx, argc, argv)) {
    qel_log_write("main", QEL_LOG_ERROR, "QMS00010", 0, false, "Unable to do qel_main_init");
    return qel_main_failure_status();
  }
  apply_test_seams();
  master_commands_store_params(argc, argv);
  start_updated_version(master_commands_program_path());
  windows_master_start();
  return 0;
}

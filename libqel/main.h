// Library start-up: the one entry into the library for a program, and the
// program callbacks it keeps for the controller loop and the dispatchers.
#pragma once
#include "libqel/context.h"

// qel_main_init and qel_system_init are declared with the context.

// The exit status of a service start that no restart can mend (no agent at
// the system root, a system root whose named objects are refused, an
// install folder that others may write): the
// shipped unit does not restart on it, so the service manager shows the
// unit as failed ("6/NOTCONFIGURED") instead of starting it again and
// again. A run from a console ends with 1 for the same causes.
enum { QEL_EXIT_CANNOT_START = 6 };
// The status a program ends with when qel_main_init failed: the one above
// in a service run whose start was refused for good, else 1.
int qel_main_failure_status();
// The status of a start refused for good: the one above in a service run,
// 1 in a console run.
int qel_main_cannot_start_status();

// The callbacks kept by qel_main_init (each may be NULL).
struct qel_main_callbacks {
  qel_request_cb request_cb;
  qel_message_cb message_cb;
  qel_shutdown_cb shutdown_cb;
  qel_response_sent_cb response_sent_cb;
  qel_idle_cb idle_cb;
};
const qel_main_callbacks* qel_main_get_callbacks();
// For tests that drive the loop without qel_main_init.
void qel_main_set_callbacks(const qel_main_callbacks* cbs);

// Library start-up: the one entry into the library for a program, and the
// program callbacks it keeps for the controller loop and the dispatchers.
#pragma once
#include "libqel/context.h"

// qel_main_init and qel_system_init are declared with the context.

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

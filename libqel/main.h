// Library start-up: the one entry into the library for a program, and the
// program callbacks it keeps for the controller loop and the dispatchers.
#pragma once
#include "libqel/context.h"

// Call once, before any other library function except the logger and the
// buffer, allocation and lock functions. False: start-up failed (the
// program logs it and ends with status 1). One-shot commands end the
// process inside this call.
bool qel_main_init(const qel_context* ctx, int argc, char** argv);
// Process initialisation: program name, random seed, the Windows layer and
// OpenSSL on the library's allocator.
bool qel_system_init(const char* exe_path);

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

// The service host of the supervisor: the service object, the dispatcher
// with its console fallback, the status reports, the stop control, and the
// main loop that alternates a pass of the controller loop with waiting in
// slices on the client processes.
#pragma once
#include <cstdint>

#include "platform/plat_scm.h"
#include "platform/plat_types.h"

enum { MASTER_MODULE_PATH_SIZE = 259 };

struct master_service;
typedef int (*master_service_init_fn)(master_service* svc, uint32_t argc, char** argv);
typedef void (*master_service_run_fn)(master_service* svc, uint32_t argc, char** argv);

struct master_service {
  const char* name;  // "qx_agent"
  const char* module_path;
  master_service_init_fn init;  // negative: the service cannot run
  master_service_run_fn run;    // does not return
  plat_handle stop_event;       // NULL in a console run
  plat_service_status_handle status_handle;  // NULL in a console run
  plat_service_status status;
};

void windows_master_start();
void windows_service_start(master_service* svc);
void windows_service_main(uint32_t argc, char** argv);
int windows_service_init();
void windows_service_control_handler(uint32_t control);
int windows_master_commands_init_service(master_service* svc, uint32_t argc, char** argv);
[[noreturn]] void windows_master_commands_main_service(master_service* svc);
// One pass of the main loop: the controller pass (or the not-primary
// pause), the waiting slices and the identity check.
void master_service_run_pass(master_service* svc);
uint32_t initialize_process_handle_list();
int wait_for_events();
void print_list();
bool windows_master_commands_shutdown();

// The service object in use (NULL before windows_service_start).
master_service* master_service_current();
void master_service_set_current(master_service* svc);
// The wake event: signalled, never reset.
plat_handle master_service_wake_event();
// Length of one waiting slice (3000 ms; tests shorten it).
void master_service_set_slice_ms(uint32_t ms);
// Upper bound of the wait after a controller pass; negative: none (tests).
void master_service_set_wait_cap(int64_t seconds);

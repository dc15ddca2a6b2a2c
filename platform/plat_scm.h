// The service control manager's side of a service process, over systemd's
// notify protocol: the control dispatcher, the control handler and status
// reports. A process whose environment names NOTIFY_SOCKET was started as a
// service: the dispatcher runs the service's main function on a second
// thread, keeps the calling thread for controls (SIGTERM is the stop
// control; SIGHUP, SIGUSR1 and SIGUSR2, which would end the process and mean
// nothing to a service, are only noted) and sends each reported status as a datagram (READY=1 when
// running, STOPPING=1 when stopping, and always a STATUS= line). Without
// NOTIFY_SOCKET the dispatcher fails with 1063, as for a program started
// from a console. Also here: the own executable's path and priority class.
#pragma once
#include <cstdint>

#include "platform/plat_service.h"

enum : uint32_t {
  PLAT_SERVICE_WIN32_OWN_PROCESS = 0x10,
  PLAT_SERVICE_ACCEPT_STOP = 1,
  PLAT_SERVICE_CONTROL_STOP = 1,
  PLAT_SERVICE_CONTROL_INTERROGATE = 4,
};

typedef void (*plat_service_main_fn)(uint32_t argc, char** argv);
typedef void (*plat_service_handler_fn)(uint32_t control);

struct plat_service_table_entry {
  const char* name;
  plat_service_main_fn main;
};

// Runs the first service of the table (ended by an entry with a NULL name).
// True after the service's main function returned, or after it reported
// STOPPED; false with the last error 1063 without NOTIFY_SOCKET, 87 for an
// empty table or a bad NOTIFY_SOCKET.
bool plat_scm_start_dispatcher(const plat_service_table_entry* table);

// For a process that only waits for a child which runs the service in its
// place (the same executable, started with the same environment, so it
// reports the status itself): from now on the stop control (SIGTERM), and
// SIGHUP, SIGUSR1 and SIGUSR2, go on to the child with that process id
// instead of ending this process; the child decides (a service notes
// them, a console run ends).
void plat_scm_pass_stop_to(uint32_t pid);

// Called on the dispatcher's thread with the name of a signal the service
// ignored ("SIGHUP"), so that the service can say so; NULL for none.
typedef void (*plat_scm_signal_note_fn)(const char* signal_name);
void plat_scm_set_signal_note(plat_scm_signal_note_fn fn);

typedef struct plat_scm_status_object* plat_service_status_handle;
// NULL with the last error 1063 outside the dispatcher's service.
plat_service_status_handle plat_scm_register_handler(const char* name, plat_service_handler_fn fn);
// Sends the status; false with error 6 for a NULL handle.
bool plat_scm_set_status(plat_service_status_handle h, const plat_service_status* status);
// The notify text a status turns into (tests).
void plat_scm_status_text(const plat_service_status* status, char* out, uint32_t size);

// The full path of the running executable; 0 or a Windows error (122 when
// it does not fit; out is then emptied).
uint32_t plat_scm_module_path(char* out, uint32_t size);

// The own process's priority class (the PLAT_*_PRIORITY_CLASS values of
// plat_process.h), from the nice value as process creation maps classes:
// 19 and above idle, 10-18 below normal, 0-9 normal, -1 to -9 above normal,
// -10 and below high.
uint32_t plat_scm_priority_class();
bool plat_scm_set_priority_class(uint32_t cls);

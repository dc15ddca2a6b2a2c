// The service control manager's database: one key per service under
// HKLM "SYSTEM\CurrentControlSet\Services" in the stand-in registry.
//
// Values of a service key: "Start" (DWORD; 4 is disabled) as Windows keeps
// it, and the stand-in's run state: "QxState" (DWORD, a PLAT_SERVICE_* state;
// absent means stopped), "QxStartPending" (DWORD, how many status queries
// after a start still report START_PENDING; default 0) and "QxWaitHint"
// (DWORD, milliseconds; default 1000). A service without a program of its
// own, such as "winmgmt", runs as soon as those queries have passed.
#pragma once
#include "platform/plat_security.h"
#include "platform/plat_types.h"

#define PLAT_SERVICES_KEY "SYSTEM\\CurrentControlSet\\Services"

enum : uint32_t {
  PLAT_SERVICE_STOPPED = 1,
  PLAT_SERVICE_START_PENDING = 2,
  PLAT_SERVICE_STOP_PENDING = 3,
  PLAT_SERVICE_RUNNING = 4,
};

enum : uint32_t {
  PLAT_SC_MANAGER_CONNECT = 0x0001,
  PLAT_SERVICE_QUERY_STATUS = 0x0004,
  PLAT_SERVICE_START = 0x0010,
  PLAT_GENERIC_READ = 0x80000000u,
  PLAT_GENERIC_EXECUTE = 0x20000000u,
  PLAT_ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  PLAT_ERROR_SERVICE_DISABLED = 1058,
};

struct plat_service_status {
  uint32_t service_type;
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t win32_exit_code;
  uint32_t service_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;  // ms
};

typedef struct plat_sc_object* plat_sc_handle;

// Recovery actions of a service, kept as Windows keeps them: the value
// "FailureActions" (REG_BINARY: reset period, two unused words, the action
// count, an unused word, then per action its type and delay in ms, each a
// little-endian 32-bit number) and the texts "RebootMessage" and
// "FailureCommand" (REG_SZ; NULL leaves a text unchanged).
enum : uint32_t {
  PLAT_SC_ACTION_NONE = 0,
  PLAT_SC_ACTION_RESTART = 1,
  PLAT_SC_ACTION_REBOOT = 2,
  PLAT_SC_ACTION_RUN_COMMAND = 3,
};
struct plat_sc_action {
  uint32_t type;
  uint32_t delay_ms;
};
struct plat_service_failure_actions {
  uint32_t reset_period_s;
  const char* reboot_message;
  const char* command;
  uint32_t action_count;
  const plat_sc_action* actions;
};

uint32_t plat_scm_open(uint32_t access, plat_sc_handle* out);
// PLAT_ERROR_SERVICE_DOES_NOT_EXIST when the service has no key.
uint32_t plat_service_open(plat_sc_handle scm, const char* name, uint32_t access,
                           plat_sc_handle* out);
// PLAT_ERROR_SERVICE_ALREADY_RUNNING, PLAT_ERROR_SERVICE_DISABLED or 0.
uint32_t plat_service_start(plat_sc_handle service);
uint32_t plat_service_query_status(plat_sc_handle service, plat_service_status* out);
void plat_service_close(plat_sc_handle h);
// Sets the recovery actions (ChangeServiceConfig2 with the failure actions).
uint32_t plat_service_change_failure_actions(plat_sc_handle service,
                                             const plat_service_failure_actions* actions);

// The current state of a named service; false when it has no key.
bool plat_service_state(const char* name, uint32_t* state);

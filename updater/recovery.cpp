// Recovery actions of the services that run the supervisor: restart it a
// minute after it ends, as it ends itself to complete an update.
#include "libqel/log.h"
#include "platform/plat_service.h"
#include "updater/agent_update.h"

// A service that does not exist here is only traced by fix_service, so naming services absent on a
// machine is harmless.
static const char* const master_restart_services[] = {
    "Corvanel", "QX Kelmo Agent", "qx_kelmo_agent", "qx_tarvo_agent", "qx_tarvo_remote",
};

static const plat_sc_action restart_actions[] = {
    {PLAT_SC_ACTION_RESTART, 60000},
    {PLAT_SC_ACTION_RESTART, 60000},
    {PLAT_SC_ACTION_RESTART, 60000},
};

// The 3 is the number of entries in restart_actions; all three restart after 60000 ms, so every
// failure leads to a restart.
static const plat_service_failure_actions master_failure_actions = {
    86400, nullptr, nullptr, 3, restart_actions,
};

static void fix_service(plat_sc_handle scm, const char* name) {
  const char* fn = "fix_master_restart_actions";
  plat_sc_handle service = nullptr;
  uint32_t err = plat_service_open(scm, name, PLAT_GENERIC_ALL, &service);
  if (err) {
    // A missing service is expected on most machines and only traced; any other open error is a
    // warning.
    int level = err == PLAT_ERROR_SERVICE_DOES_NOT_EXIST ? QEL_LOG_TRACE : QEL_LOG_WARNING;
    qel_log_write(fn, level, "QUP00025", (int) err, true, "Unable to open service %s", name);
    return;
  }
  err = plat_service_change_failure_actions(service, &master_failure_actions);
  if (err)
    qel_log_write(fn, QEL_LOG_WARNING, "QUP00027", (int) err, true,
                  "Unable to change service %s restart actions", name);
  else
    qel_log_write(fn, QEL_LOG_TRACE, "QUP00026", 0, false, "Modified restart actions for service %s", name);
  // The service handle is closed whether or not the change succeeded.
  plat_service_close(service);
}

void fix_master_restart_actions() {
  plat_sc_handle scm = nullptr;
  uint32_t err = plat_scm_open(PLAT_GENERIC_ALL, &scm);
  if (err) {
    qel_log_write(__func__, QEL_LOG_WARNING, "QUP00024", (int) err, true,
                  "Unable to open service control manager");
    return;
  }
  // Each service is handled on its own: a failure on one never stops the others.
  for (const char* name : master_restart_services) fix_service(scm, name);
  plat_service_close(scm);
}

// The supervisor's service: dispatcher, status reports, stop control, the
// init callback and the main loop with its waiting slices.
#include "master/service.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/loop.h"
#include "libqel/windows/wnq_system.h"
#include "master/ca_bundle.h"
#include "master/child.h"
#include "master/commands.h"
#include "master/ending.h"
#include "master/instances.h"
#include "master/reprovision.h"
#include "master/startup.h"
#include "platform/plat_sync.h"

enum { MAX_WAIT_HANDLES = 64, NOT_PRIMARY_WAIT_S = 60, SLICE_STEP_S = 3 };
enum : uint32_t { SERVICE_SPECIFIC_ERROR = 1066 };

static master_service* s_service = nullptr;
static plat_handle s_wake = nullptr;
static plat_handle s_loop_stop_event = nullptr;
static std::vector<plat_handle> s_handles;
static uint32_t s_slice_ms = 3000;
static int64_t s_wait_cap = -1;

master_service* master_service_current() { return s_service; }
// The loop's copy of the stop event follows the service, so that no wait
// uses the event of a service that is gone.
void master_service_set_current(master_service* svc) {
  s_service = svc;
  s_loop_stop_event = svc ? svc->stop_event : nullptr;
}
plat_handle master_service_wake_event() { return s_wake; }
void master_service_set_slice_ms(uint32_t ms) { s_slice_ms = ms; }
void master_service_set_wait_cap(int64_t seconds) { s_wait_cap = seconds; }

static void master_service_run(master_service* svc, uint32_t, char**) {
  windows_master_commands_main_service(svc);
}

void windows_master_start() {
  static char module_path[MASTER_MODULE_PATH_SIZE];
  master_service* svc = (master_service*)qel_xcalloc(1, sizeof *svc);
  plat_scm_module_path(module_path, sizeof module_path);
  svc->module_path = module_path;
  svc->name = "qx_agent";
  svc->init = windows_master_commands_init_service;
  svc->run = master_service_run;
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00333", 0, false, "Start windows service");
  windows_service_start(svc);
}

// A signal that would end the process by default and that a service ignores,
// told where the operator who sent it looks: the journal.
static void note_ignored_signal(const char* name) {
  qel_log_write_also_stderr("windows_service_control_handler", QEL_LOG_INFO, "QMS00502", 0, false,
                            "Ignored %s: the service stops only on its stop control (systemctl stop)",
                            name);
}

void windows_service_start(master_service* svc) {
  plat_service_table_entry table[] = {{svc->name, windows_service_main}, {nullptr, nullptr}};
  s_service = svc;
  plat_scm_set_signal_note(note_ignored_signal);
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00500", 0, false, "Windows service start");
  if (plat_scm_start_dispatcher(table)) return;
  uint32_t err = plat_last_error();
  qel_log_write(__func__, QEL_LOG_ERROR, "QMS00501", (int)err, true, "Unable to start service ctrl");
  if (err == PLAT_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    if (svc->init(svc, 0, nullptr) == 0) svc->run(svc, 0, nullptr);
    return;
  }
  wnq_system_log_fatal(3, "StartServiceCtrlDispatcher: %s", wnq_system_strerror(err));
}

void windows_service_main(uint32_t argc, char** argv) {
  if (windows_service_init() >= 0) s_service->run(s_service, argc, argv);
}

static void report(uint32_t state, uint32_t controls, uint32_t exit_code, uint32_t specific) {
  s_service->status.current_state = state;
  s_service->status.controls_accepted = controls;
  s_service->status.win32_exit_code = exit_code;
  s_service->status.service_exit_code = specific;
  plat_scm_set_status(s_service->status_handle, &s_service->status);
}

// A set-up failure is reported as a stop with the error, never as a clean
// stop, so that the service manager's recovery actions apply.
static int stop_with_error(uint32_t err) {
  s_service->status.check_point = 0;
  s_service->status.wait_hint = 0;
  report(PLAT_SERVICE_STOPPED, PLAT_SERVICE_ACCEPT_STOP, err, 0);
  return -1;
}

int windows_service_init() {
  master_service* svc = s_service;
  svc->status_handle = plat_scm_register_handler(svc->name, windows_service_control_handler);
  if (!svc->status_handle) {
    wnq_system_log_fatal(2, "RegisterServiceCtrlHandler: %s", wnq_system_strerror(plat_last_error()));
    return -1;
  }
  svc->status.check_point++;
  svc->status.service_type = PLAT_SERVICE_WIN32_OWN_PROCESS;
  svc->status.wait_hint = 3000;
  report(PLAT_SERVICE_START_PENDING, 0, 0, 0);
  svc->stop_event = plat_event_create(nullptr, true, false, nullptr);
  if (!svc->stop_event) return stop_with_error(plat_last_error());
  int r = svc->init(svc, 0, nullptr);
  if (r < 0) return stop_with_error(SERVICE_SPECIFIC_ERROR);
  svc->status.check_point = 0;
  svc->status.wait_hint = 0;
  report(PLAT_SERVICE_RUNNING, PLAT_SERVICE_ACCEPT_STOP, 0, 0);
  return 0;
}

void windows_service_control_handler(uint32_t control) {
  if (control != PLAT_SERVICE_CONTROL_STOP) return;
  s_service->status.check_point++;
  s_service->status.wait_hint = 0;
  report(PLAT_SERVICE_STOP_PENDING, PLAT_SERVICE_ACCEPT_STOP, 0, 0);
  plat_event_set(s_service->stop_event);
}

int windows_master_commands_init_service(master_service* svc, uint32_t, char**) {
  if ((qel_cfg && qel_cfg->self_update_pending) || master_commands_is_primary(svc->module_path)) {
    master_commands_update_ca_certs();
    master_commands_load_stored_config();
  } else {
    qel_log_write(__func__, QEL_LOG_INFO, "QMS00338", 0, false,
                  "Current master is not primary; skipping restoring saved master config");
  }
  if (!s_wake) s_wake = plat_event_create(nullptr, true, true, nullptr);
  if (!s_wake) {
    // Without it a record without a process would make every wait fail and
    // no ended child would be handled again: the service cannot run.
    uint32_t err = plat_last_error();
    qel_log_write(__func__, QEL_LOG_ERROR, "QMS00340", (int)err, true, "Failed to initialize event");
    return -(int)(err ? err : 1);
  }
  qel_log_write(__func__, QEL_LOG_INFO, "QMS00308", 0, false, "master init ok");
  return 0;
}

static bool shutdown_polled() {
  wnq_system_sleep(0);
  return qel_shutdown_requested != 0;
}

void master_service_run_pass(master_service* svc) {
  s_loop_stop_event = svc->stop_event;
  int64_t wait;
  if (!(qel_cfg && qel_cfg->self_update_pending) && !shutdown_polled() &&
      !master_commands_is_primary(svc->module_path)) {
    qel_log_write(__func__, QEL_LOG_INFO, "QMS00339", 0, false,
                  "Current master is not primary; disabling QEL loop and all clients");
    master_commands_disable();
    wait = NOT_PRIMARY_WAIT_S;
  } else {
    qel_main_start_loop();
    master_self_update_settle();
    wait = qel_main_wait_seconds();
    qel_log_write(__func__, QEL_LOG_TRACE, "QMS00200", 0, false, "Waiting %lld s before the next pass",
                  (long long)wait);
    if (s_wait_cap >= 0 && wait > s_wait_cap) wait = s_wait_cap;
  }
  for (int64_t t = 0; t < wait; t += SLICE_STEP_S) {
    wait_for_events();
    if (shutdown_polled()) break;
  }
  master_commands_check_reset_id();
}

void windows_master_commands_main_service(master_service* svc) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QMS00312", 0, false, "Starting wnq_service: stop event %p",
                (void*)svc->stop_event);
  for (;;) master_service_run_pass(svc);
}

uint32_t initialize_process_handle_list() {
  std::vector<master_instance>& table = master_instances();
  size_t n = table.size();
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00309", 0, false, "Initialize process handle list (size: %llu)",
                (unsigned long long)n);
  s_handles.clear();
  for (const master_instance& r : table) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00310", 0, false, "Instance %s %s", r.program_name, r.instance_id);
    s_handles.push_back(r.process.process ? r.process.process : s_wake);
  }
  // After the records, so that their indices stay those of the table: the
  // processes of instances kept as ending, whose end wakes the wait.
  master_ending_add_handles(&s_handles);
  if (s_loop_stop_event) s_handles.push_back(s_loop_stop_event);
  return (uint32_t)s_handles.size();
}

void print_list() {
  for (const master_instance& r : master_instances())
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00320", 0, false, "Instance %s, pid %d, process handle %p",
                  r.instance_id, (int)r.process.pid, (void*)r.process.process);
}

static bool has_ended(const master_instance& r) {
  uint32_t code;
  return r.process.pid == 0 || master_child_status(&r.process, 0, &code);
}

// From the signalled index to the end: ended records are handled; an
// updater that was just handled leaves the table.
static void handle_exits(size_t from) {
  std::vector<master_instance>& table = master_instances();
  for (size_t i = from; i < table.size();) {
    if (!has_ended(table[i])) {
      i++;
      continue;
    }
    master_handle_child_exit(&table[i]);
    if (table[i].type == MASTER_TYPE_UPDATER) table.erase(table.begin() + (long)i);
    else i++;
  }
}

static bool signalled_index(uint32_t r, uint32_t count, size_t* index) {
  if (r >= PLAT_WAIT_OBJECT_0 && r < PLAT_WAIT_OBJECT_0 + count) *index = r - PLAT_WAIT_OBJECT_0;
  else if (r >= PLAT_WAIT_ABANDONED_0 && r < PLAT_WAIT_ABANDONED_0 + count) *index = r - PLAT_WAIT_ABANDONED_0;
  else return false;
  return true;
}

// One wait over the handle list: its result and the signalled index. More
// handles than one wait takes sleep the slice; then the first signalled
// index comes from zero-time waits over groups of them (records before it
// have a process that still runs, so none would be handled), which costs
// one test per group instead of one per record.
static uint32_t wait_any(uint32_t n, size_t* index) {
  *index = 0;
  if (n > 0 && n <= MAX_WAIT_HANDLES) {
    uint32_t r = plat_wait_multiple(n, s_handles.data(), false, s_slice_ms);
    return r == PLAT_WAIT_TIMEOUT || signalled_index(r, n, index) ? r : PLAT_WAIT_FAILED;
  }
  plat_sleep_ms(s_slice_ms);
  for (uint32_t at = 0; at < n; at += MAX_WAIT_HANDLES) {
    uint32_t group = std::min<uint32_t>(n - at, MAX_WAIT_HANDLES);
    uint32_t r = plat_wait_multiple(group, s_handles.data() + at, false, 0);
    if (r == PLAT_WAIT_TIMEOUT) continue;
    if (!signalled_index(r, group, index)) return PLAT_WAIT_FAILED;
    *index += at;
    return PLAT_WAIT_OBJECT_0;
  }
  return PLAT_WAIT_TIMEOUT;
}

static bool stop_signalled() {
  if (!s_loop_stop_event) return false;
  uint32_t r = plat_wait(s_loop_stop_event, 0);
  return r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0;
}

int wait_for_events() {
  auto start = std::chrono::steady_clock::now();
  qel_log_tick();  // a repetition held back from the journal is told in time
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00321", 0, false, "Waiting for max %u ms", s_slice_ms);
  uint32_t n = initialize_process_handle_list();
  size_t index = 0;
  uint32_t r = wait_any(n, &index);
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00322", 0, false, "total size: %llu, wait result: %u",
                (unsigned long long)n, r);
  if (r == PLAT_WAIT_TIMEOUT) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00324", 0, false, "No signalled handles");
  } else if (r == PLAT_WAIT_FAILED) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QMS00323", (int)plat_last_error(), true, "Wait failed");
    print_list();
  } else {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00326", 0, false, "First signalled index: %llu",
                  (unsigned long long)index);
    print_list();
    if (stop_signalled()) {
      qel_log_write(__func__, QEL_LOG_TRACE, "QMS00327", 0, false, "Received service stop signal");
      qel_shutdown_requested = 1;
      return 0;
    }
    master_ending_reap();  // those kept as ending are released in the slice they ended in
    handle_exits(index);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  qel_log_write(__func__, QEL_LOG_DEBUG, "QMS00329", 0, false, "Waited for %u ms", (uint32_t)ms);
  if (ms < s_slice_ms) plat_sleep_ms(s_slice_ms - (uint32_t)ms);
  return 0;
}

bool windows_master_commands_shutdown() {
  master_commands_stop_all_instances();
  if (s_service) {
    s_service->status.check_point = 0;
    s_service->status.wait_hint = 0;
    report(PLAT_SERVICE_STOPPED, PLAT_SERVICE_ACCEPT_STOP, 0, 0);
  }
  return true;
}

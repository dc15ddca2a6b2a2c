// Computer name, operating-system description, machine UUID from WMI, and
// starting the WMI service when WMI does not answer.
#include "libqel/windows/wnq_sysinfo.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_service.h"
#include "platform/plat_sysinfo.h"
#include "platform/plat_time.h"
#include "platform/plat_wmi.h"

// A cache filled once and read under the process lock. An empty string means it is not yet known.
static char g_os_info[WNQ_OS_INFO_SIZE];
// Filled by take_uuid, upper-cased. It stays empty after a failed query, so the next call queries
// again.
static char g_machine_uuid[WNQ_UUID_SIZE];

uint32_t wnq_system_get_computer_name(char* out) {
  // Formats are tried in this order and the first that yields a non-empty name wins.
  static const uint32_t formats[] = {PLAT_COMPUTER_NAME_PHYSICAL_DNS_HOSTNAME,
                                     PLAT_COMPUTER_NAME_DNS_HOSTNAME,
                                     PLAT_COMPUTER_NAME_PHYSICAL_NETBIOS, PLAT_COMPUTER_NAME_NETBIOS};
  uint32_t last = 0;
  for (uint32_t format : formats) {
    char name[WNQ_COMPUTER_NAME_SIZE];
    // len goes in as the capacity without the NUL and comes back as the name's length. The copy of
    // len + 1 bytes therefore includes the NUL.
    uint32_t len = WNQ_COMPUTER_NAME_SIZE - 1;
    uint32_t err = plat_sysinfo_computer_name(format, name, &len);
    if (err) {
      last = err;
    } else if (len == 0) {
      // An empty name counts as not found, so the next format is tried.
      last = PLAT_ERROR_NOT_FOUND;
    } else {
      memcpy(out, name, len + 1);
      return 0;
    }
  }
  out[0] = '\0';
  // When every format fails, out is empty and the error is the one from the last format tried.
  return last;
}

// A value of the CurrentVersion key into out; false when missing or empty.
static bool current_version_text(const char* name, char* out, uint32_t size) {
  uint32_t cap = size;
  out[0] = '\0';
  if (plat_sysinfo_current_version_value(name, out, &cap) != 0) {
    out[0] = '\0';
    return false;
  }
  // The value may fill the buffer without a terminator, so the last byte is forced to NUL.
  out[size - 1] = '\0';
  return out[0] != '\0';
}

static const char* machine_name(uint16_t machine) {
  switch (machine) {
    case 0x14C: return "x86";
    case 0x200: return "ia64";
    case 0x8664: return "x86_64";
    case 0xAA64: return "aarch64";
    default: return "unknown";
  }
}

// Falls back to the processor architecture when the native machine cannot be queried or comes back
// as 0.
static const char* native_architecture() {
  uint16_t machine = 0;
  if (plat_sysinfo_native_machine(&machine) && machine) return machine_name(machine);
  switch (plat_sysinfo_processor_architecture()) {
    case 0: return "x86";
    case 6: return "ia64";
    case 9: return "x86_64";
    case 12: return "aarch64";
    default: return "unknown";
  }
}

const char* wnq_system_get_os_version_info() {
  qel_lock_process();
  // The cache is tested under the lock, but the text is built outside it and only written back
  // under it.
  bool cached = g_os_info[0] != '\0';
  qel_unlock_process();
  if (cached) return g_os_info;
  plat_os_version v;
  if (!plat_sysinfo_get_version(&v)) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00204", 0, false, "Unable to get Windows version info");
    return nullptr;
  }
  char product[256], release[128];
  if (!current_version_text("ProductName", product, sizeof product)) {
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00203", 0, false, "Unable to get Windows product name");
    qel_snprintf(product, sizeof product, "Windows NT");
  }
  // The release is the first of: the service pack text, DisplayVersion, ReleaseId, and finally
  // RTM.
  if (v.csd[0]) qel_snprintf(release, sizeof release, "%s", v.csd);
  else if (!current_version_text("DisplayVersion", release, sizeof release) &&
           !current_version_text("ReleaseId", release, sizeof release))
    qel_snprintf(release, sizeof release, "RTM");
  const char* arch = native_architecture();
  qel_lock_process();
  // Yields "product; major.minor.build; release; architecture".
  qel_snprintf(g_os_info, sizeof g_os_info, "%s; %u.%u.%u; %s; %s", product, v.major, v.minor,
               v.build, release, arch);
  qel_unlock_process();
  return g_os_info;
}

// A COM failure as a Windows error: Win32-facility codes lose their high half.
static int com_error(plat_hresult hr) {
  uint32_t u = (uint32_t)hr;
  // Bits 16 to 28 hold the facility. For example, 0x80070005 gives 5, and other codes are kept
  // whole.
  return (int)(((u >> 16) & 0x1FFF) == 7 ? (u & 0xFFFF) : u);
}

// Takes results until one has a usable UUID, which goes into the cache.
static void take_uuid(plat_wmi_object* results) {
  for (;;) {
    plat_wmi_object* obj = nullptr;
    uint32_t returned = 0;
    // Each object is awaited for at most 60 s. An error or an empty result ends the search with
    // the cache unchanged.
    plat_hresult hr = plat_wmi_next(results, 60000, &obj, &returned);
    if (hr < 0 || returned == 0) return;
    char text[256];
    bool is_text = false;
    hr = plat_wmi_get_text(obj, "UUID", text, sizeof text, &is_text);
    // The object is released before its text is used, because the text was already copied into
    // text.
    plat_wmi_release(obj);
    if (hr >= 0 && is_text && text[0]) {
      qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_TRACE, "WNQ00260", 0, false,
                    "Extracted machine UUID: %s", text);
      qel_snprintf(g_machine_uuid, sizeof g_machine_uuid, "%s", text);
      // Upper-casing makes the cached UUID the same regardless of the case WMI reports.
      for (char* p = g_machine_uuid; *p; p++) *p = (char)toupper((unsigned char)*p);
      return;
    }
    qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_WARNING, "WNQ00261", 0, false,
                  "UUID property not found in Win32_ComputerSystemProduct");
  }
}

static plat_wmi_object* connect_wmi(plat_wmi_object* locator, const char* ns) {
  plat_wmi_object* services = nullptr;
  plat_hresult hr = plat_wmi_connect(locator, ns, PLAT_WBEM_FLAG_CONNECT_USE_MAX_WAIT, &services);
  if (hr >= 0) return services;
  qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_WARNING, "WNQ00257", com_error(hr), true,
                "Failed to connect to local WMI service");
  // One retry only, after trying to start the WMI service, whatever that start returned.
  wnq_system_start_service();
  hr = plat_wmi_connect(locator, ns, PLAT_WBEM_FLAG_CONNECT_USE_MAX_WAIT, &services);
  if (hr >= 0) return services;
  qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_ERROR, "WNQ00258", com_error(hr), true,
                "Failed to connect to local WMI service");
  return nullptr;
}

static void query_machine_uuid() {
  char* ns = plat_wmi_alloc_string("ROOT\\CIMV2");
  char* lang = plat_wmi_alloc_string("WQL");
  char* query = plat_wmi_alloc_string("SELECT UUID FROM Win32_ComputerSystemProduct");
  plat_wmi_object *locator = nullptr, *services = nullptr, *results = nullptr;
  plat_hresult hr;
  if (!ns || !lang || !query) {
    qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_ERROR, "WNQ00255", 0, false,
                  "Failed to allocate strings for machine UUID");
  } else if ((hr = plat_wmi_create_locator(&locator)) < 0) {
    qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_ERROR, "WNQ00256", com_error(hr), true,
                  "Failed to create WMI locator");
  } else if ((services = connect_wmi(locator, ns)) != nullptr) {
    hr = plat_wmi_exec_query(services, lang, query, PLAT_WBEM_FLAG_FORWARD_ONLY, &results);
    if (hr < 0)
      qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_ERROR, "WNQ00259", com_error(hr), true,
                    "Failed to execute WMI query '%s'", query);
    else
      take_uuid(results);
  }
  // Reached on every path, so any failure above ends with this error as well.
  if (!g_machine_uuid[0])
    qel_log_write("wnq_system_get_machine_uuid", QEL_LOG_ERROR, "WNQ00262", 0, false,
                  "No usable machine UUID found via WMI");
  // Released in reverse order of acquisition; the strings go last since the query used them.
  plat_wmi_release(results);
  plat_wmi_release(services);
  plat_wmi_release(locator);
  plat_wmi_free_string(query);
  plat_wmi_free_string(lang);
  plat_wmi_free_string(ns);
}

const char* wnq_system_get_machine_uuid() {
  qel_lock_process();
  // Runs under the process lock, so only one WMI query is in flight. A failed query is retried on
  // the next call.
  if (!g_machine_uuid[0]) query_machine_uuid();
  const char* uuid = g_machine_uuid[0] ? g_machine_uuid : nullptr;
  qel_unlock_process();
  return uuid;
}

// Differences taken in unsigned 32-bit arithmetic stay correct across wrap-around.
static uint32_t now_seconds() { return (uint32_t)(plat_perf_counter_ms() / 1000); }

// Waits until the service reaches the state, at most 60 s after start.
static uint32_t wait_service_state(plat_sc_handle svc, uint32_t wanted, uint32_t start) {
  plat_service_status st;
  uint32_t err = plat_service_query_status(svc, &st);
  while (!err) {
    if (st.current_state == wanted) return 0;
    // The 60 s count starts from the start argument, which the caller takes before opening the
    // service manager.
    if (now_seconds() - start >= 60) return PLAT_ERROR_TIMEOUT;
    qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00247", 0, false,
                  "Service state is 0x%X, waiting for 0x%X", st.current_state, wanted);
    // The service's wait hint is clamped to 1 to 6 s. For example, 2500 ms gives 2 s, 0 gives 1 s
    // and 30000 ms gives 6 s.
    uint32_t secs = st.wait_hint / 1000;
    wnq_system_sleep((secs < 1 ? 1 : secs > 6 ? 6 : secs) * 1000);
    err = plat_service_query_status(svc, &st);
  }
  return err;
}

bool wnq_system_start_service() {
  const char* name = "winmgmt";
  uint32_t start = now_seconds();
  qel_log_write(__func__, QEL_LOG_INFO, "WNQ00248", 0, false, "%s service %s", "Starting", name);
  plat_sc_handle scm = nullptr, svc = nullptr;
  uint32_t err = plat_scm_open(PLAT_SC_MANAGER_CONNECT, &scm);
  // The service is opened only when the manager opened; err then carries the first failure.
  if (!err) err = plat_service_open(scm, name, PLAT_GENERIC_READ | PLAT_GENERIC_EXECUTE, &svc);
  if (err) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00254", (int)err, true, "Failed to open service %s", name);
  } else if ((err = plat_service_start(svc)) != 0 && err != PLAT_ERROR_SERVICE_ALREADY_RUNNING &&
             err != PLAT_ERROR_SERVICE_REQUEST_TIMEOUT) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00251", (int)err, true, "Failed to start service %s", name);
  } else if ((err = wait_service_state(svc, PLAT_SERVICE_RUNNING, start)) != 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00252", (int)err, true, "Failed to start service %s", name);
  } else {
    qel_log_write(__func__, QEL_LOG_INFO, "WNQ00253", 0, false, "Successfully started service %s", name);
  }
  // Both handles are closed on every path; null ones are skipped.
  if (svc) plat_service_close(svc);
  if (scm) plat_service_close(scm);
  return err == 0;
}

// Service database and run state in the stand-in registry.
#include "platform/plat_service.h"

#include <cstring>
#include <string>

#include "platform/plat_registry.h"

// Either the manager (is_manager true, empty key) or one service, whose key is its full path below
// HKLM; each call accepts only the kind it expects.
struct plat_sc_object {
  bool is_manager;
  std::string key;  // service key path
};

// "winmgmt" gives "SYSTEM\CurrentControlSet\Services\winmgmt".
static std::string service_key(const char* name) {
  return std::string(PLAT_SERVICES_KEY) + "\\" + name;
}

// A value that is missing, of another type or not four bytes long reads as fallback, so an absent
// "QxState" means stopped.
static uint32_t read_dword(plat_hkey key, const char* name, uint32_t fallback) {
  uint32_t v = 0, type = 0, size = sizeof v;
  if (plat_reg_query_value(key, name, &type, &v, &size) != 0 || type != PLAT_REG_DWORD ||
      size != sizeof v)
    return fallback;
  return v;
}

static uint32_t write_dword(plat_hkey key, const char* name, uint32_t v) {
  return plat_reg_set_value(key, name, PLAT_REG_DWORD, &v, sizeof v);
}

uint32_t plat_scm_open(uint32_t access, plat_sc_handle* out) {
  *out = new plat_sc_object{true, ""};
  return 0;
}

uint32_t plat_service_open(plat_sc_handle scm, const char* name, uint32_t access,
                           plat_sc_handle* out) {
  *out = nullptr;
  if (!scm || !scm->is_manager || !name || !*name) return PLAT_ERROR_INVALID_HANDLE;
  plat_hkey key;
  // The key is opened only to prove the service exists; the handle keeps just the path, and every
  // later call reopens the key.
  uint32_t err = plat_reg_open_key(PLAT_HKLM, service_key(name).c_str(), PLAT_KEY_READ, &key);
  if (err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND)
    return PLAT_ERROR_SERVICE_DOES_NOT_EXIST;
  if (err) return err;
  plat_reg_close_key(key);
  *out = new plat_sc_object{false, service_key(name)};
  return 0;
}

uint32_t plat_service_start(plat_sc_handle service) {
  if (!service || service->is_manager) return PLAT_ERROR_INVALID_HANDLE;
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, service->key.c_str(), PLAT_KEY_ALL_ACCESS, &key);
  if (err) return err;
  // An absent "Start" reads as 3, so only a stored 4 blocks the start; otherwise only a stopped
  // service moves, to START_PENDING, and status queries finish the start.
  if (read_dword(key, "Start", 3) == 4) err = PLAT_ERROR_SERVICE_DISABLED;
  else if (read_dword(key, "QxState", PLAT_SERVICE_STOPPED) != PLAT_SERVICE_STOPPED)
    err = PLAT_ERROR_SERVICE_ALREADY_RUNNING;
  else
    err = write_dword(key, "QxState", PLAT_SERVICE_START_PENDING);
  plat_reg_close_key(key);
  return err;
}

uint32_t plat_service_query_status(plat_sc_handle service, plat_service_status* out) {
  if (!service || service->is_manager) return PLAT_ERROR_INVALID_HANDLE;
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, service->key.c_str(), PLAT_KEY_ALL_ACCESS, &key);
  if (err) return err;
  *out = plat_service_status{0x10, read_dword(key, "QxState", PLAT_SERVICE_STOPPED), 0, 0, 0, 0,
                             read_dword(key, "QxWaitHint", 1000)};
  // Each query of a pending start spends one step of "QxStartPending": with 2 stored, the first
  // two queries write 1 and then 0 and report START_PENDING, and the third writes and reports
  // RUNNING. With 0 stored, the first query already reports RUNNING.
  if (out->current_state == PLAT_SERVICE_START_PENDING) {
    uint32_t left = read_dword(key, "QxStartPending", 0);
    if (left) {
      write_dword(key, "QxStartPending", left - 1);
    } else {
      write_dword(key, "QxState", PLAT_SERVICE_RUNNING);
      out->current_state = PLAT_SERVICE_RUNNING;
    }
  }
  plat_reg_close_key(key);
  return 0;
}

void plat_service_close(plat_sc_handle h) { delete h; }

// Least significant byte first: 0x01020304 appends 04 03 02 01.
static void put_le32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back((char) ((v >> (8 * i)) & 0xff));
}

// NULL writes nothing and succeeds, keeping the stored text; the size includes the NUL.
static uint32_t write_text(plat_hkey key, const char* name, const char* text) {
  if (!text) return 0;
  return plat_reg_set_value(key, name, PLAT_REG_SZ, text, (uint32_t) strlen(text) + 1);
}

uint32_t plat_service_change_failure_actions(plat_sc_handle service,
                                             const plat_service_failure_actions* fa) {
  if (!service || service->is_manager) return PLAT_ERROR_INVALID_HANDLE;
  if (!fa || (fa->action_count && !fa->actions)) return PLAT_ERROR_INVALID_PARAMETER;
  std::string blob;
  // Five header words, then two words per action: two actions make 20 + 16 = 36 bytes.
  for (uint32_t v : {fa->reset_period_s, 0u, 0u, fa->action_count, 0u}) put_le32(&blob, v);
  for (uint32_t i = 0; i < fa->action_count; i++) {
    put_le32(&blob, fa->actions[i].type);
    put_le32(&blob, fa->actions[i].delay_ms);
  }
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, service->key.c_str(), PLAT_KEY_ALL_ACCESS, &key);
  if (err) return err;
  err = plat_reg_set_value(key, "FailureActions", PLAT_REG_BINARY, blob.data(), (uint32_t) blob.size());
  // The first failure stops the later writes; values already written stay.
  if (!err) err = write_text(key, "RebootMessage", fa->reboot_message);
  if (!err) err = write_text(key, "FailureCommand", fa->command);
  plat_reg_close_key(key);
  return err;
}

// Takes a name, not a handle, and never advances a pending start the way a status query does.
bool plat_service_state(const char* name, uint32_t* state) {
  plat_hkey key;
  if (plat_reg_open_key(PLAT_HKLM, service_key(name).c_str(), PLAT_KEY_READ, &key) != 0)
    return false;
  *state = read_dword(key, "QxState", PLAT_SERVICE_STOPPED);
  plat_reg_close_key(key);
  return true;
}

// COM apartments and Winsock start-up. Linux needs neither; the apartment
// model is kept per thread so that callers see the results Windows gives.
#include "platform/plat_com.h"

#include <atomic>

static thread_local int t_model = -1;   // -1: not initialised
static thread_local uint32_t t_count;   // initialisations not yet undone
static std::atomic<int32_t> g_fail_hr{0};
static std::atomic<bool> g_security_set{false};

plat_hresult plat_com_initialize(uint32_t model) {
  plat_hresult fail = g_fail_hr.load();
  if (fail != 0) return fail;
  if (model != PLAT_COINIT_MULTITHREADED && model != PLAT_COINIT_APARTMENTTHREADED)
    return PLAT_E_INVALIDARG;
  if (t_model >= 0 && (uint32_t)t_model != model) return PLAT_RPC_E_CHANGED_MODE;
  bool first = t_model < 0;
  t_model = (int)model;
  t_count++;
  return first ? PLAT_S_OK : PLAT_S_FALSE;
}

// Process-wide, once: later calls are too late, as on Windows.
plat_hresult plat_com_initialize_security(int32_t auth_services, uint32_t auth_level,
                                          uint32_t imp_level) {
  if (t_model < 0) return PLAT_CO_E_NOTINITIALIZED;
  return g_security_set.exchange(true) ? PLAT_RPC_E_TOO_LATE : PLAT_S_OK;
}

void plat_com_uninitialize() {
  if (t_count == 0) return;
  if (--t_count == 0) t_model = -1;
}

void plat_com_fail_next_initialize(plat_hresult hr) { g_fail_hr.store(hr); }

int plat_wsa_startup(uint16_t version) { return 0; }

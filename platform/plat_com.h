// COM and Winsock start-up. Linux needs neither; the stand-in keeps the
// per-thread apartment state so that callers see the results Windows gives.
#pragma once
#include "platform/plat_types.h"

typedef int32_t plat_hresult;
enum : int32_t {
  PLAT_S_OK = 0,
  PLAT_S_FALSE = 1,
  PLAT_RPC_E_CHANGED_MODE = (int32_t)0x80010106u,
};
enum : uint32_t {
  PLAT_COINIT_MULTITHREADED = 0,
  PLAT_COINIT_APARTMENTTHREADED = 2,
};

plat_hresult plat_com_initialize(uint32_t model);
plat_hresult plat_com_initialize_security(int32_t auth_services, uint32_t auth_level,
                                          uint32_t imp_level);
void plat_com_uninitialize();
// Test seam: the next plat_com_initialize calls fail with hr (0 clears it).
void plat_com_fail_next_initialize(plat_hresult hr);

int plat_wsa_startup(uint16_t version);

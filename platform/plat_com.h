// COM and Winsock start-up. Linux needs neither; the stand-in keeps the
// per-thread apartment state so that callers see the results Windows gives.
#pragma once
#include "platform/plat_types.h"

typedef int32_t plat_hresult;
enum : int32_t {
  PLAT_S_OK = 0,
  PLAT_S_FALSE = 1,
  PLAT_RPC_E_CHANGED_MODE = (int32_t)0x80010106u,
  PLAT_RPC_E_TOO_LATE = (int32_t)0x80010119u,
  PLAT_CO_E_NOTINITIALIZED = (int32_t)0x800401F0u,
  PLAT_E_INVALIDARG = (int32_t)0x80070057u,
};
enum : uint32_t {
  PLAT_COINIT_MULTITHREADED = 0,
  PLAT_COINIT_APARTMENTTHREADED = 2,
};

plat_hresult plat_com_initialize(uint32_t model);
// S_OK the first time in the process, RPC_E_TOO_LATE afterwards.
plat_hresult plat_com_initialize_security(int32_t auth_services, uint32_t auth_level,
                                          uint32_t imp_level);
void plat_com_uninitialize();
// Test seam: every plat_com_initialize call, on any thread, fails with hr
// until it is cleared with 0.
void plat_com_fail_next_initialize(plat_hresult hr);

int plat_wsa_startup(uint16_t version);

// Stand-in for WinHTTP's default proxy configuration. The library is "loaded"
// by name, its one function found by name, and the configuration read from
// the stand-in registry under PLAT_WINHTTP_KEY:
//   "AccessType"  DWORD  3 names a proxy; anything else (or no key) is direct
//   "ProxyList"   SZ     proxy list, e.g. "http=p1:3128;https=p2:3128"
//   "ProxyBypass" SZ     bypass list, e.g. "*.corp.test;<local>"
// Tests make each step fail through these values:
//   "FailLoad"    DWORD  bit 0: "WINHTTP.DLL" does not load, bit 1: "WINHTTP5.DLL"
//   "FailExport"  DWORD  non-zero: the function is missing
//   "FailCall"    DWORD  non-zero: the call fails with this last error
#pragma once
#include <cstdint>

#define PLAT_WINHTTP_KEY "SOFTWARE\\qx-platform\\WinHttp"

enum : uint32_t {
  PLAT_ERROR_MOD_NOT_FOUND = 126,
  PLAT_ERROR_PROC_NOT_FOUND = 127,
  PLAT_WINHTTP_ACCESS_NO_PROXY = 1,
  PLAT_WINHTTP_ACCESS_NAMED_PROXY = 3,
};

typedef struct plat_module* plat_hmodule;

// The proxy record the configuration call fills. The texts are UTF-16 (or
// NULL) and the caller frees each with plat_winhttp_global_free.
struct plat_winhttp_proxy_info {
  uint32_t access_type;
  char16_t* proxy;
  char16_t* proxy_bypass;
};
typedef bool (*plat_winhttp_get_default_proxy_fn)(plat_winhttp_proxy_info* info);

// NULL with last error PLAT_ERROR_MOD_NOT_FOUND for an unknown or failing name.
plat_hmodule plat_winhttp_load_library(const char* name);
// Only "WinHttpGetDefaultProxyConfiguration" is known; NULL with
// PLAT_ERROR_PROC_NOT_FOUND otherwise.
void* plat_winhttp_get_proc_address(plat_hmodule module, const char* name);
void plat_winhttp_free_library(plat_hmodule module);
void plat_winhttp_global_free(void* text);

// Texts handed out by the configuration call and not yet freed.
int plat_winhttp_outstanding_texts();
// Writes the configuration values (for tests and operators); 0 or a Windows
// error code. NULL texts delete the value.
uint32_t plat_winhttp_set_default_proxy(uint32_t access_type, const char* proxy,
                                        const char* bypass);

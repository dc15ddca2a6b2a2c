// A small WMI: one namespace ("ROOT\CIMV2") and one query, the machine's
// UUID from Win32_ComputerSystemProduct. Texts are UTF-8.
//
// Connecting fails (0x800706BA, the RPC server is unavailable) while the
// stand-in service "winmgmt" exists and is not running (see plat_service.h);
// a machine without that service key has WMI running.
//
// Results: the fixture file wmi/Win32_ComputerSystemProduct under the system
// root, one result per line: "UUID=<text>" (possibly empty), "UUID" (a null
// value) or anything else (no UUID property). Without the fixture there is
// one result from /sys/class/dmi/id/product_uuid, else /etc/machine-id
// (formatted as a UUID), else none.
#pragma once
#include <cstddef>

#include "platform/plat_com.h"

enum : int32_t {
  PLAT_WBEM_S_FALSE = 1,
  PLAT_WBEM_E_NOT_FOUND = (int32_t)0x80041002u,
  PLAT_WBEM_E_INVALID_NAMESPACE = (int32_t)0x8004100Eu,
  PLAT_WBEM_E_INVALID_QUERY = (int32_t)0x80041017u,
  PLAT_RPC_E_SERVER_UNAVAILABLE = (int32_t)0x800706BAu,
  PLAT_E_OUTOFMEMORY = (int32_t)0x8007000Eu,
};
enum : uint32_t {
  PLAT_WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80,
  PLAT_WBEM_FLAG_FORWARD_ONLY = 0x20,
};

// Locator, services, result enumerator and result object alike.
typedef struct plat_wmi_object plat_wmi_object;

// COM strings: a copy of text, NULL when it cannot be allocated.
char* plat_wmi_alloc_string(const char* text);
void plat_wmi_free_string(char* s);

plat_hresult plat_wmi_create_locator(plat_wmi_object** out);
plat_hresult plat_wmi_connect(plat_wmi_object* locator, const char* ns, uint32_t flags,
                              plat_wmi_object** out);
plat_hresult plat_wmi_exec_query(plat_wmi_object* services, const char* language,
                                 const char* query, uint32_t flags, plat_wmi_object** out);
// Next result: S_OK with *returned 1, or PLAT_WBEM_S_FALSE with 0 at the end.
plat_hresult plat_wmi_next(plat_wmi_object* results, uint32_t timeout_ms, plat_wmi_object** out,
                           uint32_t* returned);
// Reads a property. *is_text false (S_OK) for a null value;
// PLAT_WBEM_E_NOT_FOUND when the object lacks the property. The text is
// cut to size - 1 bytes, as a caller's conversion into its buffer would.
plat_hresult plat_wmi_get_text(plat_wmi_object* object, const char* name, char* out,
                               size_t size, bool* is_text);
void plat_wmi_release(plat_wmi_object* object);

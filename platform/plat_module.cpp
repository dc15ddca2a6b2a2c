// Modules that are always loaded ("KERNEL32.DLL", "ADVAPI32.DLL") and the
// functions they export by name, as GetModuleHandle and GetProcAddress
// find them; a test can hide one.
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/plat_process.h"
#include "platform/plat_registry.h"

// A module handle is the address of one of these records, and plat_get_module_handle hands out
// only the two below.
struct plat_loaded_module {
  const char* name;
};
static plat_loaded_module g_kernel32 = {"KERNEL32.DLL"};
static plat_loaded_module g_advapi32 = {"ADVAPI32.DLL"};
struct module_export {
  plat_loaded_module* module;
  const char* name;
  void* address;
  bool hidden;
};
// Entries are found by module and by exact, case-sensitive name. A hidden entry is skipped by
// lookup, so a test can behave as if the function were absent.
static module_export g_exports[] = {
    {&g_kernel32, "InitializeProcThreadAttributeList", (void*)&plat_initialize_proc_thread_attribute_list, false},
    {&g_kernel32, "UpdateProcThreadAttribute", (void*)&plat_update_proc_thread_attribute, false},
    {&g_kernel32, "DeleteProcThreadAttributeList", (void*)&plat_delete_proc_thread_attribute_list, false},
    {&g_advapi32, "RegDeleteTreeA", (void*)&plat_reg_delete_tree, false},
    {&g_advapi32, "RegDeleteKeyExA", (void*)&plat_reg_delete_key, false},
};
// Keeps plat_hide_proc from changing a hidden flag while a lookup is scanning.
static std::mutex g_export_lock;

plat_module_handle plat_get_module_handle(const char* name) {
  // Names compare without regard to case, so "kernel32.dll" finds the same record. A null name
  // fails like an unknown one.
  if (name && strcasecmp(name, g_kernel32.name) == 0) return &g_kernel32;
  if (name && strcasecmp(name, g_advapi32.name) == 0) return &g_advapi32;
  plat_set_last_error(PLAT_ERROR_MOD_NOT_LOADED);
  return nullptr;
}

void* plat_get_proc_address(plat_module_handle module, const char* name) {
  std::lock_guard<std::mutex> guard(g_export_lock);
  for (module_export& e : g_exports)
    if (e.module == module && name && strcmp(e.name, name) == 0 && !e.hidden) return e.address;
  plat_set_last_error(PLAT_ERROR_PROC_MISSING);
  return nullptr;
}

void plat_hide_proc(const char* name, bool hidden) {
  std::lock_guard<std::mutex> guard(g_export_lock);
  for (module_export& e : g_exports)
    if (strcmp(e.name, name) == 0) e.hidden = hidden;
}

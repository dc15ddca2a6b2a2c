// WinHTTP default proxy stand-in: a pretend library whose one function reads
// the machine's proxy configuration from the stand-in registry.
#include "platform/plat_winhttp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/plat_registry.h"
#include "platform/plat_types.h"

// The module handle is the address of g_winhttp_module. Its content is never read, and every
// successful load returns that same address.
struct plat_module {
  int unused;
};
static plat_module g_winhttp_module;
// Counts the UTF-16 texts handed out by read_wide and not yet passed to plat_winhttp_global_free.
// It is atomic so that concurrent callers keep it exact.
static std::atomic<int> g_outstanding{0};

// Returns fallback when the key is absent, the query fails (the value is missing, for one) or the
// stored type is not DWORD.
static uint32_t read_dword(plat_hkey key, const char* name, uint32_t fallback) {
  uint32_t value = 0, type = 0, size = sizeof(value);
  if (!key || plat_reg_query_value(key, name, &type, &value, &size) != 0 || type != PLAT_REG_DWORD)
    return fallback;
  return value;
}

// Decodes UTF-8 into a new UTF-16 text (NULL when the value is absent).
static char16_t* read_wide(plat_hkey key, const char* name) {
  // The first query only learns the byte size. The text is then read into a zeroed buffer one byte
  // longer, so it ends in a NUL even when it was stored without one.
  uint32_t type = 0, size = 0;
  if (!key || plat_reg_query_value(key, name, &type, nullptr, &size) != 0 || type != PLAT_REG_SZ)
    return nullptr;
  char* utf8 = (char*) calloc(1, size + 1);
  if (!utf8 || plat_reg_query_value(key, name, &type, utf8, &size) != 0) {
    free(utf8);
    return nullptr;
  }
  // Each UTF-8 byte yields at most one UTF-16 unit, and a four-byte sequence yields two. So twice
  // strlen+1 units hold the result, and calloc supplies its zero terminator.
  char16_t* wide = (char16_t*) calloc(2 * (strlen(utf8) + 1), sizeof(char16_t));
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*) utf8; wide && *p;) {
    uint32_t cp = *p++;
    // The lead byte gives the count of continuation bytes and the mask for its payload bits. For
    // 0xC3 0xA9, the lead gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
    cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    // Stops early at a byte that is not a continuation, including the terminating NUL, and leaves
    // that byte to start the next character.
    for (; more > 0 && (*p & 0xC0) == 0x80; more--) cp = (cp << 6) | (*p++ & 0x3F);
    // Code points above 0xFFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide[o++] = (char16_t) (0xD800 + (cp >> 10));
      wide[o++] = (char16_t) (0xDC00 + (cp & 0x3FF));
    } else {
      wide[o++] = (char16_t) cp;
    }
  }
  free(utf8);
  if (wide) g_outstanding++;
  return wide;
}

// Reached only through the pointer from plat_winhttp_get_proc_address. A missing key reads as
// AccessType 1 (no proxy) with NULL texts. FailCall is checked before anything is written to info.
static bool get_default_proxy(plat_winhttp_proxy_info* info) {
  plat_hkey key = nullptr;
  if (plat_reg_open_key(PLAT_HKLM, PLAT_WINHTTP_KEY, PLAT_KEY_READ, &key) != 0) key = nullptr;
  uint32_t fail = read_dword(key, "FailCall", 0);
  if (fail) {
    if (key) plat_reg_close_key(key);
    plat_set_last_error(fail);
    return false;
  }
  info->access_type = read_dword(key, "AccessType", PLAT_WINHTTP_ACCESS_NO_PROXY);
  info->proxy = read_wide(key, "ProxyList");
  info->proxy_bypass = read_wide(key, "ProxyBypass");
  if (key) plat_reg_close_key(key);
  return true;
}

// Returns 0 when the key cannot be opened, so absent switches let every step succeed.
static uint32_t fail_switch(const char* name) {
  plat_hkey key = nullptr;
  if (plat_reg_open_key(PLAT_HKLM, PLAT_WINHTTP_KEY, PLAT_KEY_READ, &key) != 0) return 0;
  uint32_t v = read_dword(key, name, 0);
  plat_reg_close_key(key);
  return v;
}

plat_hmodule plat_winhttp_load_library(const char* name) {
  uint32_t fail = fail_switch("FailLoad");
  // Names compare case-sensitively. FailLoad 1 stops only WINHTTP.DLL, 2 stops only WINHTTP5.DLL,
  // and 3 stops both.
  bool known = strcmp(name, "WINHTTP.DLL") == 0 ? !(fail & 1) : strcmp(name, "WINHTTP5.DLL") == 0 && !(fail & 2);
  if (!known) {
    plat_set_last_error(PLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &g_winhttp_module;
}

void* plat_winhttp_get_proc_address(plat_hmodule module, const char* name) {
  if (module != &g_winhttp_module || strcmp(name, "WinHttpGetDefaultProxyConfiguration") != 0 ||
      fail_switch("FailExport")) {
    plat_set_last_error(PLAT_ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return (void*) &get_default_proxy;
}

// There is nothing to release, because the module is static.
void plat_winhttp_free_library(plat_hmodule) {}

// NULL is ignored and leaves the count unchanged.
void plat_winhttp_global_free(void* text) {
  if (!text) return;
  g_outstanding--;
  free(text);
}

int plat_winhttp_outstanding_texts() { return g_outstanding; }

// Deleting a value that does not exist counts as success. A text is stored together with its NUL.
static uint32_t set_or_delete(plat_hkey key, const char* name, const char* text) {
  if (!text) {
    uint32_t rc = plat_reg_delete_value(key, name);
    return rc == PLAT_ERROR_FILE_NOT_FOUND ? 0 : rc;
  }
  return plat_reg_set_value(key, name, PLAT_REG_SZ, text, (uint32_t) strlen(text) + 1);
}

// AccessType is written first. Each list is written only while every earlier step succeeded, and
// the key is closed whatever the outcome.
uint32_t plat_winhttp_set_default_proxy(uint32_t access_type, const char* proxy, const char* bypass) {
  plat_hkey key = nullptr;
  uint32_t rc = plat_reg_create_key(PLAT_HKLM, PLAT_WINHTTP_KEY, PLAT_KEY_ALL_ACCESS, &key, nullptr);
  if (rc != 0) return rc;
  rc = plat_reg_set_value(key, "AccessType", PLAT_REG_DWORD, &access_type, sizeof(access_type));
  if (rc == 0) rc = set_or_delete(key, "ProxyList", proxy);
  if (rc == 0) rc = set_or_delete(key, "ProxyBypass", bypass);
  plat_reg_close_key(key);
  return rc;
}

// Access lists as the stand-in records them. Nothing enforces them; they
// are kept so that callers' choices can be read back.
#include "platform/plat_security.h"

#include <cstdio>
#include <cstring>
#include <new>

// Every entry is checked before anything is allocated, so on any error *out stays NULL; at most 8
// entries, and a count of 0 gives an empty list.
uint32_t plat_acl_build(const plat_ace* entries, uint32_t count, plat_acl** out) {
  if (!out) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (count > 8 || (count && !entries)) return PLAT_ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < count; i++) {
    const plat_ace& e = entries[i];
    // The terminator must lie inside the 64-byte array, so that plat_acl_format's %s stays within
    // it.
    if (memchr(e.trustee, '\0', sizeof e.trustee) == nullptr || e.trustee[0] == '\0')
      return PLAT_ERROR_INVALID_PARAMETER;
    if (e.access_mode != PLAT_SET_ACCESS) return PLAT_ERROR_INVALID_PARAMETER;
  }
  plat_acl* acl = new (std::nothrow) plat_acl();
  if (!acl) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  acl->count = count;
  for (uint32_t i = 0; i < count; i++) acl->entries[i] = entries[i];
  *out = acl;
  return 0;
}

void plat_acl_free(plat_acl* acl) { delete acl; }

// Example: trustee "S-1-5-18", rights 0x10000000, inheritance 3 gives "S-1-5-18:10000000:3", with
// ';' before each later entry.
void plat_acl_format(const plat_acl* acl, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!acl) return;
  size_t used = 0;
  for (uint32_t i = 0; i < acl->count && i < 8 && used < size; i++) {
    const plat_ace& e = acl->entries[i];
    int n = snprintf(out + used, size - used, "%s%s:%08X:%u", i ? ";" : "", e.trustee, e.rights,
                     e.inheritance);
    if (n < 0) break;
    // snprintf returns the length it wanted, so after truncation used reaches size or more and the
    // loop stops, leaving cut but terminated text.
    used += (size_t)n;
  }
}

// Access lists as the stand-in records them on registry keys, files and
// named mutexes. Nothing enforces them; tests read them back.
#pragma once
#include "platform/plat_types.h"

enum : uint32_t {
  PLAT_GENERIC_ALL = 0x10000000u,
  PLAT_MUTEX_ALL_ACCESS = 0x1F0001u,
  PLAT_SET_ACCESS = 2,
  PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3,
  PLAT_TRUSTEE_IS_SID = 0,
  PLAT_TRUSTEE_IS_NAME = 1,
  PLAT_TRUSTEE_IS_USER = 1,
  PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};

#define PLAT_SID_ADMINISTRATORS "S-1-5-32-544"
#define PLAT_SID_LOCAL_SYSTEM "S-1-5-18"
#define PLAT_TRUSTEE_CURRENT_USER "CURRENT_USER"

struct plat_ace {
  uint32_t access_mode;   // PLAT_SET_ACCESS
  uint32_t rights;
  uint32_t inheritance;
  uint32_t trustee_form;  // PLAT_TRUSTEE_IS_SID or _NAME
  uint32_t trustee_type;  // PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP or _USER
  char trustee[64];       // SID text or trustee name
};

struct plat_acl {
  uint32_t count;
  plat_ace entries[8];
};

struct plat_security_descriptor {
  uint32_t revision;      // 1
  bool dacl_present;
  bool dacl_defaulted;
  plat_acl* dacl;         // owned by whoever built the descriptor
};

// Builds a new access list (no entries inherited from an existing one).
// Returns 0 or a Windows error code; *out is allocated with new.
uint32_t plat_acl_build(const plat_ace* entries, uint32_t count, plat_acl** out);
void plat_acl_free(plat_acl* acl);

// Text form of an access list for records and tests:
// "trustee:rights-hex:inheritance;..."
void plat_acl_format(const plat_acl* acl, char* out, size_t size);

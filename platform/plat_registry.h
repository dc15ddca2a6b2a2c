// The registry (HKEY_LOCAL_MACHINE only), kept in registry.db under the
// system root. Key paths use "\\" between names; key and value names are
// case-insensitive and case-preserving. Every function returns 0 or a Windows
// error code. Safe for several processes at once.
#pragma once
#include <cstddef>

#include "platform/plat_security.h"
#include "platform/plat_types.h"

typedef struct plat_reg_key* plat_hkey;
// The root key; never closed.
#define PLAT_HKLM ((plat_hkey) nullptr)

enum : uint32_t {
  PLAT_REG_NONE = 0,
  PLAT_REG_SZ = 1,
  PLAT_REG_EXPAND_SZ = 2,
  PLAT_REG_BINARY = 3,
  PLAT_REG_DWORD = 4,
  PLAT_REG_MULTI_SZ = 7,
  PLAT_REG_QWORD = 11,
};

// Access rights; the view flags are accepted (one view is kept).
enum : uint32_t {
  PLAT_KEY_QUERY_VALUE = 0x0001,
  PLAT_KEY_SET_VALUE = 0x0002,
  PLAT_KEY_CREATE_SUB_KEY = 0x0004,
  PLAT_KEY_ENUMERATE_SUB_KEYS = 0x0008,
  PLAT_KEY_WOW64_64KEY = 0x0100,
  PLAT_KEY_WOW64_32KEY = 0x0200,
  PLAT_KEY_READ = 0x20019,
  PLAT_KEY_WRITE = 0x20006,
  PLAT_KEY_ALL_ACCESS = 0xF003F,
  PLAT_WRITE_DAC = 0x40000,
  PLAT_DELETE = 0x10000,
};

uint32_t plat_reg_open_key(plat_hkey parent, const char* subkey, uint32_t access, plat_hkey* out);
// Creates the key and any missing parents; *created (may be NULL) tells
// whether the key is new.
uint32_t plat_reg_create_key(plat_hkey parent, const char* subkey, uint32_t access,
                             plat_hkey* out, bool* created);
uint32_t plat_reg_close_key(plat_hkey key);

// Opens the registry once: 0, or an error with why (the file and the
// system's or SQLite's reason) filled when the database cannot be opened or
// is damaged. A registry.db that is an empty file gives
// PLAT_ERROR_NOT_REGISTRY_FILE, as every other call does, and is left as it
// is; with empty_is_new (the caller knows the machine to be new) the
// registry is made in it instead.
uint32_t plat_reg_check(char* why, size_t why_size, bool empty_is_new);
// Reads a value. With data NULL only *type and *size are filled. When the
// value is larger than *size: PLAT_ERROR_MORE_DATA with *size set to the
// needed size. A missing value: PLAT_ERROR_FILE_NOT_FOUND.
uint32_t plat_reg_query_value(plat_hkey key, const char* name, uint32_t* type, void* data,
                              uint32_t* size);
// Writes a value atomically (name NULL or "" is the default value).
uint32_t plat_reg_set_value(plat_hkey key, const char* name, uint32_t type, const void* data,
                            uint32_t size);
uint32_t plat_reg_delete_value(plat_hkey key, const char* name);

// A transaction over every key: until it ends, the changes this thread
// makes are seen by no other process, and a process that dies before the
// end keeps none of them. Other threads of the process wait for the end;
// other processes read what was there before. One at a time per process.
uint32_t plat_reg_begin_transaction();
// commit true: all the changes take effect at once; false: none does.
uint32_t plat_reg_end_transaction(bool commit);
// Deletes a key without subkeys (PLAT_ERROR_ACCESS_DENIED when it has some).
uint32_t plat_reg_delete_key(plat_hkey parent, const char* subkey);
// Deletes a key with all its subkeys and values.
uint32_t plat_reg_delete_tree(plat_hkey parent, const char* subkey);
// Both deletions as found by name in "ADVAPI32.DLL" (plat_process.h).
typedef uint32_t (*plat_reg_delete_fn)(plat_hkey parent, const char* subkey);

// Enumeration by index in a stable order (by name); PLAT_ERROR_NO_MORE_ITEMS
// past the end; PLAT_ERROR_MORE_DATA when the name does not fit. *name_len is
// the capacity on entry and the length without NUL on success.
uint32_t plat_reg_enum_key(plat_hkey key, uint32_t index, char* name, uint32_t* name_len);
uint32_t plat_reg_enum_value(plat_hkey key, uint32_t index, char* name, uint32_t* name_len,
                             uint32_t* type, void* data, uint32_t* size);

// The access list recorded on a key (the key must be open with WRITE_DAC).
uint32_t plat_reg_set_dacl(plat_hkey key, const plat_acl* acl);
// Reads the recorded list in plat_acl_format form ("" when none).
uint32_t plat_reg_get_dacl_text(plat_hkey key, char* out, size_t size);

// Local crash-dump settings: the LocalDumps subkeys of the agent's
// executables and the search for a dump file. Every failure is logged at
// debug level with the Windows error text and otherwise ignored.
#include "libqel/windows/wnq_crashdump.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "libqel/windows/wnq_process.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_find.h"
#include "platform/plat_folders.h"
#include "platform/plat_registry.h"
#include "platform/plat_sysinfo.h"

// Full access in the 64-bit registry view for every key opened or created here, so 32- and 64-bit
// builds address the same key.
static const uint32_t ACCESS = PLAT_KEY_ALL_ACCESS | PLAT_KEY_WOW64_64KEY;
enum { KEY_SIZE = 260 };

static void log_failure(const char* fn, const char* id, uint32_t err, const char* fmt,
                        const char* arg = nullptr) {
  qel_log_write(fn, QEL_LOG_DEBUG, id, (int) err, true, fmt, arg);
}

// Local dumps exist from Windows 6.0 on.
static bool dumps_supported() {
  plat_os_version v;
  // When the version cannot be read (nonzero result), dumps are assumed supported.
  return !plat_sysinfo_get_version(&v) || v.major >= 6;
}

// "LocalDumps\<name>" into key; false when it does not fit.
static bool dump_key_path(char* key, const char* name) {
  // Example: name "qx-a.exe" gives WNQ_LOCAL_DUMPS_KEY followed by "\qx-a.exe". n is the full
  // length wanted, so n of 260 or more means it was cut.
  int n = snprintf(key, KEY_SIZE, "%s\\%s", WNQ_LOCAL_DUMPS_KEY, name);
  return n > 0 && n < KEY_SIZE;
}

static uint32_t set_dword(plat_hkey key, const char* name, uint32_t value) {
  return plat_reg_set_value(key, name, PLAT_REG_DWORD, &value, sizeof value);
}

// Creates or opens the executable's subkey and sets DumpType 1, DumpCount 1 and DumpFolder
// "%TEMP%\qx-dumps" as an expandable string. Failed values are logged but still return true; only
// a failed key returns false.
bool enable_dump_for(const char* name) {
  char path[KEY_SIZE];
  plat_hkey key;
  // Preset so that a path too long to build logs a range error, since the create is never reached
  // then.
  uint32_t err = PLAT_ERROR_FILENAME_EXCED_RANGE;
  if (!dump_key_path(path, name) || (err = plat_reg_create_key(PLAT_HKLM, path, ACCESS, &key, nullptr))) {
    log_failure(__func__, "WNQ00231", err, "Error creating the key for %s", name);
    return false;
  }
  if ((err = set_dword(key, "DumpType", 1)))
    log_failure(__func__, "WNQ00230", err, "Error setting DumpType for %s", name);
  if ((err = set_dword(key, "DumpCount", 1)))
    log_failure(__func__, "WNQ00230", err, "Error setting DumpCount for %s", name);
  char folder[KEY_SIZE];
  snprintf(folder, sizeof folder, "%%TEMP%%\\%s", WNQ_DUMP_FOLDER);
  // The size includes the terminating NUL.
  if ((err = plat_reg_set_value(key, "DumpFolder", PLAT_REG_EXPAND_SZ, folder, (uint32_t) strlen(folder) + 1)))
    log_failure(__func__, "WNQ00230", err, "Error setting DumpFolder for %s", name);
  plat_reg_close_key(key);
  return true;
}

// The registry deletions, found by name once; false when either is missing.
static void* s_delete_tree;
static void* s_delete_key;
static bool resolve_delete_functions() {
  // && stops at the first lookup that fails, so both must resolve.
  return get_proc_addr(&s_delete_tree, "ADVAPI32.DLL", "RegDeleteTreeA") &&
         get_proc_addr(&s_delete_key, "ADVAPI32.DLL", "RegDeleteKeyExA");
}

void wnq_crashdump_forget_functions() { s_delete_tree = s_delete_key = nullptr; }

bool disable_dump_for(const char* name) {
  char path[KEY_SIZE];
  uint32_t err = PLAT_ERROR_FILENAME_EXCED_RANGE;
  if (!resolve_delete_functions()) return false;
  // Deletes the subkey with everything beneath it.
  if (!dump_key_path(path, name) || (err = ((plat_reg_delete_fn)s_delete_tree)(PLAT_HKLM, path))) {
    log_failure(__func__, "WNQ00234", err, "Error disabling coredumps for %s", name);
    return false;
  }
  return true;
}

// Calls fn for each "qx-*" name of the install folder; 0, or the error of
// the search when it found none.
static uint32_t for_each_qx_file(bool (*fn)(const char*)) {
  char pattern[QEL_PATH_MAX];
  const char* dir = qel_cfg && qel_cfg->base_dirs[0] ? qel_cfg->base_dirs[0] : "";
  plat_find_handle h = nullptr;
  plat_find_data found;
  // A pattern that does not fit returns a range error without searching.
  if (!qel_path_join_to(pattern, sizeof pattern, dir, "qx-*")) return PLAT_ERROR_FILENAME_EXCED_RANGE;
  uint32_t err = plat_find_first(pattern, &h, &found);
  if (err) return err;
  // fn's result is ignored; every match is passed on.
  do fn(found.name);
  while (plat_find_next(h, &found) == 0);
  plat_find_close(h);
  return 0;
}

void wnq_system_enable_qx_coredump() {
  if (!dumps_supported()) return;
  // Only when the key was absent at start-up: it is created with a global DumpCount of 0, which
  // remove_created_key later deletes along with the key.
  if (!wnq_crash_dump_settings_available) {
    plat_hkey key;
    uint32_t err = plat_reg_create_key(PLAT_HKLM, WNQ_LOCAL_DUMPS_KEY, ACCESS, &key, nullptr);
    if (err) {
      log_failure(__func__, "WNQ00240", err, "Error creating \"Windows Error Reporting\\LocalDumps\" key");
    } else {
      if ((err = set_dword(key, "DumpCount", 0)))
        log_failure(__func__, "WNQ00232", err, "Error setting global DumpCount to 0");
      plat_reg_close_key(key);
    }
  }
  // Subkeys are still tried when creating the parent failed; each enable_dump_for then fails and
  // logs on its own.
  uint32_t err = for_each_qx_file(enable_dump_for);
  if (err) log_failure(__func__, "WNQ00233", err, "Failed to find qx-* files in the installation folder");
}

static bool has_qx_prefix(const char* name) { return strncasecmp(name, "qx-", 3) == 0; }

// The key we created: our subkeys (also those of files gone since) and the
// global value go; the key itself only when nothing else was added to it.
static void remove_created_key(plat_hkey key) {
  char name[KEY_SIZE];
  uint32_t index = 0, len = sizeof name, err;
  // index only moves past names that are kept, because deleting a subkey shifts the later ones
  // down. Example: with qx-a, other, qx-b, index 0 deletes qx-a and then keeps "other", index 1
  // deletes qx-b, and index 1 then ends the loop.
  while ((err = plat_reg_enum_key(key, index, name, &len)) == 0) {
    if (!has_qx_prefix(name) || !disable_dump_for(name)) index++;
    len = sizeof name;
  }
  if (err != PLAT_ERROR_NO_MORE_ITEMS) log_failure("wnq_system_disable_qx_coredump", "WNQ00235", err,
                                                   "Error disabling coredumps");
  // Removes the global value set when the key was created; the result is ignored.
  plat_reg_delete_value(key, "DumpCount");
  uint32_t type, size = 0;
  len = sizeof name;
  // The key is deleted only when no subkey and no value is left, so settings added by others
  // survive.
  bool empty = plat_reg_enum_key(key, 0, name, &len) == PLAT_ERROR_NO_MORE_ITEMS;
  len = sizeof name;
  empty = empty && plat_reg_enum_value(key, 0, name, &len, &type, nullptr, &size) == PLAT_ERROR_NO_MORE_ITEMS;
  if (empty && (err = ((plat_reg_delete_fn)s_delete_key)(PLAT_HKLM, WNQ_LOCAL_DUMPS_KEY)))
    log_failure("wnq_system_disable_qx_coredump", "WNQ00236", err, "Error disabling coredumps");
}

void wnq_system_disable_qx_coredump() {
  // Without both deletions it returns silently, without opening the key.
  if (!dumps_supported() || !resolve_delete_functions()) return;
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, WNQ_LOCAL_DUMPS_KEY, ACCESS, &key);
  if (err) {
    log_failure(__func__, "WNQ00238", err, "Error openning \"Windows Error Reporting\\LocalDumps\" key");
    return;
  }
  // For a pre-existing key, only the subkeys of "qx-*" files present now are removed.
  if (wnq_crash_dump_settings_available) {
    if ((err = for_each_qx_file(disable_dump_for)))
      log_failure(__func__, "WNQ00237", err, "Failed to find qx-* files in the installation folder");
  } else {
    remove_created_key(key);
  }
  plat_reg_close_key(key);
}

bool wnq_system_coredump_file_exists(char* path) {
  char temp[QEL_PATH_MAX], dir[QEL_PATH_MAX], pattern[QEL_PATH_MAX];
  // n is the length needed, so n of sizeof temp or more means the value was cut and is rejected.
  uint32_t n = plat_env_get("Temp", temp, sizeof temp);
  path[0] = '\0';
  if (n == 0 || n >= sizeof temp || !qel_path_join_to(dir, sizeof dir, temp, WNQ_DUMP_FOLDER) ||
      !qel_path_join_to(pattern, sizeof pattern, dir, "qx-*")) {
    // The same message is logged whichever of these steps failed.
    log_failure(__func__, "WNQ00239", PLAT_ERROR_ENVVAR_NOT_FOUND, "Coredump FindFirstFile failed for %s",
                "%Temp%\\" WNQ_DUMP_FOLDER "\\qx-*");
    return false;
  }
  plat_find_handle h = nullptr;
  plat_find_data found;
  uint32_t err = plat_find_first(pattern, &h, &found);
  bool ok = false;
  // Walks the matches until the first plain file whose full path fits into path.
  while (err == 0 && !ok) {
    // A link could make the upload read, and the loop then delete, a file
    // elsewhere: only plain files of the dump folder are dumps.
    ok = !found.directory && !found.link && qel_path_join_to(path, QEL_PATH_MAX, dir, found.name);
    if (!ok) err = plat_find_next(h, &found);
  }
  if (h) plat_find_close(h);
  // When nothing was found, err is the last search result, for example the end of the list.
  if (!ok) log_failure(__func__, "WNQ00239", err, "Coredump FindFirstFile failed for %s", pattern);
  return ok;
}

static void set_crash_dumps(bool enable) {
  if (enable) wnq_system_enable_qx_coredump();
  else wnq_system_disable_qx_coredump();
}

void wnq_crashdump_install_hooks() {
  // Copies the current hooks and changes only the crash-dump entry, so the other hooks keep their
  // values.
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.set_crash_dumps = set_crash_dumps;
  qel_config_set_hooks(&hooks);
}

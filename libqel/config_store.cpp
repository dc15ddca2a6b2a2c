// Registry key list, base directories and stored values (see config_store.h).
#include "libqel/config_store.h"

#include <cstring>
#include <strings.h>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/path.h"
#include "platform/plat_crash.h"
#include "platform/plat_folders.h"

const char* const qel_config_families[QEL_CONFIG_FAMILY_COUNT] = {"tarvo", "kelmo", "pryse",
                                                                 "ondra", "fisk"};

// READ_START_SIZE is the first buffer size tried. READ_MAX_SIZE caps how far a value may grow
// before the read gives up. VALUE_NAME_SIZE bounds the composed "_base_dir" value names.
enum { READ_START_SIZE = 260, READ_MAX_SIZE = 4194304, VALUE_NAME_SIZE = 64 };

// Every read lands in this one buffer, so data returned by any load is valid only until the next
// read overwrites it.
static qel_buffer g_read_buf;

static bool is_absent(uint32_t err) {
  return err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND;
}

// Returns 0 with data and size on success, -1 when the key cannot be opened or the value cannot be
// read.
int qel_config_read_key_value(const char* key, const char* name, uint32_t type,
                              const uint8_t** data, uint32_t* size) {
  plat_hkey h;
  if (plat_reg_open_key(PLAT_HKLM, key, PLAT_KEY_READ, &h) != 0) return -1;
  uint32_t want = READ_START_SIZE, err;
  // When the value does not fit, the query reports the needed size in got, and the loop grows the
  // buffer to that size and asks again. A value needing more than READ_MAX_SIZE ends the loop with
  // the error still set, which fails the read.
  for (;;) {
    qel_buffer_reserve(&g_read_buf, want);
    uint32_t stored_type = 0, got = want;
    err = plat_reg_query_value(h, name, &stored_type, g_read_buf.data, &got);
    want = got;
    if (err != PLAT_ERROR_MORE_DATA || got > READ_MAX_SIZE) break;
  }
  plat_reg_close_key(h);
  if (err) return -1;
  // A text value may be stored without its terminator, so one more byte is reserved and set to
  // NUL. The reported size then counts that extra byte, for example 5 stored bytes become size 6.
  if (type == PLAT_REG_SZ) {
    qel_buffer_reserve(&g_read_buf, ++want);
    g_read_buf.data[want - 1] = '\0';
  }
  *data = g_read_buf.data;
  *size = want;
  return 0;
}

bool qel_config_write_key_value(const char* key, const char* name, uint32_t type,
                                const void* data, uint32_t size) {
  plat_hkey h;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, key, PLAT_KEY_WRITE, &h);
  // A missing key is created, so a first write under a new path succeeds. Any other open error
  // fails the write.
  if (is_absent(err)) err = plat_reg_create_key(PLAT_HKLM, key, PLAT_KEY_WRITE, &h, nullptr);
  if (err) return false;
  err = plat_reg_set_value(h, name, type, data, size);
  plat_reg_close_key(h);
  if (!err) plat_crash_point("registry.written", name);
  return err == 0;
}

bool qel_config_delete_key_value(const char* key, const char* name) {
  plat_hkey h;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, key, PLAT_KEY_WRITE, &h);
  // A missing key and a missing value both count as deleted, so deleting something never stored
  // returns true.
  if (err) return is_absent(err);
  err = plat_reg_delete_value(h, name);
  plat_reg_close_key(h);
  if (!err) plat_crash_point("registry.deleted", name);
  return err == 0 || err == PLAT_ERROR_FILE_NOT_FOUND;
}

// On success both locks stay held until qel_config_end_changes, which must follow. If the
// transaction cannot start, the locks are released here and false is returned.
bool qel_config_begin_changes() {
  qel_lock_process_and_global();
  if (plat_reg_begin_transaction() == 0) return true;
  qel_unlock_process_and_global();
  return false;
}

bool qel_config_end_changes(bool keep) {
  // Returns true only when the changes were kept and committed. The locks are released in every
  // case.
  bool ok = plat_reg_end_transaction(keep) == 0 && keep;
  qel_unlock_process_and_global();
  return ok;
}

// The paths are tried in list order up to the first empty slot, and the first path holding the
// value wins, so earlier paths override later ones.
static int load_entry(const char* name, uint32_t type, const uint8_t** data, uint32_t* size) {
  for (int i = 0; i < QEL_MAX_BASE_REG_PATHS && qel_cfg->base_reg_paths[i]; i++)
    if (qel_config_read_key_value(qel_cfg->base_reg_paths[i], name, type, data, size) == 0)
      return 0;
  return -1;
}

const char* qel_config_load_string_entry(const char* name) {
  const uint8_t* data;
  uint32_t size;
  return load_entry(name, PLAT_REG_SZ, &data, &size) == 0 ? (const char*)data : nullptr;
}

int32_t qel_config_load_binary_entry(const char* name, const uint8_t** data) {
  uint32_t size;
  return load_entry(name, PLAT_REG_BINARY, data, &size) == 0 ? (int32_t)size : -1;
}

bool qel_config_delete_entry(const char* name) {
  bool gone = true;
  for (int i = 0; i < QEL_MAX_BASE_REG_PATHS && qel_cfg->base_reg_paths[i]; i++)
    gone = qel_config_delete_key_value(qel_cfg->base_reg_paths[i], name) && gone;
  return gone;
}

// Writes go only to the first base path; with no base path the store fails.
bool qel_config_store_entry(const char* name, uint32_t type, const void* data, uint32_t size) {
  const char* first = qel_cfg->base_reg_paths[0];
  return first && qel_config_write_key_value(first, name, type, data, size);
}

static bool key_readable(const char* path) {
  plat_hkey h;
  if (plat_reg_open_key(PLAT_HKLM, path, PLAT_KEY_READ, &h) != 0) return false;
  plat_reg_close_key(h);
  return true;
}

// Appends "SOFTWARE\Vantrel\<a><b><c>" when that key can be opened.
static void add_candidate(char** list, int* count, const char* a, const char* b, const char* c) {
  char path[512];
  int n = qel_snprintf(path, sizeof path, "%s\\%s%s%s", QEL_CONFIG_ROOT_KEY, a, b, c);
  // A path cut off by the buffer is skipped rather than added truncated, and so is any candidate
  // once the list is full.
  if (n < 0 || (size_t)n >= sizeof path || *count >= QEL_MAX_BASE_REG_PATHS) return;
  if (key_readable(path)) list[(*count)++] = qel_xstrdup(path);
}

// The list order is the mode alone, then the product with the mode, then each other family with
// the mode. For product "kelmo", "kelmo" itself is not tried again in the family pass. Only keys
// that can be opened are kept.
static void init_reg_paths(const char* product, char** list) {
  product = product ? product : "";
  const char* m = qel_config_mode_name(qel_cfg->mode);
  int count = 0;
  add_candidate(list, &count, m, "", "");
  add_candidate(list, &count, product, "-", m);
  for (const char* f : qel_config_families)
    if (strcmp(f, product) != 0) add_candidate(list, &count, f, "-", m);
}

// "%CommonProgramFiles%/Vantrel" when the variable expands to something.
static char* default_shared_dir() {
  char* raw = qel_path_join("%CommonProgramFiles%", "Vantrel");
  char expanded[QEL_PATH_MAX];
  uint32_t n = plat_env_expand(raw, expanded, sizeof expanded);
  char* dir = nullptr;
  // The expansion is kept only when it fit, is longer than one character and differs from the raw
  // text, so an undefined variable left unexpanded yields NULL.
  if (n > 0 && n <= sizeof expanded && strlen(expanded) > 1 && strcasecmp(expanded, raw) != 0)
    dir = qel_xstrdup(expanded);
  qel_xfree(raw);
  return dir;
}

// Each output is filled only when it is empty, so values set earlier, such as from the command
// line, are kept. shared_dir stays as it was when no default is found, and base_dirs[0] may stay
// NULL.
void qel_config_init_paths(char** shared_dir, const char* product, char** base_dirs,
                           char** base_reg_paths, char** shared_reg_path) {
  if (!*shared_reg_path || !**shared_reg_path) {
    qel_xfree(*shared_reg_path);
    *shared_reg_path = qel_xstrdup(QEL_CONFIG_ROOT_KEY);
  }
  if (!base_reg_paths[0]) init_reg_paths(product, base_reg_paths);
  if (!*shared_dir || !**shared_dir) {
    char* dir = default_shared_dir();
    if (dir) {
      qel_xfree(*shared_dir);
      *shared_dir = dir;
    }
  }
  if (!base_dirs[0]) base_dirs[0] = qel_config_find_base_dir(product);
}

// The value of name in the shared registry path when it is a non-empty text.
static char* read_dir_value(const char* name) {
  const uint8_t* data;
  uint32_t size;
  // An empty text counts as absent, so the search goes on to the next name.
  if (qel_config_read_key_value(qel_cfg->shared_reg_path, name, PLAT_REG_SZ, &data, &size) != 0 ||
      !data[0])
    return nullptr;
  return qel_xstrdup((const char*)data);
}

char* qel_config_find_base_dir(const char* product) {
  product = product ? product : "";
  const char* m = qel_config_mode_name(qel_cfg->mode);
  char name[VALUE_NAME_SIZE];
  char* dir = nullptr;
  int n = qel_snprintf(name, sizeof name, "%s_base_dir", m);
  if (n >= 0 && n < (int)sizeof name) dir = read_dir_value(name);
  // The mode-only name is tried first, then i = -1 tries the product, then each other family,
  // until one yields a non-empty directory. Names too long for the buffer are skipped.
  for (int i = -1; !dir && i < QEL_CONFIG_FAMILY_COUNT; i++) {
    const char* p = i < 0 ? product : qel_config_families[i];
    if (i >= 0 && strcmp(p, product) == 0) continue;
    n = qel_snprintf(name, sizeof name, "%s_%s_base_dir", p, m);
    if (n >= 0 && n < (int)sizeof name) dir = read_dir_value(name);
  }
  return dir;
}

char* qel_config_legacy_agent_id() {
  const uint8_t* data;
  uint32_t size;
  // Read only in agent mode, and only from the fixed legacy key; the caller owns the returned
  // copy.
  if (qel_cfg->mode != QEL_MODE_AGENT ||
      qel_config_read_key_value(QEL_CONFIG_LEGACY_KEY, "AgentUUID", PLAT_REG_SZ, &data, &size) != 0)
    return nullptr;
  return qel_xstrdup((const char*)data);
}

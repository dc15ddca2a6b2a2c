// Path joining, directory tests and creation, path splitting and safe
// whole-file writes.
#include "libqel/path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/log.h"
#include "platform/plat_crt.h"
#include "platform/plat_file.h"
#include "platform/plat_find.h"

// Both "/" and "\\" count as separators, so Windows and POSIX-style paths are handled alike by
// every function below.
static bool is_sep(char c) { return c == '/' || c == '\\'; }

// Only "/" is checked: "a/" joined with "b" gives "a/b", "a\\" gives "a\\/b", and an empty dir
// gives "/b".
static const char* join_sep(const char* dir) {
  size_t n = strlen(dir);
  return n && dir[n - 1] == '/' ? "" : "/";
}

char* qel_path_join(const char* dir, const char* name) {
  dir = dir ? dir : "";
  name = name ? name : "";
  // Two bytes beyond the parts: the possible "/" and the NUL.
  size_t size = strlen(dir) + strlen(name) + 2;
  char* out = (char*)qel_xmalloc(size);
  qel_snprintf(out, size, "%s%s%s", dir, join_sep(dir), name);
  return out;
}

bool qel_path_join_to(char* out, size_t size, const char* dir, const char* name) {
  dir = dir ? dir : "";
  int n = qel_snprintf(out, size, "%s%s%s", dir, join_sep(dir), name ? name : "");
  // A count from 0 to size-1 is taken as the whole path written. Anything else empties out, so a
  // cut-off path is never used.
  if (n >= 0 && (size_t)n < size) return true;
  if (size) out[0] = '\0';
  return false;
}

bool qel_path_dir_exists_a(const char* path) {
  if (!path) return false;
  size_t n = strlen(path);
  // The copy may get one more byte, the trailing separator, so 259 characters plus that byte and
  // the NUL fill the QEL_PATH_MAX + 1 buffer.
  if (n > QEL_PATH_MAX - 1) return false;
  if (n == 0) return true;
  char buf[QEL_PATH_MAX + 1];
  memcpy(buf, path, n + 1);
  // The attributes are read for the path with a trailing separator: "C:\\tmp" is queried as
  // "C:\\tmp/".
  if (!is_sep(buf[n - 1])) memcpy(buf + n, "/", 2);
  uint32_t attrs;
  return plat_file_attributes(buf, &attrs) == 0 && (attrs & PLAT_FILE_ATTRIBUTE_DIRECTORY);
}

// Skips "\\server\share" after a UNC prefix; -1 when no share follows.
static long skip_server_share(const char* p, long i) {
  while (p[i] && !is_sep(p[i])) i++;
  // From index 2 of "\\\\srv\\sh\\a" this returns 8, the separator after the share; "\\\\srv"
  // alone gives -1.
  if (!p[i]) return -1;
  while (is_sep(p[i])) i++;
  while (p[i] && !is_sep(p[i])) i++;
  return i;
}

// Where the part of the path that may need creating begins.
static long creatable_start(const char* p) {
  long i = 0;
  // For "\\\\?\\UNC\\srv\\sh\\a" the server and share are skipped, so creation begins at "\\a" and
  // the share itself is never created.
  if (strncmp(p, "\\\\?\\UNC\\", 8) == 0) return skip_server_share(p, 8);
  if (strncmp(p, "\\\\?\\", 4) == 0) i = 4;
  else if (strncmp(p, "\\\\", 2) == 0) return skip_server_share(p, 2);
  // A drive letter is matched case-blind (| 0x20 folds ASCII upper case), so "\\\\?\\C:\\x" starts
  // at index 6 and "C:\\x" at 2.
  if (((p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'z') && p[i + 1] == ':') i += 2;
  return i;
}

static uint32_t mkdir_one(const char* dir) {
  uint32_t err = plat_file_create_directory(dir);
  // An existing directory counts as created. Anything else already at that name keeps
  // ALREADY_EXISTS, and the loop in qel_path_mkdir_a stops there.
  if (err != PLAT_ERROR_ALREADY_EXISTS) return err;
  uint32_t attrs;
  bool is_dir = plat_file_attributes(dir, &attrs) == 0 && (attrs & PLAT_FILE_ATTRIBUTE_DIRECTORY);
  return is_dir ? 0u : (uint32_t)PLAT_ERROR_ALREADY_EXISTS;
}

uint32_t qel_path_mkdir_a(const char* path) {
  if (!path) return PLAT_ERROR_INVALID_PARAMETER;
  size_t n = strlen(path);
  if (n > QEL_PATH_MAX - 1) return PLAT_ERROR_FILENAME_EXCED_RANGE;
  char buf[QEL_PATH_MAX + 1];
  memcpy(buf, path, n + 1);
  long i = creatable_start(buf);
  if (i < 0) return PLAT_ERROR_BAD_PATHNAME;
  while (is_sep(buf[i])) i++;
  // Each pass creates one more prefix, ending in its separator: "a/b" creates "a/" and then
  // "a/b/". The byte after the separator is cut to NUL and put back, so buf stays the whole path
  // for the next pass.
  while (buf[i]) {
    while (buf[i] && !is_sep(buf[i])) i++;
    if (!buf[i]) memcpy(buf + i, "/", 2);  // the last component gets its separator
    char keep = buf[i + 1];
    buf[i + 1] = '\0';
    uint32_t err = mkdir_one(buf);
    buf[i + 1] = keep;
    if (err) return err;
    while (is_sep(buf[i])) i++;
  }
  return 0;
}

void qel_path_split(const char* path, char** dir, char** file) {
  path = path ? path : "";
  const char* last = nullptr;
  for (const char* p = path; *p; p++)
    if (is_sep(*p)) last = p;
  size_t dir_len = last ? (size_t)(last - path) + 1 : 0;
  // "a/b/c" splits into "a/b/" and "c". "\\\\?\\C:x" gives "\\\\?\\C:" and "x". A name with
  // neither a separator nor a drive gives an empty directory.
  if (!last) {  // "C:name" keeps its drive in the directory part
    size_t skip = path[0] == '\\' && strncmp(path, "\\\\?\\", 4) == 0 ? 4 : 0;
    if (path[skip] && path[skip + 1] == ':') dir_len = skip + 2;
  }
  if (dir) {
    *dir = (char*)qel_xmalloc(dir_len + 1);
    memcpy(*dir, path, dir_len);
    (*dir)[dir_len] = '\0';
  }
  if (file) *file = qel_xstrdup(path + dir_len);
}

uint32_t qel_path_make_parent_dir(const char* path) {
  char* dir;
  qel_path_split(path, &dir, nullptr);
  // A bare file name has the directory "", which counts as existing, so nothing is made.
  uint32_t err = qel_path_dir_exists_a(dir) ? 0 : qel_path_mkdir_a(dir);
  qel_xfree(dir);
  return err;
}

static const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; p++)
    if (is_sep(*p)) name = p + 1;
  return name;
}

int qel_path_write_file(const char* path, const void* data, size_t size) {
  if (!path || !*path) return EINVAL;
  qel_path_make_parent_dir(path);  // a missing directory shows when opening
  return plat_crt_replace_file(path, data, size);
}

// "<name>." and the six letters or digits of the temporary name above.
static bool is_write_leftover(const char* found, const char* name) {
  size_t n = strlen(name);
  if (strncmp(found, name, n) != 0 || found[n] != '.' || strlen(found + n + 1) != 6) return false;
  for (const char* p = found + n + 1; *p; p++)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

int qel_path_remove_write_leftovers(const char* path) {
  if (!path || !*path) return 0;
  size_t size = strlen(path) + 8;
  char* pattern = (char*)qel_xmalloc(size);
  qel_snprintf(pattern, size, "%s.??????", path);
  char* dir = nullptr;
  qel_path_split(path, &dir, nullptr);
  int removed = 0;
  plat_find_handle h;
  plat_find_data d;
  for (uint32_t e = plat_find_first(pattern, &h, &d); e == 0; e = plat_find_next(h, &d)) {
    // The wildcard match can be looser than "<name>." plus six letters or digits, so each name
    // found is checked again; directories and links are never removed.
    if (d.directory || d.link || !is_write_leftover(d.name, base_name(path))) continue;
    // Find results carry only the file name, so it is joined to the path's directory, or to "."
    // when the path had none.
    char* full = qel_path_join(*dir ? dir : ".", d.name);
    qel_log_write("qel_path_remove_write_leftovers", QEL_LOG_INFO, "QEL00137", 0, false,
                  "Removing %s, left behind by an interrupted write of %s", full, path);
    if (plat_file_delete(full) == 0) removed++;
    qel_xfree(full);
  }
  if (h) plat_find_close(h);
  qel_xfree(dir);
  qel_xfree(pattern);
  return removed;
}

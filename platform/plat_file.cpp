// File moves, deletion, attributes and access lists with the Windows rules
// the agent relies on: a running executable cannot be replaced or deleted,
// and deletions can be deferred to the next restart through the registry.
#include "platform/plat_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_registry.h"

// These guard the queue of injected move errors, which plat_file_fail_next_moves fills and each
// plat_file_move consumes from the front.
static std::mutex g_fail_mutex;
static std::vector<uint32_t> g_move_failures;

// A missing leaf is "file not found", a missing directory "path not found".
static uint32_t missing_error(const char* path) {
  // For /a/b/c the parent /a/b is tested; for /x the parent is the root. A bare name has no
  // directory part and always gives file not found.
  std::string dir(path);
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return PLAT_ERROR_FILE_NOT_FOUND;
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st;
  return stat(dir.c_str(), &st) == 0 ? PLAT_ERROR_FILE_NOT_FOUND : PLAT_ERROR_PATH_NOT_FOUND;
}

// Reads errno, so it is meant right after a failed stat or lstat; ENOENT is split into file or
// path not found.
static uint32_t stat_error(const char* path) {
  return errno == ENOENT ? missing_error(path) : plat_error_from_errno(errno);
}

// Walks the numeric entries of /proc and compares device and inode of each /proc/PID/exe target
// with the file's. Only regular files can match, and an unreadable /proc counts as not in use.
bool plat_file_in_use(const char* path) {
  struct stat target;
  if (stat(path, &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool used = false;
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    struct stat st;
    if (stat(exe.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      used = true;
      break;
    }
  }
  closedir(proc);
  return used;
}

// Pops the front error and returns true only for a nonzero one, so a queued 0 is consumed and lets
// that move proceed.
static bool take_injected_failure(uint32_t* err) {
  std::lock_guard<std::mutex> guard(g_fail_mutex);
  if (g_move_failures.empty()) return false;
  *err = g_move_failures.front();
  g_move_failures.erase(g_move_failures.begin());
  return *err != 0;
}

void plat_file_fail_next_moves(const uint32_t* errors, uint32_t count) {
  std::lock_guard<std::mutex> guard(g_fail_mutex);
  // Replaces any errors still queued rather than adding to them.
  g_move_failures.assign(errors, errors + count);
}

// Appends (path, "") to the multi-string list of deferred operations.
static uint32_t defer_delete(const char* path) {
  plat_hkey key;
  uint32_t err = plat_reg_create_key(PLAT_HKLM, PLAT_PENDING_RENAME_KEY, PLAT_KEY_ALL_ACCESS,
                                     &key, nullptr);
  if (err) return err;
  std::vector<char> list;
  uint32_t type = 0, size = 0;
  // The first query only learns the size and the second fills the buffer; if the second fails, the
  // list starts empty.
  if (plat_reg_query_value(key, PLAT_PENDING_RENAME_VALUE, &type, nullptr, &size) == 0 && size) {
    list.resize(size);
    err = plat_reg_query_value(key, PLAT_PENDING_RENAME_VALUE, &type, list.data(), &size);
    if (err) list.clear();
    list.resize(err ? 0 : size);
  }
  while (!list.empty() && list.back() == '\0') list.pop_back();  // drop the end marker
  if (!list.empty()) list.push_back('\0');
  // The path goes in with its own terminating NUL.
  list.insert(list.end(), path, path + strlen(path) + 1);
  list.push_back('\0');  // empty destination: delete
  list.push_back('\0');  // end of the list
  err = plat_reg_set_value(key, PLAT_PENDING_RENAME_VALUE, PLAT_REG_MULTI_SZ, list.data(),
                           (uint32_t)list.size());
  plat_reg_close_key(key);
  return err;
}

uint32_t plat_file_move(const char* from, const char* to, uint32_t flags) {
  if (!from || !*from) return PLAT_ERROR_INVALID_PARAMETER;
  uint32_t injected;
  // Checked before anything else, so an injected error comes back even for a source that does not
  // exist.
  if (take_injected_failure(&injected)) return injected;
  struct stat st;
  // lstat, so a symbolic link is moved as itself and a dangling link still counts as present.
  if (lstat(from, &st) != 0) return stat_error(from);
  if (flags & PLAT_MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (to) return PLAT_ERROR_INVALID_PARAMETER;  // only deferred deletion is kept
    return defer_delete(from);
  }
  if (!to || !*to) return PLAT_ERROR_INVALID_PARAMETER;
  struct stat dst;
  // On an existing destination, the move fails without REPLACE_EXISTING, and a directory or
  // running executable is never replaced; otherwise rename replaces the destination in one step.
  if (lstat(to, &dst) == 0) {
    if (!(flags & PLAT_MOVEFILE_REPLACE_EXISTING)) return PLAT_ERROR_ALREADY_EXISTS;
    if (S_ISDIR(dst.st_mode) || plat_file_in_use(to)) return PLAT_ERROR_ACCESS_DENIED;
  }
  if (rename(from, to) == 0) return 0;
  // The source was found above, so ENOENT here points at the destination's directory.
  if (errno == ENOENT) return missing_error(to);
  if (errno == EXDEV) return 17;  // ERROR_NOT_SAME_DEVICE
  // A directory in the way answers access denied.
  return errno == EISDIR || errno == ENOTEMPTY ? PLAT_ERROR_ACCESS_DENIED : plat_error_from_errno(errno);
  return 0;
}

uint32_t plat_file_delete(const char* path) {
  struct stat st;
  // lstat means a symbolic link is removed rather than its target; directories and running
  // executables are refused.
  if (!path || lstat(path, &st) != 0) return path ? stat_error(path) : PLAT_ERROR_INVALID_PARAMETER;
  if (S_ISDIR(st.st_mode) || plat_file_in_use(path)) return PLAT_ERROR_ACCESS_DENIED;
  return unlink(path) == 0 ? 0 : plat_error_from_errno(errno);
}

uint32_t plat_file_attributes(const char* path, uint32_t* attrs) {
  struct stat st;
  *attrs = PLAT_INVALID_FILE_ATTRIBUTES;
  // The output is set to the invalid value before any check, so every failure leaves it there.
  // stat follows links, so a link to a directory reports DIRECTORY.
  if (!path || stat(path, &st) != 0) return path ? stat_error(path) : PLAT_ERROR_INVALID_PARAMETER;
  *attrs = S_ISDIR(st.st_mode) ? PLAT_FILE_ATTRIBUTE_DIRECTORY : PLAT_FILE_ATTRIBUTE_NORMAL;
  return 0;
}

uint32_t plat_file_create_directory(const char* path) {
  if (mkdir(path, 0755) == 0) return 0;
  // ENOENT from mkdir means a parent directory is missing.
  return errno == ENOENT ? PLAT_ERROR_PATH_NOT_FOUND : plat_error_from_errno(errno);
}

uint32_t plat_file_mark_program(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return path ? stat_error(path) : PLAT_ERROR_INVALID_PARAMETER;
  if (!S_ISREG(st.st_mode)) return PLAT_ERROR_ACCESS_DENIED;
  mode_t mode = st.st_mode & 07777;
  // Each read bit shifted right by two lands on the execute bit of the same class: 0644 becomes
  // 0755, 0640 becomes 0750; a file already carrying those bits is left untouched.
  mode_t want = mode | ((mode & 0444) >> 2);
  if (want == mode) return 0;
  return chmod(path, want) == 0 ? 0 : plat_error_from_errno(errno);
}

uint32_t plat_file_set_dacl(const char* path, const plat_acl* acl) {
  if (!acl) return PLAT_ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(path, &st) != 0) return stat_error(path);
  // Only the mode changes: 0700 for a directory so the owner can still enter it, 0600 for a file.
  if (chmod(path, S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return plat_error_from_errno(errno);
  return 0;
}

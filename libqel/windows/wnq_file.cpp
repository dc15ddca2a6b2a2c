// Product versions, rename with a fallback for files in use, and access
// restriction of private files.
#include "libqel/windows/wnq_file.h"

#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_file.h"
#include "platform/plat_version.h"

bool wnq_system_get_prod_version(const char* path, char* out) {
  // Cleared first, so every failure leaves an empty text.
  out[0] = '\0';
  uint32_t err = 0;
  uint32_t size = plat_version_info_size(path, &err);
  if (size == 0) {
    // A missing file counts as success with an empty version.
    if (err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND) {
      qel_log_write(__func__, QEL_LOG_TRACE, "WNQ00241", 0, false, "File '%s' is not installed", path);
      return true;
    }
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00242", (int)err, true,
                  "Unable to determine version info size for '%s'", path);
    return false;
  }
  qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00243", 0, false, "Version info size = %u for '%s'",
                size, path);
  void* info = qel_xmalloc(size);
  const void* block = nullptr;
  uint32_t len = 0;
  // Both the read and the root query must succeed; the root block is still checked before use.
  bool ok = plat_version_info_get(path, size, info) && plat_version_query_root(info, size, &block, &len);
  if (!ok) {
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00244", 0, false, "Unable to get version info for '%s'", path);
  } else if (len < 24 || memcmp(block, "\xBD\x04\xEF\xFE", 4) != 0) {
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00245", 0, false,
                  "Unable to find ProductVersion properties for '%s'", path);
    ok = false;
  } else {
    plat_fixed_version fixed{};
    // Copies at most sizeof fixed bytes; a shorter block leaves the rest zero.
    memcpy(&fixed, block, len < sizeof fixed ? len : sizeof fixed);
    qel_snprintf(out, WNQ_VERSION_SIZE, "%hu.%hu.%hu.%hu", (unsigned short)(fixed.product_version_ms >> 16),
                 (unsigned short)(fixed.product_version_ms & 0xFFFF),
                 (unsigned short)(fixed.product_version_ls >> 16),
                 (unsigned short)(fixed.product_version_ls & 0xFFFF));
  }
  qel_xfree(info);
  return ok;
}

// Puts src in place of dst after dst was moved to tmp (moved tells); on
// failure the old file goes back, and a failed move back is reported.
static bool replace_moved(const char* src, const char* dst, const char* tmp, bool moved) {
  uint32_t err = plat_file_move(src, dst, PLAT_MOVEFILE_REPLACE_EXISTING);
  if (err) {
    qel_log_write("wnq_system_rename", QEL_LOG_ERROR, "WNQ00272", (int)err, true,
                  "Unable to rename '%s' to '%s'", src, dst);
    // The old file is moved back only when it really was moved aside.
    uint32_t back = moved ? plat_file_move(tmp, dst, PLAT_MOVEFILE_REPLACE_EXISTING) : 0;
    if (back)
      qel_log_write("wnq_system_rename", QEL_LOG_ERROR, "WNQ00274", (int)back, true,
                    "Unable to move '%s' back to '%s'; the previous file remains as '%s'", tmp,
                    dst, tmp);
    return false;
  }
  // After success the old copy is deleted. When that fails, it is queued for removal at reboot by
  // a move with no target, whose result is ignored.
  if (moved && (err = plat_file_delete(tmp)) != 0) {
    qel_log_write("wnq_system_rename", QEL_LOG_TRACE, "WNQ00273", (int)err, true,
                  "Failed to remove temporary file '%s', delaying until reboot", tmp);
    plat_file_move(tmp, nullptr, PLAT_MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return true;
}

bool wnq_system_rename(const char* src, const char* dst) {
  uint32_t err = plat_file_move(src, dst, PLAT_MOVEFILE_REPLACE_EXISTING);
  if (!err) return true;
  // Only access denied and sharing violation start the fallback; any other error fails at once.
  if (err != PLAT_ERROR_ACCESS_DENIED && err != PLAT_ERROR_SHARING_VIOLATION) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00210", (int)err, true, "Unable to rename '%s' to '%s'",
                  src, dst);
    return false;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "WNQ00269", (int)err, true,
                "Unable to rename '%s' to '%s', moving destination file", src, dst);
  char tmp[QEL_PATH_MAX];
  // Example: dst "a.exe" and rand() 41 give "a.exe.41". If the attributes can be read, the name
  // already exists and the rename stops rather than overwrite it.
  int n = qel_snprintf(tmp, sizeof tmp, "%s.%d", dst, rand());
  uint32_t attrs;
  if (n < 0 || n >= (int)sizeof tmp || plat_file_attributes(tmp, &attrs) == 0) {
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00270", 0, false, "Cannot move '%s' to temporary file '%s'",
                  dst, tmp);
    return false;
  }
  // When this move fails, the replace is still tried, with moved false so nothing is moved back.
  err = plat_file_move(dst, tmp, PLAT_MOVEFILE_REPLACE_EXISTING);
  if (err)
    qel_log_write(__func__, QEL_LOG_TRACE, "WNQ00271", (int)err, true,
                  "Cannot move '%s' to temporary file '%s'", dst, tmp);
  return replace_moved(src, dst, tmp, err == 0);
}

bool wnq_system_restrict_access(const char* path) {
  wnq_security_attrs sa{};
  uint32_t err = wnq_system_init_security_attrs(&sa, PLAT_GENERIC_ALL);
  // An empty descriptor or list is turned into an error before it is used.
  if (!err && (!sa.descriptor || !sa.descriptor->dacl)) err = PLAT_ERROR_INVALID_PARAMETER;
  if (!err) err = plat_file_set_dacl(path, sa.descriptor->dacl);
  // Also runs after a failed init, on zeroed attrs, which the free function skips.
  wnq_system_free_security_attrs(&sa);
  if (!err) return true;
  qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00211", (int)err, true, "Unable to restrict access to %s",
                path);
  return false;
}

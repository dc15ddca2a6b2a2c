// Thread attribute lists: one attribute kind, the handle list (4 bytes
// per handle), which creation reads to know what the child inherits.
#include <atomic>
#include <cstddef>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"

// The list keeps only a pointer into the caller's handle buffer and its byte size, not a copy, so
// that buffer must outlive the list until creation reads it through plat_proc_attr_handles.
struct plat_proc_attr_list {
  uint32_t magic;
  uint32_t capacity;
  bool has_handles;
  const uint32_t* handles;
  size_t handle_bytes;
};
static const uint32_t k_attr_magic = 0x41545452;

static bool fail(uint32_t err) {
  plat_set_last_error(err);
  return false;
}

bool plat_initialize_proc_thread_attribute_list(plat_proc_attr_list* list, uint32_t count,
                                                uint32_t flags, size_t* size) {
  // Only one attribute and no flags are accepted; a missing list or too small a size reports the
  // size needed and fails, so the caller can ask once, then allocate and ask again.
  if (!size || flags != 0 || count != 1) return fail(PLAT_ERROR_INVALID_PARAMETER);
  if (!list || *size < sizeof(plat_proc_attr_list)) {
    *size = sizeof(plat_proc_attr_list);
    return fail(PLAT_ERROR_INSUFFICIENT_BUFFER);
  }
  *list = plat_proc_attr_list{k_attr_magic, count, false, nullptr, 0};
  return true;
}

static std::atomic<uint32_t> g_attribute_error{0};

// While this holds a non-zero error, every update fails with it before any other check; storing
// zero lets updates succeed again.
void plat_proc_attribute_fail_with(uint32_t error) { g_attribute_error = error; }

bool plat_update_proc_thread_attribute(plat_proc_attr_list* list, uint32_t flags,
                                       uintptr_t attribute, void* value, size_t size,
                                       void* previous, size_t* return_size) {
  if (g_attribute_error) return fail(g_attribute_error);
  if (!list || list->magic != k_attr_magic || flags != 0 || previous || return_size)
    return fail(PLAT_ERROR_INVALID_PARAMETER);
  if (attribute != PLAT_PROC_THREAD_ATTRIBUTE_HANDLE_LIST) return fail(PLAT_ERROR_NOT_SUPPORTED_ATTR);
  // The size must be whole 4-byte handles: 12 bytes gives a count of 3 below.
  if (!value || size == 0 || size % 4 != 0) return fail(PLAT_ERROR_INVALID_PARAMETER);
  list->has_handles = true;
  list->handles = (const uint32_t*)value;
  list->handle_bytes = size;
  return true;
}

// Clearing the magic makes later updates and reads refuse the list; there is nothing to free,
// since the list owns no memory.
void plat_delete_proc_thread_attribute_list(plat_proc_attr_list* list) {
  if (list) list->magic = 0;
}

// False when no handle list was set; process creation then passes every inheritable descriptor
// instead.
bool plat_proc_attr_handles(const plat_proc_attr_list* list, const uint32_t** handles, size_t* count) {
  if (!list || list->magic != k_attr_magic || !list->has_handles) return false;
  *handles = list->handles;
  *count = list->handle_bytes / 4;
  return true;
}

// The machine-UUID part of WMI, fed by a fixture or the firmware's UUID.
#include "platform/plat_wmi.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/plat_root.h"
#include "platform/plat_service.h"

// One type serves all four roles, and each call checks kind and rejects the wrong role. rows and
// next belong to a result enumerator; row belongs to a result object.
struct plat_wmi_object {
  int kind;  // 0 locator, 1 services, 2 results, 3 object
  std::vector<std::string> rows;  // results: one line per object
  size_t next = 0;
  std::string row;  // object
};

// A NULL text yields a copy of the empty string.
char* plat_wmi_alloc_string(const char* text) { return strdup(text ? text : ""); }
void plat_wmi_free_string(char* s) { free(s); }

plat_hresult plat_wmi_create_locator(plat_wmi_object** out) {
  *out = new plat_wmi_object{0, {}, 0, ""};
  return PLAT_S_OK;
}

// Checks run in order: locator kind, then service state, then namespace. So a stopped winmgmt
// reports the RPC error even for a wrong namespace. If plat_service_state fails, the service
// counts as running. flags is not used.
plat_hresult plat_wmi_connect(plat_wmi_object* locator, const char* ns, uint32_t flags,
                              plat_wmi_object** out) {
  *out = nullptr;
  if (!locator || locator->kind != 0) return PLAT_WBEM_E_NOT_FOUND;
  uint32_t state;
  if (plat_service_state("winmgmt", &state) && state != PLAT_SERVICE_RUNNING)
    return PLAT_RPC_E_SERVER_UNAVAILABLE;
  if (!ns || strcasecmp(ns, "ROOT\\CIMV2") != 0) return PLAT_WBEM_E_INVALID_NAMESPACE;
  *out = new plat_wmi_object{1, {}, 0, ""};
  return PLAT_S_OK;
}

// Returns an empty text when the file cannot be read. Trailing whitespace, including a CR, is
// dropped.
static std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && isspace((unsigned char)line.back())) line.pop_back();
  return line;
}

static std::vector<std::string> product_rows() {
  std::vector<std::string> rows;
  char path[4096];
  // An existing fixture wins completely: its lines are taken as they are, and an empty fixture
  // means no results, with no fallback.
  if (plat_root_path(path, sizeof path, "wmi/Win32_ComputerSystemProduct") == 0) {
    std::ifstream in(path);
    if (in) {
      for (std::string line; std::getline(in, line);) rows.push_back(line);
      return rows;
    }
  }
  std::string uuid = first_line("/sys/class/dmi/id/product_uuid");
  if (uuid.empty()) {
    std::string id = first_line("/etc/machine-id");
    // A 32-character machine-id is split 8-4-4-4-12, so 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef. Any other length gives no result.
    if (id.size() == 32)
      uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
             id.substr(16, 4) + "-" + id.substr(20);
  }
  if (!uuid.empty()) rows.push_back("UUID=" + uuid);
  return rows;
}

plat_hresult plat_wmi_exec_query(plat_wmi_object* services, const char* language,
                                 const char* query, uint32_t flags, plat_wmi_object** out) {
  *out = nullptr;
  // Language and query are compared whole and case-insensitively. The rows are read once here, so
  // later file changes do not reach this enumerator.
  if (!services || services->kind != 1 || !language || strcasecmp(language, "WQL") != 0 ||
      !query || strcasecmp(query, "SELECT UUID FROM Win32_ComputerSystemProduct") != 0)
    return PLAT_WBEM_E_INVALID_QUERY;
  *out = new plat_wmi_object{2, product_rows(), 0, ""};
  return PLAT_S_OK;
}

plat_hresult plat_wmi_next(plat_wmi_object* results, uint32_t timeout_ms, plat_wmi_object** out,
                           uint32_t* returned) {
  *out = nullptr;
  *returned = 0;
  if (!results || results->kind != 2) return PLAT_WBEM_E_NOT_FOUND;
  // timeout_ms is not used. Each result is a separate object holding a copy of its row, and the
  // caller releases it.
  if (results->next >= results->rows.size()) return PLAT_WBEM_S_FALSE;
  *out = new plat_wmi_object{3, {}, 0, results->rows[results->next++]};
  *returned = 1;
  return PLAT_S_OK;
}

plat_hresult plat_wmi_get_text(plat_wmi_object* object, const char* name, char* out,
                               size_t size, bool* is_text) {
  *is_text = false;
  // out is emptied first, so a caller sees an empty text on every failure path.
  if (size) out[0] = '\0';
  if (!object || object->kind != 3 || !name) return PLAT_WBEM_E_NOT_FOUND;
  const std::string& row = object->row;
  size_t len = strlen(name);
  // The name must match the start of the row, case-insensitively. With name UUID, row "uuid=ab"
  // gives ab, row "UUID" gives a null value, and "UUIDX=ab" is not found.
  if (row.size() < len || strncasecmp(row.c_str(), name, len) != 0) return PLAT_WBEM_E_NOT_FOUND;
  if (row.size() == len) return PLAT_S_OK;  // null value
  if (row[len] != '=') return PLAT_WBEM_E_NOT_FOUND;
  *is_text = true;
  if (size) snprintf(out, size, "%s", row.c_str() + len + 1);
  return PLAT_S_OK;
}

// Releases an object of any kind. Releasing an enumerator does not release the objects already
// taken from it.
void plat_wmi_release(plat_wmi_object* object) { delete object; }

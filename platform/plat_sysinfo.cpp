// System version, architecture and computer name from uname, os-release and
// gethostname, each overridable by files under the system root.
#include "platform/plat_sysinfo.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/plat_registry.h"
#include "platform/plat_root.h"

// Reads KEY=VALUE from a file; false when the file or key is absent.
static bool conf_value(const char* rel, const char* key, std::string* value) {
  // Every line is read, so a repeated key takes its last value; the key must equal the whole text
  // before '=', so "version2=" does not match "version".
  char path[4096];
  if (plat_root_path(path, sizeof path, rel) != 0) return false;
  std::ifstream in(path);
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, eq, key) == 0) {
      *value = line.substr(eq + 1);
      found = true;
    }
  }
  return found;
}

static std::string machine_name() {
  std::string m;
  if (conf_value("sysinfo/system.conf", "machine", &m)) return m;
  utsname u;
  return uname(&u) == 0 ? u.machine : "";
}

bool plat_sysinfo_get_version(plat_os_version* out) {
  // Parts the text lacks, and csd when it has no line, stay zero or empty.
  memset(out, 0, sizeof *out);
  std::string v, csd;
  if (!conf_value("sysinfo/system.conf", "version", &v)) {
    utsname u;
    if (uname(&u) != 0) return false;
    v = u.release;
  }
  // Parsing stops at the first non-digit: "5.15.0-91-generic" gives 5, 15, 0 and "10" gives 10, 0,
  // 0; only a text not starting with a number fails.
  if (sscanf(v.c_str(), "%u.%u.%u", &out->major, &out->minor, &out->build) < 1) return false;
  if (conf_value("sysinfo/system.conf", "csd", &csd))
    snprintf(out->csd, sizeof out->csd, "%s", csd.c_str());
  return true;
}

// The machine's os-release: the system root's copy (tests), else
// /etc/os-release, else /usr/lib/os-release, which os-release(5) names as
// the fall-back where /etc has none.
static std::string os_release_file() {
  char path[4096];
  // The root copy counts only if it exists; the last fall-back is returned unchecked and, if
  // missing, yields no lines.
  if (plat_root_path(path, sizeof path, "etc/os-release") == 0 && access(path, F_OK) == 0) return path;
  if (access("/etc/os-release", F_OK) == 0) return "/etc/os-release";
  return "/usr/lib/os-release";
}

static bool os_release_value(const char* key, std::string* value) {
  std::string file = os_release_file();
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    // The first line with the key decides, even when its value is empty.
    if (eq == std::string::npos || line.compare(0, eq, key) != 0) continue;
    std::string v = line.substr(eq + 1);
    // One pair of matching quotes is stripped: NAME="Example" gives Example.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
      v = v.substr(1, v.size() - 2);
    *value = v;
    return !v.empty();
  }
  return false;
}

// Needs room for the NUL: with capacity 4, "host" fails and *size becomes 5; success also stores
// the length plus one.
static uint32_t copy_out(const std::string& v, char* out, uint32_t* size) {
  if (v.size() + 1 > *size) {
    *size = (uint32_t)v.size() + 1;
    return PLAT_ERROR_MORE_DATA;
  }
  memcpy(out, v.c_str(), v.size() + 1);
  *size = (uint32_t)v.size() + 1;
  return 0;
}

uint32_t plat_sysinfo_current_version_value(const char* name, char* out, uint32_t* size) {
  plat_hkey key;
  if (plat_reg_open_key(PLAT_HKLM, PLAT_CURRENT_VERSION_KEY,
                        PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &key) == 0) {
    uint32_t type = 0, cap = *size;
    uint32_t err = plat_reg_query_value(key, name, &type, out, &cap);
    plat_reg_close_key(key);
    // Any registry answer but not-found, PLAT_ERROR_MORE_DATA included, is final; a missing value
    // or a key that cannot be opened falls back to os-release.
    if (err != PLAT_ERROR_FILE_NOT_FOUND) {
      *size = cap;
      return err;
    }
  }
  std::string v;
  bool found = false;
  if (strcmp(name, "ProductName") == 0)
    found = os_release_value("PRETTY_NAME", &v) || os_release_value("NAME", &v);
  else if (strcmp(name, "DisplayVersion") == 0)
    found = os_release_value("VERSION_ID", &v);
  return found ? copy_out(v, out, size) : PLAT_ERROR_FILE_NOT_FOUND;
}

bool plat_sysinfo_native_machine(uint16_t* machine) {
  std::string w;
  if (conf_value("sysinfo/system.conf", "wow64", &w) && w == "0") return false;
  std::string m = machine_name();
  if (m == "x86_64" || m == "amd64") *machine = 0x8664;
  else if (m == "aarch64" || m == "arm64") *machine = 0xAA64;
  else if (m == "ia64") *machine = 0x200;
  else if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) *machine = 0x14C;
  else *machine = 0;
  return true;
}

uint16_t plat_sysinfo_processor_architecture() {
  std::string m = machine_name();
  if (m == "x86_64" || m == "amd64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m == "ia64") return 6;
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) return 0;
  return 0xFFFF;
}

uint32_t plat_sysinfo_computer_name(uint32_t format, char* out, uint32_t* size) {
  std::string fail;
  if (conf_value("sysinfo/system.conf", "name_fail", &fail)) {
    // Commas around both list and format make entries match exactly: name_fail=1,5 fails formats 1
    // and 5, while an entry 11 does not fail format 1.
    std::string list = "," + fail + ",";
    if (list.find("," + std::to_string(format) + ",") != std::string::npos)
      return PLAT_ERROR_INVALID_PARAMETER;
  }
  if (format != 0 && format != 1 && format != 4 && format != 5) return PLAT_ERROR_INVALID_PARAMETER;
  std::string name;
  if (!conf_value("sysinfo/system.conf", "hostname", &name)) {
    char host[256] = "";
    // One byte of the zeroed buffer is held back so a truncated name stays terminated.
    if (gethostname(host, sizeof host - 1) != 0) return plat_error_from_errno(errno);
    name = host;
  }
  // "build-01.example.test" becomes "build-01"; a name without a dot stays whole.
  name = name.substr(0, name.find('.'));
  // In the NetBIOS forms, "workstation-lab-07" becomes "WORKSTATION-LAB", its first 15 characters.
  if (format == 0 || format == 4) {
    name = name.substr(0, 15);
    for (char& c : name) c = (char)toupper((unsigned char)c);
  }
  uint32_t cap = *size;
  uint32_t err = copy_out(name, out, &cap);
  *size = err ? cap : (uint32_t)name.size();
  return err;
}

bool plat_sysinfo_total_memory(uint64_t* bytes) {
  std::string v;
  if (conf_value("sysinfo/system.conf", "mem_fail", &v) && v == "1") return false;
  if (conf_value("sysinfo/system.conf", "total_mem", &v)) {
    *bytes = strtoull(v.c_str(), nullptr, 10);
    return true;
  }
  // Pages times page size: 4,194,304 pages of 4096 bytes make 16 GiB.
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return false;
  *bytes = (uint64_t)pages * (uint64_t)page;
  return true;
}

uint32_t plat_sysinfo_processor_count() {
  std::string v;
  if (conf_value("sysinfo/system.conf", "processors", &v)) return (uint32_t)strtoul(v.c_str(), nullptr, 10);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // 1 when the system cannot tell the count.
  return n > 0 ? (uint32_t)n : 1;
}

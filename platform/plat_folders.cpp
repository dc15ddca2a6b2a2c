// Environment lookup with Windows rules (names ignore case) and the stand-in
// values of the well-known folders, all under the system root.
#include "platform/plat_folders.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <strings.h>

#include "platform/plat_root.h"

extern char** environ;

// 0: not mentioned; 1: defined with *value; -1: explicitly undefined.
static int lookup_root_file(const char* name, std::string* value) {
  char path[4096];
  if (plat_root_path(path, sizeof path, "environment") != 0) return 0;
  std::ifstream in(path);
  std::string line;
  int found = 0;
  // Every line is read, so the last line for a name wins; a missing file yields no lines and 0.
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Only the whole name matches: for the name TEMPDIR the line TEMP=x is skipped, because
    // name[4] is not the end.
    if (eq == std::string::npos || strncasecmp(line.c_str(), name, eq) != 0 || name[eq]) continue;
    *value = line.substr(eq + 1);
    found = value->empty() ? -1 : 1;
  }
  return found;
}

static bool lookup_process(const char* name, std::string* value) {
  size_t len = strlen(name);
  for (char** e = environ; e && *e; e++) {
    // Takes the first entry whose name matches ignoring case and whose value is not empty, so an
    // empty process value counts as undefined.
    if (strncasecmp(*e, name, len) == 0 && (*e)[len] == '=' && (*e)[len + 1]) {
      *value = *e + len + 1;
      return true;
    }
  }
  return false;
}

static bool lookup_folder(const char* name, std::string* value) {
  const char* rel = nullptr;
  if (strcasecmp(name, "CommonProgramFiles") == 0) rel = "CommonFiles";
  else if (strcasecmp(name, "TEMP") == 0 || strcasecmp(name, "TMP") == 0) rel = "Temp";
  else if (strcasecmp(name, "ProgramData") == 0) rel = "ProgramData";
  if (!rel) return false;
  char path[4096];
  if (plat_root_path(path, sizeof path, rel) != 0) return false;
  *value = path;
  return true;
}

static bool lookup(const char* name, std::string* value) {
  int r = lookup_root_file(name, value);
  // A mention in the root file decides alone, and an undefined one there hides both the process
  // value and the folder.
  if (r) return r > 0;
  return lookup_process(name, value) || lookup_folder(name, value);
}

uint32_t plat_env_get(const char* name, char* out, uint32_t size) {
  std::string value;
  if (size) out[0] = '\0';
  if (!name || !*name || !lookup(name, &value)) {
    plat_set_last_error(PLAT_ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A value abc with size 3 returns 4 and leaves out empty.
  if (value.size() + 1 > size) return (uint32_t)value.size() + 1;
  memcpy(out, value.c_str(), value.size() + 1);
  return (uint32_t)value.size();
}

uint32_t plat_env_expand(const char* text, char* out, uint32_t size) {
  std::string result;
  const char* p = text ? text : "";
  while (*p) {
    const char* end = *p == '%' ? strchr(p + 1, '%') : nullptr;
    std::string value;
    // A %...% pair with a nonempty, defined name is replaced, and scanning resumes after the
    // closing %.
    if (end && end > p + 1 && lookup(std::string(p + 1, end).c_str(), &value)) {
      result += value;
      p = end + 1;
    } else if (end) {
      result.append(p, end);  // undefined: keep "%NAME" and look again from the second %
      p = end;
    } else {
      result += p;
      break;
    }
  }
  if (size) out[0] = '\0';
  if (result.size() + 1 <= size) memcpy(out, result.c_str(), result.size() + 1);
  // Always returns the full size with its NUL, whether or not it fit.
  return (uint32_t)result.size() + 1;
}

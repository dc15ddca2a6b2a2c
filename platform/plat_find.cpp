// Directory search: the matching names are read and sorted when the search
// starts and handed out one by one.
#include "platform/plat_find.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// dir is the searched directory without a trailing slash, names holds the matches sorted once at
// the start, and next is the index of the one to hand out.
struct plat_find {
  std::string dir;
  std::vector<std::string> names;
  size_t next;
};

// Hands out names[next] and advances. stat follows links, so a link to a directory is reported as
// both directory and link.
static void fill(plat_find* f, plat_find_data* data) {
  const std::string& name = f->names[f->next++];
  snprintf(data->name, sizeof data->name, "%s", name.c_str());
  std::string full = f->dir + "/" + name;
  struct stat st;
  data->directory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  data->link = lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

uint32_t plat_find_first(const char* pattern, plat_find_handle* out, plat_find_data* data) {
  *out = nullptr;
  if (!pattern) return PLAT_ERROR_INVALID_PARAMETER;
  const char* slash = strrchr(pattern, '/');
  // "logs/qx-*" gives directory logs and mask qx-*. A pattern with no slash searches the current
  // directory, and "/qx-*" leaves an empty prefix that becomes the root below.
  std::string dir = slash ? std::string(pattern, (size_t) (slash - pattern)) : std::string(".");
  if (dir.empty()) dir = "/";
  const char* mask = slash ? slash + 1 : pattern;
  DIR* d = opendir(dir.c_str());
  // Any failure to open the directory is reported as path not found.
  if (!d) return PLAT_ERROR_PATH_NOT_FOUND;
  auto* f = new plat_find{dir, {}, 0};
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Names too long for the data buffer are skipped rather than truncated.
    if (strlen(e->d_name) < sizeof data->name && fnmatch(mask, e->d_name, FNM_CASEFOLD) == 0)
      f->names.push_back(e->d_name);
  }
  closedir(d);
  if (f->names.empty()) {
    delete f;
    return PLAT_ERROR_FILE_NOT_FOUND;
  }
  // Sorted as plain byte strings, so upper-case names come before lower-case ones.
  std::sort(f->names.begin(), f->names.end());
  fill(f, data);
  *out = f;
  return 0;
}

uint32_t plat_find_next(plat_find_handle h, plat_find_data* data) {
  if (!h) return PLAT_ERROR_INVALID_HANDLE;
  // Keeps returning NO_MORE_FILES once every name has been handed out.
  if (h->next >= h->names.size()) return PLAT_ERROR_NO_MORE_FILES;
  fill(h, data);
  return 0;
}

void plat_find_close(plat_find_handle h) { delete h; }

// The system root: where every piece of stand-in state lives. Read from the
// environment on each call, so that a test can give each case a root of its
// own; the directory is made the first time a path under it is asked for.
#include "platform/plat_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>

static const char k_default_root[] = "/var/lib/qx-system";

const char* plat_root() {
  const char* root = getenv("QX_SYSTEM_ROOT");
  return root && *root ? root : k_default_root;
}

// "<file>/" fails with ENOTDIR as a path below a file does: the root
// written with trailing separators is looked at without them.
static int root_stat(const char* root, struct stat* st) {
  if (stat(root, st) == 0) return 0;
  if (errno != ENOTDIR) return -1;
  std::string bare(root);
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.size() == strlen(root) || stat(bare.c_str(), st) != 0 || S_ISDIR(st->st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

plat_root_state plat_root_look() {
  const char* root = plat_root();
  struct stat st;
  if (root_stat(root, &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PLAT_ROOT_MISSING : PLAT_ROOT_MACHINE;
  if (S_ISREG(st.st_mode)) return PLAT_ROOT_FILE;
  if (!S_ISDIR(st.st_mode)) return PLAT_ROOT_NOT_FOLDER;
  // A link is followed: one to nothing is no registry, and none is ever
  // made through it.
  std::string db = std::string(root) + "/registry.db";
  if (stat(db.c_str(), &st) == 0 || errno != ENOENT) return PLAT_ROOT_MACHINE;
  bool link = lstat(db.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  return link ? PLAT_ROOT_DANGLING_REGISTRY : PLAT_ROOT_NO_REGISTRY;
}

bool plat_root_read_only() {
  struct statvfs fs;
  return statvfs(plat_root(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
}

int plat_make_dirs(const char* dir) {
  char path[4096];
  size_t len = strlen(dir);
  if (len == 0 || len >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(path, dir, len + 1);
  for (size_t i = 1; i <= len; i++) {
    if (path[i] != '/' && path[i] != '\0') continue;
    char saved = path[i];
    path[i] = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
    path[i] = saved;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// Makes the root once per root value; later calls only compare the text.
static int root_ensure(const char* root) {
  static std::mutex lock;
  static std::string made;
  std::lock_guard<std::mutex> guard(lock);
  if (made == root) return 0;
  if (plat_make_dirs(root) != 0) return -1;
  made = root;
  return 0;
}

int plat_root_path(char* out, size_t size, const char* rel) {
  const char* root = plat_root();
  int n = rel && *rel ? snprintf(out, size, "%s/%s", root, rel) : snprintf(out, size, "%s", root);
  if (n < 0 || (size_t)n >= size) {
    if (size) out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  return root_ensure(root);
}

int plat_root_make_dir(char* out, size_t size, const char* rel) {
  if (plat_root_path(out, size, rel) != 0) return -1;
  return plat_make_dirs(out);
}

int plat_root_machine_path(char* out, size_t size, const char* path) {
  const char* root = getenv("QX_SYSTEM_ROOT");
  bool rooted = root && *root;
  while (rooted && *path == '/') path++;
  const char* sep = rooted && root[strlen(root) - 1] != '/' ? "/" : "";
  int n = snprintf(out, size, "%s%s%s", rooted ? root : "", sep, path);
  if (n < 0 || (size_t)n >= size) {
    if (size) out[0] = '\0';
    return -1;
  }
  return 0;
}

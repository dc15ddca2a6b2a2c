// Files of named kernel objects. Each open handle maps the file's first
// page, where the object's fields and its wake word live, and holds a shared
// open-file-description lock on one byte far past the contents; a process
// that dies loses it with its descriptors. A creator that can take that byte
// exclusively knows that no handle exists, whatever file is lying there, and
// starts the object afresh. Creation, opening and the last close run under
// a lock on objects/.lock so that they never interleave. The folder and the
// files in it are checked, and a page's blocks reserved before it is mapped.
#include "platform/plat_named.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_checked.h"
#include "platform/plat_root.h"

static const off_t k_presence_byte = 1 << 20;

const char* plat_named_failure() { return plat_checked_failure(); }

uint32_t plat_named_path(const char* name, const char* suffix, char* out, size_t size) {
  plat_checked_clear();
  char enc[256];
  size_t n = 0;
  for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                 (*p >= '0' && *p <= '9') || *p == '_' || *p == '-' || (*p == '.' && n > 0);
    if (n + 4 > 200) return PLAT_ERROR_FILENAME_EXCED_RANGE;
    n += plain ? (size_t)snprintf(enc + n, 2, "%c", *p) : (size_t)snprintf(enc + n, 4, "%%%02X", *p);
  }
  enc[n] = '\0';
  char rel[300];
  snprintf(rel, sizeof rel, "objects/%s%s", enc, suffix);
  char dir[4096];
  if (plat_root_make_dir(dir, sizeof dir, "objects") != 0) {
    if (errno == ENAMETOOLONG) return PLAT_ERROR_FILENAME_EXCED_RANGE;
    plat_checked_note(dir, errno);
    return plat_error_from_errno(errno);
  }
  return plat_root_path(out, size, rel) == 0 ? 0u : (uint32_t)PLAT_ERROR_FILENAME_EXCED_RANGE;
}

// The folder of an object file and the lock over it. The folder must be
// ours (or the system's) and writable by no one else, and nothing in it is
// followed as a symbolic link: in a root that others can write, a planted
// link or lock would let them make us write any file or hang every start.
struct named_dir {
  int fd;
  int lock;
  const char* base;  // the object file's name inside the folder
};

static void named_dir_unlock(named_dir* d) {
  if (d->lock >= 0) close(d->lock);  // closing drops the flock
  if (d->fd >= 0) close(d->fd);
  d->lock = d->fd = -1;
}

// Opens the folder of path (checked) and takes its lock.
static bool named_dir_lock(const char* path, named_dir* d) {
  d->fd = d->lock = -1;
  const char* slash = strrchr(path, '/');
  char dir[4096], lock_path[4200];
  if (!slash || (size_t)(slash - path) >= sizeof dir) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(dir, path, (size_t)(slash - path));
  dir[slash - path] = '\0';
  d->base = slash + 1;
  snprintf(lock_path, sizeof lock_path, "%s/.lock", dir);
  if ((d->fd = plat_checked_dir_open(dir)) < 0) return false;
  if ((d->lock = plat_checked_open_at(d->fd, ".lock", lock_path, O_RDWR | O_CREAT)) < 0) {
    if (errno == ENOENT) plat_checked_note(lock_path, ENOENT);
    named_dir_unlock(d);
    return false;
  }
  while (flock(d->lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      plat_checked_note(lock_path, errno);
      named_dir_unlock(d);
      return false;
    }
  }
  return true;
}

// type F_RDLCK, F_WRLCK or F_UNLCK on the presence byte, without waiting.
static bool named_presence(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = k_presence_byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Maps the page of the object file, growing a short file (zeroes) first.
// The page's blocks are reserved before it is mapped: a store into a page
// that the file system cannot back would kill the process (SIGBUS).
static plat_named_page* named_map(int fd, bool fresh) {
  const off_t size = sizeof(plat_named_page);
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (fresh && ftruncate(fd, 0) != 0) return nullptr;
  if (fallocate(fd, 0, 0, size) != 0) {
    if (errno != EOPNOTSUPP) return nullptr;
    if ((fresh || st.st_size < size) && ftruncate(fd, size) != 0) return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : (plat_named_page*)p;
}

static int named_fail(int fd, named_dir* dir, uint32_t* err) {
  *err = plat_error_from_errno(errno);
  if (fd >= 0) close(fd);
  named_dir_unlock(dir);
  return -1;
}

int plat_named_open(const char* path, bool create, void (*init)(plat_named_page* page, void* arg),
                    void* arg, bool* existed, plat_named_page** page, uint32_t* err) {
  named_dir dir;
  if (!named_dir_lock(path, &dir)) return named_fail(-1, &dir, err);
  int fd = plat_checked_open_at(dir.fd, dir.base, path, O_RDWR | (create ? O_CREAT : 0));
  if (fd < 0) return named_fail(-1, &dir, err);
  // Exclusive works only when no handle exists; it is then turned into the
  // shared mark of this handle in place.
  bool alone = named_presence(fd, F_WRLCK);
  if (alone && !create) {
    unlinkat(dir.fd, dir.base, 0);
    close(fd);
    named_dir_unlock(&dir);
    *err = PLAT_ERROR_FILE_NOT_FOUND;
    return -1;
  }
  if (!(*page = named_map(fd, alone))) {
    plat_checked_note(path, errno);
    return named_fail(fd, &dir, err);
  }
  if (alone && init) init(*page, arg);
  if (!named_presence(fd, F_RDLCK)) {
    plat_checked_note(path, errno);
    munmap(*page, sizeof(plat_named_page));
    return named_fail(fd, &dir, err);
  }
  if (existed) *existed = !alone;
  named_dir_unlock(&dir);
  return fd;
}

void plat_named_close(int fd, plat_named_page* page, const char* path) {
  named_dir dir;
  bool locked = named_dir_lock(path, &dir);
  munmap(page, sizeof(plat_named_page));
  if (locked && named_presence(fd, F_WRLCK)) unlinkat(dir.fd, dir.base, 0);
  close(fd);
  named_dir_unlock(&dir);
}

// Files of named kernel objects. Each open handle maps the file's first
// page, where the object's fields and its wake word live, and holds a shared
// open-file-description lock on one byte far past the contents; a process
// that dies loses it with its descriptors. A creator that can take that byte
// exclusively knows that no handle exists, whatever file is lying there, and
// starts the object afresh. Creation, opening and the last close run under
// a lock on objects/.lock so that they never interleave.
#include "platform/plat_named.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_root.h"

static const off_t k_presence_byte = 1 << 20;

static thread_local char t_failure[4200];

const char* plat_named_failure() { return t_failure; }

static void note_failure(const char* file, int err) {
  snprintf(t_failure, sizeof t_failure, "%s: %s", file, strerror(err));
  errno = err;  // callers read it next
}

uint32_t plat_named_path(const char* name, const char* suffix, char* out, size_t size) {
  t_failure[0] = '\0';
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
    note_failure(dir, errno);
    return plat_error_from_errno(errno);
  }
  return plat_root_path(out, size, rel) == 0 ? 0u : (uint32_t)PLAT_ERROR_FILENAME_EXCED_RANGE;
}

static int named_dir_lock() {
  char path[4096];
  if (plat_root_path(path, sizeof path, "objects/.lock") != 0) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    note_failure(path, errno);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

static void named_dir_unlock(int fd) {
  if (fd >= 0) close(fd);  // closing drops the flock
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
static plat_named_page* named_map(int fd, bool fresh) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (fresh && ftruncate(fd, 0) != 0) return nullptr;
  if ((fresh || st.st_size < (off_t)sizeof(plat_named_page)) && ftruncate(fd, sizeof(plat_named_page)) != 0)
    return nullptr;
  void* p = mmap(nullptr, sizeof(plat_named_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : (plat_named_page*)p;
}

static int named_fail(int fd, int dir, uint32_t* err) {
  *err = plat_error_from_errno(errno);
  if (fd >= 0) close(fd);
  named_dir_unlock(dir);
  return -1;
}

int plat_named_open(const char* path, bool create, void (*init)(plat_named_page* page, void* arg),
                    void* arg, bool* existed, plat_named_page** page, uint32_t* err) {
  int dir = named_dir_lock();
  if (dir < 0) return named_fail(-1, dir, err);
  int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (errno != ENOENT) note_failure(path, errno);
    return named_fail(-1, dir, err);
  }
  // Exclusive works only when no handle exists; it is then turned into the
  // shared mark of this handle in place.
  bool alone = named_presence(fd, F_WRLCK);
  if (alone && !create) {
    unlink(path);
    close(fd);
    named_dir_unlock(dir);
    *err = PLAT_ERROR_FILE_NOT_FOUND;
    return -1;
  }
  if (!(*page = named_map(fd, alone))) {
    note_failure(path, errno);
    return named_fail(fd, dir, err);
  }
  if (alone && init) init(*page, arg);
  if (!named_presence(fd, F_RDLCK)) {
    munmap(*page, sizeof(plat_named_page));
    return named_fail(fd, dir, err);
  }
  if (existed) *existed = !alone;
  named_dir_unlock(dir);
  return fd;
}

void plat_named_close(int fd, plat_named_page* page, const char* path) {
  int dir = named_dir_lock();
  munmap(page, sizeof(plat_named_page));
  if (named_presence(fd, F_WRLCK)) unlink(path);
  close(fd);
  named_dir_unlock(dir);
}

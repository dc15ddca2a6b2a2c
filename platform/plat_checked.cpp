// Checks of folders and files that others could have planted: the named
// objects' folder and files, the keeper image file.
#include "platform/plat_checked.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static thread_local char t_failure[4200];

const char* plat_checked_failure() { return t_failure; }

void plat_checked_clear() { t_failure[0] = '\0'; }

void plat_checked_note(const char* path, int err) {
  snprintf(t_failure, sizeof t_failure, "%.4000s: %s", path, strerror(err));  // room left for the reason
  errno = err;  // callers read it next
}

// A file or folder that others could have planted: refused as access denied.
void plat_checked_refuse(const char* path, const char* why) {
  snprintf(t_failure, sizeof t_failure, "%.4000s: %s", path, why);
  errno = EACCES;
}

static const char* owner_refusal(const struct stat* st) {
  if (st->st_uid != geteuid() && st->st_uid != 0) return "owned by another user";
  if (st->st_mode & S_IWOTH) return "writable by others";
  if (st->st_mode & S_IWGRP) return "writable by its group";
  return nullptr;
}

// fd when what it opened is of the kind wanted (S_IFDIR, S_IFREG) and
// only ours or root's; else it is closed and refused for the reason.
static int kept_if_ours(int fd, const char* path, mode_t kind, const char* other_kind) {
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) why = strerror(errno);
  else if ((st.st_mode & S_IFMT) != kind) why = other_kind;
  else why = owner_refusal(&st);
  if (!why) return fd;
  plat_checked_refuse(path, why);
  close(fd);
  return -1;
}

int plat_checked_dir_open(const char* dir) {
  struct stat st;
  if (lstat(dir, &st) != 0) {
    plat_checked_note(dir, errno);
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    plat_checked_refuse(dir, "is a symbolic link");
    return -1;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    plat_checked_note(dir, errno);
    return -1;
  }
  return kept_if_ours(fd, dir, S_IFDIR, "is not a folder");
}

int plat_checked_open_at(int dir, const char* name, const char* path, int flags) {
  int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) plat_checked_refuse(path, "is a symbolic link");
    else if (errno != ENOENT) plat_checked_note(path, errno);
    return -1;
  }
  return kept_if_ours(fd, path, S_IFREG, "is not a plain file");
}

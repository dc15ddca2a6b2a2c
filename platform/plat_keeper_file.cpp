// The keeper image as a file: found beside the program where the install
// step laid it out, or written under the system root. A file is taken only
// through a descriptor opened after its checks and holding the same bytes
// as the image; the keeper runs from that descriptor, so what was compared
// is what runs, whatever is put at the path later.
#include "platform/plat_keeper_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_checked.h"
#include "platform/plat_root.h"

static const char k_name[] = "qx-keeper";

bool plat_keeper_image_write(int fd, const plat_keeper_image& image) {
  const unsigned char* p = image.data;
  for (size_t left = image.size; left > 0;) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    left -= (size_t)w;
  }
  return true;
}

// Whether fd holds exactly the image.
static bool same_image(int fd, const plat_keeper_image& image) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (size_t)st.st_size != image.size) return false;
  unsigned char buf[65536];
  for (size_t at = 0; at < image.size;) {
    ssize_t n = pread(fd, buf, sizeof buf, (off_t)at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || memcmp(buf, image.data + at, (size_t)n) != 0) return false;
    at += (size_t)n;
  }
  return true;
}

// The checked file name in the folder dir (a checked descriptor) when it
// holds the image: its descriptor, or -1 with errno (ESTALE for a file of
// another build, ENOENT when there is none) and the failure noted.
static int open_image_at(int dir, const char* name, const std::string& path, const plat_keeper_image& image) {
  int fd = plat_checked_open_at(dir, name, path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) plat_checked_note(path.c_str(), ENOENT);
    return -1;
  }
  if (same_image(fd, image)) return fd;
  close(fd);
  plat_checked_refuse(path.c_str(), "holds another build's keeper");
  errno = ESTALE;
  return -1;
}

static int close_keeping_errno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

int plat_keeper_file_installed(const plat_keeper_image& image, std::string* shown) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? (size_t)n : 0);
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    *shown = "qx-keeper beside this program";
    plat_checked_note(shown->c_str(), n < 0 ? errno : ENOENT);
    return -1;
  }
  std::string dir = slash ? exe.substr(0, slash) : "/";
  *shown = exe.substr(0, slash + 1) + k_name;
  int d = plat_checked_dir_open(dir.c_str());
  if (d < 0) return -1;
  int fd = open_image_at(d, k_name, *shown, image);
  return fd >= 0 ? (close(d), fd) : close_keeping_errno(d);
}

// Writes the image into a new file in the folder and puts it in place of
// the keeper file at path: the new file's read-only descriptor (opened
// after the write descriptor was closed, so that the file can run), or -1
// with errno and the failure noted.
static int write_image_at(int dir, const std::string& path, const plat_keeper_image& image) {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char temp[64];
  snprintf(temp, sizeof temp, ".%s.%d.%ld", k_name, (int)getpid(), (long)now.tv_nsec);
  std::string temp_path = path.substr(0, path.rfind('/') + 1) + temp;
  int w = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (w < 0) {
    plat_checked_note(path.c_str(), errno);  // the file an operator can look at
    return -1;
  }
  bool written = plat_keeper_image_write(w, image) && fchmod(w, 0500) == 0;
  int err = errno;
  if (close(w) != 0 && written) {
    written = false;
    err = errno;
  }
  int fd = written ? open_image_at(dir, temp, temp_path, image) : -1;
  if (fd >= 0 && renameat(dir, temp, dir, k_name) != 0) {
    err = errno;
    written = false;
    fd = close_keeping_errno(fd);
  }
  if (fd >= 0) return fd;
  if (!written) plat_checked_note(path.c_str(), err);
  err = errno;
  unlinkat(dir, temp, 0);
  errno = err;
  return -1;
}

int plat_keeper_file_written(const plat_keeper_image& image, std::string* shown) {
  char dir[4096];
  int made = plat_root_make_dir(dir, sizeof dir, "keeper");
  *shown = std::string(dir) + "/" + k_name;
  if (made != 0) {
    plat_checked_note(dir, errno);
    return -1;
  }
  int d = plat_checked_dir_open(dir);
  if (d < 0) return -1;
  plat_checked_clear();
  int fd = open_image_at(d, k_name, *shown, image);
  if (fd < 0 && (errno == ENOENT || errno == ESTALE)) fd = write_image_at(d, *shown, image);
  return fd >= 0 ? (close(d), fd) : close_keeping_errno(d);
}

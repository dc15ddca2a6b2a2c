// Which keeper program a creator runs, and its check at start-up.
//
// Every program that creates processes carries the keeper's image (the
// static qx-keeper, embedded at build time) and runs it from a sealed
// in-memory file. So the keeper is always the one of the program's own
// build, wherever the program was started from: the install folder, a
// base data directory of its own, or the ".current" copy a self-update
// left; no file beside the program has to match it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"

extern char** environ;

// The image, placed by the assembler from the keeper's build output.
__asm__(".section .rodata.qx_keeper_image,\"a\"\n"
        ".balign 16\n"
        "qx_keeper_image_start:\n"
        ".incbin \"" QX_KEEPER_IMAGE "\"\n"
        "qx_keeper_image_end:\n"
        ".previous\n");
extern "C" const unsigned char qx_keeper_image_start[] __asm__("qx_keeper_image_start");
extern "C" const unsigned char qx_keeper_image_end[] __asm__("qx_keeper_image_end");

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels since 6.3: an executable memfd, refused where policy forbids one
#endif

static std::mutex g_image_lock;
static int g_image_fd = -1;
static std::string g_image_path;

static bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// The sealed in-memory copy of the image; -errno when it cannot be made.
static int make_image_fd() {
  int fd = memfd_create("qx-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("qx-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  size_t size = (size_t)(qx_keeper_image_end - qx_keeper_image_start);
  int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (!write_all(fd, qx_keeper_image_start, size) || fchmod(fd, 0500) != 0 || fcntl(fd, F_ADD_SEALS, seals) != 0) {
    int err = errno ? errno : EIO;
    close(fd);
    return -err;
  }
  return fd;
}

uint32_t plat_keeper_path(std::string* path) {
  std::lock_guard<std::mutex> guard(g_image_lock);
  if (g_image_fd < 0) {
    int fd = make_image_fd();
    if (fd < 0) {
      *path = "memfd:qx-keeper";
      return plat_creation_error(-fd);
    }
    g_image_fd = fd;
    g_image_path = "/proc/self/fd/" + std::to_string(fd);
  }
  *path = g_image_path;
  return 0;
}

void plat_keeper_forget() {
  std::lock_guard<std::mutex> guard(g_image_lock);
  if (g_image_fd >= 0) close(g_image_fd);
  g_image_fd = -1;
  g_image_path.clear();
}

// Waits up to 10 s for the probe to end, on its pidfd or, where none can
// be had, looking again at growing steps; a probe that does not end
// (stopped, stuck) is killed.
static bool probe_ended_within(pid_t pid, int ms) {
  int fd = plat_pidfd_open(pid);
  bool ended = plat_child_ended_within(pid, fd, ms);
  if (fd >= 0) close(fd);
  return ended;
}

static int probe_status(pid_t pid) {
  bool ended = probe_ended_within(pid, 10000);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return ended && got == pid ? status : -1;
}

uint32_t plat_process_keeper_check(char* where, size_t size) {
  std::string path;
  uint32_t err = plat_keeper_path(&path);
  if (where && size) snprintf(where, size, "%s (qx-keeper, built into this program)", path.c_str());
  if (err) return err;
  char name[] = "qx-keeper", probe[] = "--probe";
  char* argv[] = {name, probe, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return plat_creation_error(rc);
  int status = probe_status(pid);
  if (status < 0) return PLAT_ERROR_TIMEOUT;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : plat_keeper_failure(status);
}

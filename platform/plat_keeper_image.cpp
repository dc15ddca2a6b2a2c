// Which keeper program a creator runs, and its check at start-up.
//
// Every program that creates processes carries the keeper's image (the
// static qx-keeper, embedded at build time) and runs it from a sealed
// in-memory file. So the keeper is always the one of the program's own
// build, wherever the program was started from: the install folder, a
// base data directory of its own, or the ".current" copy a self-update
// left; no file beside the program has to match it. Where the system
// forbids running an in-memory file, the same image runs from a file: the
// one the install step laid out beside the program, else one the program
// writes under the system root (plat_keeper_file.cpp). The first of these
// roads whose keeper runs once is kept for the life of the process.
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

#include "platform/plat_checked.h"
#include "platform/plat_keeper_file.h"
#include "platform/plat_orphans.h"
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
  plat_started_reaped(pid);
  return ended && got == pid ? status : -1;
}

// What running the keeper once from a road showed.
struct probe_outcome {
  int refused;     // errno when the system would not run the file: the road cannot be taken
  uint32_t error;  // else the Windows error of a run that failed (a process limit, a keeper
                   // that failed or did not end), which another road would not mend; 0: it ran
};

static probe_outcome probe(const std::string& path) {
  char name[] = "qx-keeper", flag[] = "--probe";
  char* argv[] = {name, flag, nullptr};
  pid_t pid = -1;
  int rc = plat_spawn_listed(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  // A file just written stays busy while a process forked meanwhile still
  // holds the descriptor it was written through.
  for (long ms = 1; rc == ETXTBSY && ms <= 128; ms *= 2) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
    rc = plat_spawn_listed(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  }
  if (rc == EAGAIN || rc == ENOMEM || rc == EMFILE || rc == ENFILE) return {0, plat_creation_error(rc)};
  if (rc != 0) return {rc, 0};
  int status = probe_status(pid);
  if (status < 0) return {0, PLAT_ERROR_TIMEOUT};
  return {0, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0u : plat_keeper_failure(status)};
}

static plat_keeper_image carried() {
  return {qx_keeper_image_start, (size_t)(qx_keeper_image_end - qx_keeper_image_start)};
}

// The sealed in-memory copy of the image; -1 with errno and the failure
// noted when it cannot be made.
static int image_memfd(std::string* shown) {
  *shown = "memfd:qx-keeper";
  int fd = memfd_create("qx-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("qx-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    plat_checked_note(shown->c_str(), errno);
    return -1;
  }
  int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (!plat_keeper_image_write(fd, carried()) || fchmod(fd, 0500) != 0 || fcntl(fd, F_ADD_SEALS, seals) != 0) {
    int err = errno;
    close(fd);
    plat_checked_note(shown->c_str(), err);
    return -1;
  }
  return fd;
}

static int image_installed(std::string* shown) { return plat_keeper_file_installed(carried(), shown); }

static int image_written(std::string* shown) { return plat_keeper_file_written(carried(), shown); }

// The roads to a runnable keeper, in the order they are tried.
static int (*const k_roads[])(std::string* shown) = {image_memfd, image_installed, image_written};

static std::mutex g_image_lock;
static int g_image_fd = -1;        // the image the keeper runs from
static std::string g_image_path;   // /proc/self/fd/<g_image_fd>
static std::string g_image_shown;  // the road taken, as reports name it

static void add_tried(std::string* tried, const std::string& why) {
  if (!tried->empty()) *tried += "; ";
  *tried += why;
}

// Takes the first road whose keeper runs: 0, or the Windows error, with
// each road tried and why it failed in *tried.
static uint32_t ready_locked(std::string* tried) {
  uint32_t err = PLAT_ERROR_MOD_NOT_LOADED;
  for (auto open_road : k_roads) {
    std::string shown;
    plat_checked_clear();
    int fd = open_road(&shown);
    if (fd < 0) {
      err = plat_creation_error(errno);
      add_tried(tried, plat_checked_failure());
      continue;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    probe_outcome ran = probe(path);
    if (!ran.refused && !ran.error) {
      g_image_fd = fd;
      g_image_path = path;
      g_image_shown = shown;
      return 0;
    }
    close(fd);
    if (ran.error) {
      add_tried(tried, shown + ": its trial run failed");
      return ran.error;  // readied again at the next creation
    }
    err = plat_creation_error(ran.refused);
    add_tried(tried, shown + ": " + strerror(ran.refused));
  }
  return err;
}

uint32_t plat_keeper_path(std::string* path) {
  std::lock_guard<std::mutex> guard(g_image_lock);
  std::string tried;
  if (g_image_fd < 0) {
    if (uint32_t err = ready_locked(&tried)) return err;
  }
  *path = g_image_path;
  return 0;
}

void plat_keeper_forget() {
  std::lock_guard<std::mutex> guard(g_image_lock);
  if (g_image_fd >= 0) close(g_image_fd);
  g_image_fd = -1;
  g_image_path.clear();
  g_image_shown.clear();
}

uint32_t plat_process_keeper_check(char* where, size_t size) {
  std::lock_guard<std::mutex> guard(g_image_lock);
  std::string tried;
  uint32_t err = g_image_fd >= 0 ? 0 : ready_locked(&tried);
  if (where && size) snprintf(where, size, "%s", err ? tried.c_str() : g_image_shown.c_str());
  return err;
}

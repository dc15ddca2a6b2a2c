// System calls held for a handler (seccomp user notification).
#include "tests/unit/support/syscall_trap.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/unit/support/syscall_guard.h"

namespace qx_test {

namespace {

struct trap {
  trap_handler handler;
  int ready[2];  // the listener's number, from the installing thread
};

// Serves the trapped calls until the process ends. Started before the
// filter exists, so its own calls are never trapped.
void* serve(void* arg) {
  trap* t = (trap*)arg;
  int listener = -1;
  if (read(t->ready[0], &listener, sizeof listener) != (ssize_t)sizeof listener || listener < 0) return nullptr;
  for (;;) {
    seccomp_notif req;
    memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return nullptr;
    }
    trapped_call c{(pid_t)req.pid, (long)req.data.nr, {}};
    for (int i = 0; i < 6; i++) c.args[i] = req.data.args[i];
    int err = t->handler(c);
    seccomp_notif_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    resp.error = err ? -err : 0;
    resp.flags = err ? 0 : SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);  // a caller that died meanwhile: ENOENT
  }
}

}  // namespace

bool trap_calls(const std::vector<long>& nrs, trap_handler handler) {
  trap* t = new trap{std::move(handler), {-1, -1}};  // lives as long as the process
  if (pipe2(t->ready, O_CLOEXEC) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, serve, t) != 0) return false;
  pthread_detach(thread);
  int listener = filter_calls(nrs, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  int err = errno;
  ssize_t w = write(t->ready[1], &listener, sizeof listener);
  (void)w;
  errno = err;
  return listener >= 0;
}

std::string text_of(pid_t pid, uint64_t addr) {
  // Page by page: a read that runs into an unmapped page fails whole.
  std::string text;
  while (text.size() < 4096) {
    char buf[4096];
    size_t n = 4096 - (size_t)(addr % 4096);
    iovec local = {buf, n};
    iovec remote = {(void*)(uintptr_t)addr, n};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != (ssize_t)n) return "";
    size_t len = strnlen(buf, n);
    text.append(buf, len);
    if (len < n) return text;
    addr += n;
  }
  return text;
}

}  // namespace qx_test

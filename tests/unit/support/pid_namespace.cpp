#include "tests/unit/support/pid_namespace.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace qx_test {

static bool forbid_executable_memfds() {
  int fd = open("/proc/sys/vm/memfd_noexec", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool set = write(fd, "2", 1) == 1;
  close(fd);
  return set;
}

int run_with_memfd_noexec(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused) {
  return run_in_subreaper(
      refused,
      [&] {
        if (unshare(CLONE_NEWPID) != 0) return (int)k_no_memfd_noexec;
        pid_t pid = fork();  // the namespace's first process
        if (pid < 0) return 62;
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with its parent, which the caller bounds
          _exit(forbid_executable_memfds() ? fn() & 0x3f : k_no_memfd_noexec);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 60;
      },
      timeout_ms);
}

}  // namespace qx_test

#include "tests/unit/support/pid_namespace.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace qx_test {

static bool write_setting(const char* path, const std::string& value) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool set = write(fd, value.data(), value.size()) == (ssize_t)value.size();
  close(fd);
  return set;
}

static bool forbid_executable_memfds() { return write_setting("/proc/sys/vm/memfd_noexec", "2"); }

// A /proc that shows the new namespace, seen by this process alone.
static bool own_proc() {
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// fn as the first process of a new pid namespace (and a mount namespace
// when flags say so), after setup; fail is the result when either fails.
static int run_as_first(int flags, bool (*setup)(), int fail, const std::function<int()>& fn, int timeout_ms,
                        const std::vector<refusal>& refused) {
  return run_in_subreaper(
      refused,
      [&] {
        if (unshare(CLONE_NEWPID | flags) != 0) return fail;
        pid_t pid = fork();  // the namespace's first process
        if (pid < 0) return 62;
        if (pid == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with its parent, which the caller bounds
          _exit(setup() ? fn() & 0x3f : fail);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 60;
      },
      timeout_ms);
}

int run_with_memfd_noexec(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused) {
  return run_as_first(0, forbid_executable_memfds, k_no_memfd_noexec, fn, timeout_ms, refused);
}

int run_in_pid_namespace(const std::function<int()>& fn, int timeout_ms, const std::vector<refusal>& refused) {
  return run_as_first(CLONE_NEWNS, own_proc, k_no_pid_namespace, fn, timeout_ms, refused);
}

pid_t fork_at(pid_t pid) {
  if (!write_setting("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1))) return -1;
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  if (child == pid || child < 0) return child < 0 ? -1 : child;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

}  // namespace qx_test

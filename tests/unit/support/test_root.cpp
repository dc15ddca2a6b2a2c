/*
 * Implements the helpers declared in test_root.h: a private system root per test in a fresh
 * temporary directory named through QX_SYSTEM_ROOT, whole-file reading and writing, debug logging
 * to standard error, leak-check hooks that turn into no-ops without the address sanitizer, a
 * fork-and-pipe runner and the network-namespace guard. The variable is set when the root is made,
 * so code that reads it afterwards sees this test's directory; the destructor resets the system
 * layer before it deletes that directory.
 */
#include "tests/unit/support/test_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"

namespace qx_test {

TempRoot::TempRoot() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable array rather
  // than a string literal.
  char tmpl[] = "/tmp/qx-root-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  // On failure path_ stays empty and QX_SYSTEM_ROOT keeps its old value; the destructor's empty
  // check then skips the removal.
  if (!dir) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = dir;
  // The overwrite flag 1 replaces a root that an earlier test set.
  setenv("QX_SYSTEM_ROOT", path_.c_str(), 1);
}

// The locks and named objects of the system layer live in this root: they
// go with it, so that the next test's set-up makes its own.
TempRoot::~TempRoot() {
  // The state is reset first and the directory removed second, which is the order the comment
  // above asks for.
  wnq_system_reset_state();
  // The error_code overload keeps remove_all from throwing inside a destructor; a removal that
  // fails is ignored.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string helper_path(const char* name) { return std::string(QX_HELPER_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
  // A file that is missing or empty gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

void log_debug_to_stderr() {
  qel_log_config cfg = {};
  cfg.level = QEL_LOG_DEBUG;
  cfg.use_stderr = 1;
  cfg.mode = QEL_LOG_MODE_STDERR;
  cfg.max_buffer_size = 65536;
  qel_log_configure(&cfg);
}

#if defined(__SANITIZE_ADDRESS__)
int unreachable_allocations() { return __lsan_do_recoverable_leak_check(); }
LeakCheckPause::LeakCheckPause() { __lsan_disable(); }
LeakCheckPause::~LeakCheckPause() { __lsan_enable(); }
#else
int unreachable_allocations() { return 0; }
LeakCheckPause::LeakCheckPause() {}
LeakCheckPause::~LeakCheckPause() {}
#endif

std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    // The write's result is ignored because the child exits right after it.
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // _exit skips atexit handlers, static destructors and stdio flushing, so the child runs none
    // of the parent's cleanup.
    _exit(0);
  }
  // The parent closes its write end so that read sees end of file once the child has exited.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The loop stops at end of file or at any error other than EINTR; EINTR is retried.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  // Reaps the child so that no zombie is left behind; its exit status is not used.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

void require_test_netns() {
  const char* ns = getenv("QX_TEST_NETNS");
  // ASSERT_TRUE only returns from this void function, so the caller has to check HasFatalFailure
  // to stop the test.
  ASSERT_TRUE(ns && *ns) << "network tests run only inside the namespace of scripts/test";
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    ASSERT_EQ(entry.path().filename().string(), "lo")
        << "a network device other than loopback is present; refusing to run";
  }
}

}  // namespace qx_test


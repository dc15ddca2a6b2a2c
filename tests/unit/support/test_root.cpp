#include "tests/unit/support/test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"

namespace qx_test {

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/qx-root-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = dir;
  setenv("QX_SYSTEM_ROOT", path_.c_str(), 1);
}

// The locks and named objects of the system layer live in this root: they
// go with it, so that the next test's set-up makes its own.
TempRoot::~TempRoot() {
  wnq_system_reset_state();
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string helper_path(const char* name) { return std::string(QX_HELPER_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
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

void require_test_netns() {
  const char* ns = getenv("QX_TEST_NETNS");
  ASSERT_TRUE(ns && *ns) << "network tests run only inside the namespace of scripts/test";
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    ASSERT_EQ(entry.path().filename().string(), "lo")
        << "a network device other than loopback is present; refusing to run";
  }
}

}  // namespace qx_test


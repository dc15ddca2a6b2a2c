// A settings record on a machine of its own (TempRoot): agent mode, HTTPS,
// one base registry key, a base and a shared directory, and the logger
// writing every level to a file the test can read.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/identity.h"
#include "libqel/log.h"
#include "tests/unit/support/test_root.h"

// SetUp may be called again inside a test for a fresh machine per case.
class SettingsTest : public ::testing::Test {
 public:
  std::unique_ptr<qx_test::TempRoot> root_holder;
  qx_test::TempRoot* root = nullptr;
  qel_settings s{};
  std::string log_path;

  void SetUp() override {
    root_holder.reset();
    root_holder = std::make_unique<qx_test::TempRoot>();
    root = root_holder.get();
    s = qel_settings{};
    log_path = root->file("test.log");
    std::filesystem::create_directories(root->file("base"));
    std::filesystem::create_directories(root->file("shared"));
    // The record's texts are dropped, not freed, when the next SetUp starts
    // a fresh record; they are not the library's leaks.
    qx_test::LeakCheckPause pause;
    s.product = qel_xstrdup("unified");
    s.mode = QEL_MODE_AGENT;
    s.service = qel_xstrdup("qxharvest");
    s.instance_id = qel_xstrdup("master");
    s.base_dirs[0] = qel_xstrdup(root->file("base").c_str());
    s.shared_dir = qel_xstrdup(root->file("shared").c_str());
    s.base_reg_paths[0] = qel_xstrdup("SOFTWARE\\Vantrel\\agent");
    s.shared_reg_path = qel_xstrdup("SOFTWARE\\Vantrel");
    s.use_https = 1;
    s.https_verify_server = 1;
    s.use_direct_transport = 1;
    s.proxy = qel_xstrdup("");
    s.cust_uuid = qel_xstrdup("00000000-0000-0000-0000-000000000000");
    s.controller_host = qel_xstrdup("127.0.0.1");
    s.host_cert_path = qel_xstrdup(root->file("shared/host_crt.pem").c_str());
    s.host_key_path = qel_xstrdup(root->file("shared/host_key.pem").c_str());
    qel_config_empty_id_hash(s.reg_id_hash);
    s.log_config.level = QEL_LOG_DEBUG;
    s.log_config.mode = QEL_LOG_MODE_EMBED;
    s.log_config.max_buffer_size = 65536;
    s.log_config.log_file_path = qel_xstrdup(log_path.c_str());
    s.log_config.log_file_mbytes = 100;
    qel_log_configure(&s.log_config);
    qel_cfg = &s;
    qel_config_reset_state();
    qel_config_hooks none{};
    qel_config_set_hooks(&none);
  }

  void TearDown() override {
    qel_config_reset_state();
    qel_cfg = nullptr;
  }

  std::string log() const { return qx_test::read_file(log_path); }
  size_t log_count(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  void store(const char* name, const char* value) {
    ASSERT_TRUE(qel_config_store_string_entry(value, name));
  }
  // The stored string, or "<none>".
  std::string stored(const char* name) const {
    const char* v = qel_config_load_string_entry(name);
    return v ? v : "<none>";
  }
};

// Local crash-dump settings: the LocalDumps keys created and removed for the
// "qx-" files of the install folder, with and without a key at start-up and
// on systems before 6.0; the dump file search; the settings' switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libqel/windows/wnq_crashdump.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_process.h"
#include "platform/plat_registry.h"
#include "tests/unit/test_config_fixture.h"

namespace {

const std::string KEY = WNQ_LOCAL_DUMPS_KEY;

bool key_exists(const std::string& path) {
  plat_hkey k;
  if (plat_reg_open_key(PLAT_HKLM, path.c_str(), PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &k) != 0) return false;
  plat_reg_close_key(k);
  return true;
}

// The value's bytes with its type, or "<none>".
std::string value(const std::string& path, const char* name, uint32_t* type = nullptr) {
  plat_hkey k;
  if (plat_reg_open_key(PLAT_HKLM, path.c_str(), PLAT_KEY_READ, &k) != 0) return "<none>";
  char data[512];
  uint32_t size = sizeof data, t = 0;
  uint32_t err = plat_reg_query_value(k, name, &t, data, &size);
  plat_reg_close_key(k);
  if (type) *type = t;
  return err ? "<none>" : std::string(data, size);
}

std::string dword(uint32_t v) { return std::string((const char*) &v, 4); }

void put_dword(const std::string& path, const char* name, uint32_t v) {
  plat_hkey k;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, path.c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat_reg_set_value(k, name, PLAT_REG_DWORD, &v, 4), 0u);
  plat_reg_close_key(k);
}

class CrashDump : public SettingsTest {
 protected:
  void TearDown() override {
    wnq_crash_dump_settings_available = 0;
    SettingsTest::TearDown();
  }
  void touch(const std::string& rel) { qx_test::write_file(root->file(rel), "x"); }
  void install_files() {
    touch("base/qx-master.exe");
    touch("base/qx-master.exe.updated");
    touch("base/other.exe");
  }
  void old_windows() {
    std::filesystem::create_directories(root->file("sysinfo"));
    qx_test::write_file(root->file("sysinfo/system.conf"), "version=5.1.2600\n");
  }
  // A LocalDumps key that another program made, with entries of its own.
  void foreign_key() { put_dword(KEY + "\\Vendor.exe", "DumpType", 2); }
  void expect_dump_values(const std::string& name) {
    std::string sub = KEY + "\\" + name;
    uint32_t type = 0;
    EXPECT_EQ(value(sub, "DumpType", &type), dword(1)) << name;
    EXPECT_EQ(type, PLAT_REG_DWORD);
    EXPECT_EQ(value(sub, "DumpCount"), dword(1)) << name;
    EXPECT_EQ(value(sub, "DumpFolder", &type), std::string("%TEMP%\\qx-dumps\0", 16)) << name;
    EXPECT_EQ(type, PLAT_REG_EXPAND_SZ);
  }
};

}  // namespace

TEST_F(CrashDump, KeysCreatedAndRemovedPerStartUpStateFilesAndSystemVersion) {
  for (bool existed : {false, true})
    for (bool files : {true, false})
      for (bool old : {false, true}) {
        SCOPED_TRACE(std::string("existed=") + (existed ? "1" : "0") + " files=" + (files ? "1" : "0") +
                     " old=" + (old ? "1" : "0"));
        SetUp();
        if (files) install_files();
        if (old) old_windows();
        if (existed) foreign_key();
        wnq_crash_dump_settings_available = existed;

        wnq_system_enable_qx_coredump();
        bool written = !old;
        EXPECT_EQ(key_exists(KEY), existed || written);
        EXPECT_EQ(value(KEY, "DumpCount"), written && !existed ? dword(0) : "<none>");
        EXPECT_EQ(key_exists(KEY + "\\qx-master.exe"), written && files);
        EXPECT_EQ(key_exists(KEY + "\\qx-master.exe.updated"), written && files);
        EXPECT_FALSE(key_exists(KEY + "\\other.exe"));
        if (written && files) {
          expect_dump_values("qx-master.exe");
          expect_dump_values("QX-MASTER.EXE.UPDATED");
        }
        EXPECT_EQ(log_count("WNQ00233D [wnq_system_enable_qx_coredump] Failed to find qx-* files in the "
                            "installation folder"),
                  written && !files ? 1u : 0u);

        wnq_system_disable_qx_coredump();
        EXPECT_EQ(key_exists(KEY), existed) << "a key we made goes, one we found stays";
        EXPECT_FALSE(key_exists(KEY + "\\qx-master.exe"));
        EXPECT_FALSE(key_exists(KEY + "\\qx-master.exe.updated"));
        if (existed) {
          EXPECT_EQ(value(KEY + "\\Vendor.exe", "DumpType"), dword(2));
        }
        EXPECT_EQ(log_count("WNQ00237D"), written && existed && !files ? 1u : 0u);
      }
}

// The key was absent at start-up and then others wrote to it: their
// entries stay, and so does the key; ours go, also those of files that
// have gone since.
TEST_F(CrashDump, CreatedKeyKeepsWhatOthersAddedMeanwhile) {
  install_files();
  wnq_crash_dump_settings_available = 0;
  wnq_system_enable_qx_coredump();
  put_dword(KEY + "\\qx-master.exe.previous", "DumpType", 1);
  foreign_key();
  wnq_system_disable_qx_coredump();
  EXPECT_TRUE(key_exists(KEY));
  EXPECT_EQ(value(KEY + "\\Vendor.exe", "DumpType"), dword(2));
  EXPECT_FALSE(key_exists(KEY + "\\qx-master.exe"));
  EXPECT_FALSE(key_exists(KEY + "\\qx-master.exe.previous"));
  EXPECT_EQ(value(KEY, "DumpCount"), "<none>");

  // Disabling with no key at all only logs.
  wnq_crash_dump_settings_available = 1;
  ASSERT_EQ(plat_reg_delete_tree(PLAT_HKLM, KEY.c_str()), 0u);
  wnq_system_disable_qx_coredump();
  EXPECT_EQ(log_count("WNQ00238D [wnq_system_disable_qx_coredump] Error openning \"Windows Error Reporting\\"
                      "LocalDumps\" key"),
            1u);
}

// Without either registry deletion of the system nothing is removed; the
// lookup is logged and tried again next time.
TEST_F(CrashDump, DisablingNeedsBothRegistryDeletions) {
  install_files();
  wnq_crash_dump_settings_available = 0;
  wnq_system_enable_qx_coredump();
  for (const char* name : {"RegDeleteTreeA", "RegDeleteKeyExA"}) {
    SCOPED_TRACE(name);
    wnq_crashdump_forget_functions();
    plat_hide_proc(name, true);
    wnq_system_disable_qx_coredump();
    plat_hide_proc(name, false);
    EXPECT_TRUE(key_exists(KEY + "\\qx-master.exe"));
    EXPECT_EQ(value(KEY, "DumpCount"), dword(0));
    EXPECT_EQ(log_count(std::string("WNQ00228W [get_proc_addr] Unable to find procedure ") + name +
                        " in module ADVAPI32.DLL"),
              1u);
  }
  wnq_system_disable_qx_coredump();
  EXPECT_FALSE(key_exists(KEY));
}

// An install folder that does not exist: the search's own error is shown.
TEST_F(CrashDump, MissingInstallFolderLogsThePathError) {
  s.base_dirs[0] = qel_xstrdup(root->file("gone/base").c_str());
  wnq_system_enable_qx_coredump();
  EXPECT_EQ(log_count("WNQ00233D [wnq_system_enable_qx_coredump] Failed to find qx-* files in the "
                      "installation folder: (3)"),
            1u);
}

TEST_F(CrashDump, DumpSearchFindsTheFirstFileAndNothingElse) {
  char path[260] = "unchanged";
  EXPECT_FALSE(wnq_system_coredump_file_exists(path));
  EXPECT_EQ(log_count("WNQ00239D [wnq_system_coredump_file_exists] Coredump FindFirstFile failed for " +
                      root->file("Temp/qx-dumps/qx-*")),
            1u);
  std::filesystem::create_directories(root->file("Temp/qx-dumps/qx-a-directory"));
  touch("Temp/qx-dumps/other.dmp");
  EXPECT_FALSE(wnq_system_coredump_file_exists(path)) << "directories and other names are no dumps";
  // A link in the dump folder would make the upload read (and the loop
  // delete) a file elsewhere.
  touch("secret");
  std::filesystem::create_symlink(root->file("secret"), root->file("Temp/qx-dumps/qx-a-link.dmp"));
  EXPECT_FALSE(wnq_system_coredump_file_exists(path)) << "links are no dumps";
  touch("Temp/qx-dumps/qx-master.exe.4242.dmp");
  touch("Temp/qx-dumps/qx-updater.exe.7.dmp");
  ASSERT_TRUE(wnq_system_coredump_file_exists(path));
  EXPECT_EQ(std::string(path), root->file("Temp/qx-dumps/qx-master.exe.4242.dmp"));

  // "Temp" undefined: no guessed path.
  qx_test::write_file(root->file("environment"), "Temp=\n");
  EXPECT_FALSE(wnq_system_coredump_file_exists(path));
}

TEST_F(CrashDump, SettingsSwitchDumpsWithTheDebugLevel) {
  install_files();
  wnq_crashdump_install_hooks();
  s.is_master = 1;
  s.level_local = 1;
  s.log_config.level = QEL_LOG_DEBUG;
  update_crash_dump_mode();
  EXPECT_TRUE(key_exists(KEY + "\\qx-master.exe"));
  s.log_config.level = QEL_LOG_INFO;
  update_crash_dump_mode();
  EXPECT_FALSE(key_exists(KEY));
}

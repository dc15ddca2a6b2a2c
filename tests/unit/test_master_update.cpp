// Executable rotation and rollback of client programs, the supervisor's own
// self-update rotation and rollback, its kept arguments, and the
// certificate-authority bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libqel/config_store.h"
#include "master/ca_bundle.h"
#include "master/child.h"
#include "master/update.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/test_master_fixture.h"

namespace {

class MasterUpdate : public MasterTest {
 public:
  void keep_args(std::vector<const char*> args) {
    static std::vector<std::vector<char*>> keep;  // the kept list points into these
    std::vector<char*> v;
    for (const char* a : args) v.push_back(strdup(a));
    v.push_back(nullptr);
    keep.push_back(v);
    master_commands_store_params((int)args.size(), keep.back().data());
  }
  // The file chosen for path is path + runs, or none (runs NULL).
  static void expect_runs(const char* file, const std::string& path, const char* runs, const char* what) {
    if (runs) {
      ASSERT_NE(file, nullptr) << what;
      EXPECT_EQ(std::string(file), path + runs) << what;
    } else {
      EXPECT_EQ(file, nullptr) << what;
    }
  }
  // "name=content" of every named file present.
  std::string files(std::vector<std::string> names) {
    std::string out;
    for (const std::string& n : names)
      if (exists(n)) out += n + "=" + got(n) + " ";
    return out;
  }
};

TEST_F(MasterUpdate, AgentPathRotatesRollsBackOrKeeps) {
  struct Case {
    const char* what;
    int mode;
    std::vector<std::pair<const char*, const char*>> present;
    const char* runs;   // suffix of the chosen file, or NULL
    const char* after;  // files afterwards
  } cases[] = {
      {"update waits", MASTER_START_NORMAL, {{"", "O"}, {".updated", "U"}, {".current", "C"}}, ".current",
       "qx-vadi.exe=O qx-vadi.exe.current=U qx-vadi.exe.previous=C "},
      {"first update", MASTER_START_NORMAL, {{"", "O"}, {".updated", "U"}}, ".current",
       "qx-vadi.exe=O qx-vadi.exe.current=U "},
      {"ordinary only", MASTER_START_NORMAL, {{"", "O"}}, "", "qx-vadi.exe=O "},
      {"nothing", MASTER_START_NORMAL, {}, nullptr, ""},
      {"rollback to previous", MASTER_START_ROLLBACK, {{"", "O"}, {".current", "C"}, {".previous", "P"}},
       ".current", "qx-vadi.exe=O qx-vadi.exe.current=P "},
      {"rollback to installed", MASTER_START_ROLLBACK, {{"", "O"}, {".current", "C"}, {".updated", "U"}}, "",
       "qx-vadi.exe=O qx-vadi.exe.updated=U "},
      {"rollback without any", MASTER_START_ROLLBACK, {{".current", "C"}}, nullptr, "qx-vadi.exe.current=C "},
      {"keep ignores updated", MASTER_START_KEEP, {{"", "O"}, {".updated", "U"}, {".current", "C"}}, ".current",
       "qx-vadi.exe=O qx-vadi.exe.current=C qx-vadi.exe.updated=U "},
  };
  for (const Case& c : cases) {
    SetUp();
    for (auto& [suffix, data] : c.present) put(std::string("qx-vadi.exe") + suffix, data);
    std::string path = base("qx-vadi.exe");
    const char* file = master_commands_agent_path(path.c_str(), c.mode);
    expect_runs(file, path, c.runs, c.what);
    if (!c.runs) {
      EXPECT_NE(last_health(), "") << c.what;
    }
    EXPECT_EQ(files({"qx-vadi.exe", "qx-vadi.exe.current", "qx-vadi.exe.previous", "qx-vadi.exe.updated"}),
              c.after)
        << c.what;
  }
}

TEST_F(MasterUpdate, RollbackWithoutInstancesReportsWhy) {
  EXPECT_FALSE(master_commands_rollback_update("vadi"));
  EXPECT_NE(last_health().find("No previous version of " + base("qx-vadi.exe") + " exists"), std::string::npos)
      << last_health();
  EXPECT_FALSE(master_commands_rollback_update("../evil"));
  EXPECT_EQ(last_health(), "QMS00603 Refusing program name '../evil'");
  put("qx-vadi.exe", "O");
  put("qx-vadi.exe.previous", "P");
  EXPECT_TRUE(master_commands_rollback_update("vadi"));
  EXPECT_EQ(got("qx-vadi.exe.current"), "P");
}

// "rollback vadi" stops and restarts every program whose name begins with
// "vadi", but only vadi's files roll back: "vadi-remote" keeps its
// ".previous" and its waiting ".updated", even as the first record.
TEST_F(MasterUpdate, RollbackRollsBackOnlyTheNamedProgram) {
  namespace fs = std::filesystem;
  for (const char* f : {"qx-vadi.exe", "qx-vadi.exe.previous", "qx-vadi-remote.exe", "qx-vadi-remote.exe.previous",
                        "qx-vadi-remote.exe.updated"})
    fs::create_symlink(qx_test::helper_path("master_client"), base(f));
  put("vadi.mode", "exit 0");
  put("vadi-remote.mode", "exit 0");
  keep_args({(base() + "qx-master.exe").c_str()});
  for (auto [prog, index] : {std::pair{"vadi-remote", 0u}, {"vadi", 0u}, {"vadi", 1u}}) {
    master_instance rec = {};
    strcpy(rec.program_name, prog);
    rec.index = index;
    rec.type = MASTER_TYPE_CLIENT;
    ASSERT_TRUE(master_commands_make_instance_id(rec.instance_id, prog, index));
    master_instances().push_back(rec);
  }
  EXPECT_TRUE(master_commands_rollback_update("vadi")) << last_health();
  EXPECT_FALSE(exists("qx-vadi.exe.previous"));
  EXPECT_TRUE(exists("qx-vadi.exe.current"));
  EXPECT_TRUE(exists("qx-vadi-remote.exe.previous"));
  EXPECT_TRUE(exists("qx-vadi-remote.exe.updated"));
  EXPECT_FALSE(exists("qx-vadi-remote.exe.current"));
  // Each record started once, from the file it should run.
  auto starts = [&](const std::string& prog) {
    std::vector<std::string> lines = qx_test::read_lines(base(prog + ".log"));
    for (std::string& l : lines) l = l.substr(0, l.find(' '));
    return lines;
  };
  // Starts of the sanitizer-built helper: well under a second each when idle.
  qx_test::wait_until([&] { return starts("vadi").size() + starts("vadi-remote").size() >= 3; }, 30000);
  EXPECT_EQ(starts("vadi"), (std::vector<std::string>{"qx-vadi.exe.current", "qx-vadi.exe.current"}));
  EXPECT_EQ(starts("vadi-remote"), std::vector<std::string>{"qx-vadi-remote.exe"});
}

TEST_F(MasterUpdate, SupervisorRollbackRenamesAndExitsWith55) {
  keep_args({(base() + "qx-master.exe").c_str()});
  put("qx-master.exe.current", "bad");
  put("qx-master.exe.previous", "good");
  try {
    master_commands_rollback_update("master");
    FAIL() << "no exit";
  } catch (const MasterExited& e) {
    EXPECT_EQ(e.code, 55);
  }
  EXPECT_EQ(got("qx-master.exe.failed"), "bad");
  EXPECT_EQ(got("qx-master.exe.current"), "good");
  EXPECT_FALSE(exists("qx-master.exe.previous"));
  SetUp();
  keep_args({(base() + "qx-master.exe").c_str()});
  EXPECT_THROW(master_commands_rollback_update("master"), MasterExited);  // neither file: still 55
}

TEST_F(MasterUpdate, SelfUpdateRotation) {
  struct Case {
    std::vector<const char*> present;
    bool rotated;
    std::string after;
  } cases[] = {
      {{"updated", "current"}, true, "qx-master.exe.current=updated qx-master.exe.previous=current "},
      {{"updated"}, true, "qx-master.exe.current=updated "},
      {{"current", "failed"}, false, "qx-master.exe.current=current "},
      {{"failed"}, false, ""},
      // A kill between the two moves of a rollback: the rollback is finished.
      {{"failed", "previous"}, false, "qx-master.exe.current=previous "},
  };
  for (const Case& c : cases) {
    SetUp();
    keep_args({"/opt/qx/qx-master.exe", "-d"});
    for (const char* p : c.present) put(std::string("qx-master.exe.") + p, p);
    EXPECT_EQ(master_commands_check_updated_exists(), c.rotated);
    EXPECT_EQ(files({"qx-master.exe.current", "qx-master.exe.previous", "qx-master.exe.updated",
                     "qx-master.exe.failed"}),
              c.after);
  }
  // Outside agent mode the fixed names are the remote ones.
  SetUp();
  s.mode = QEL_MODE_REMOTE;
  keep_args({"/opt/qx/qx-master-remote.exe"});
  put("qx-master-remote.exe.updated", "u");
  EXPECT_TRUE(master_commands_check_updated_exists());
  EXPECT_EQ(got("qx-master-remote.exe.current"), "u");
}

// A file that another user could have written or planted is neither
// rotated in nor rolled back to: the files stay as they are and the current
// copy runs (or nothing, on a rollback).
TEST_F(MasterUpdate, FilesOthersCouldWriteAreNeitherRotatedInNorRolledBackTo) {
  struct Case {
    const char* what;
    const char* spoilt;  // the file's suffix
    bool foreign;        // owned by nobody, else writable by all
    int mode;
    const char* runs;  // suffix of the chosen file, or NULL
  } cases[] = {
      {"an update writable by all", ".updated", false, MASTER_START_NORMAL, ".current"},
      {"an update of another user", ".updated", true, MASTER_START_NORMAL, ".current"},
      {"a previous copy writable by all", ".previous", false, MASTER_START_ROLLBACK, nullptr},
      {"a current copy of another user", ".current", true, MASTER_START_KEEP, ".current"},
  };
  for (const Case& c : cases) {
    if (c.foreign && geteuid() != 0) continue;
    SetUp();
    for (const char* suffix : {"", ".updated", ".current", ".previous"}) put(std::string("qx-vadi.exe") + suffix, "x");
    std::string spoilt = base(std::string("qx-vadi.exe") + c.spoilt);
    ASSERT_EQ(c.foreign ? chown(spoilt.c_str(), 65534, 65534) : chmod(spoilt.c_str(), 0666), 0);
    struct stat before = {};
    stat(spoilt.c_str(), &before);
    std::string path = base("qx-vadi.exe");
    expect_runs(master_commands_agent_path(path.c_str(), c.mode), path, c.runs, c.what);
    struct stat after = {};
    EXPECT_EQ(stat(spoilt.c_str(), &after), 0) << c.what << ": moved";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": moved";
  }
  // The supervisor's own update of another user stays where it is.
  if (geteuid() != 0) return;
  SetUp();
  keep_args({"/opt/qx/qx-master.exe"});
  put("qx-master.exe.updated", "planted");
  put("qx-master.exe.current", "current");
  ASSERT_EQ(chown(base("qx-master.exe.updated").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(master_commands_check_updated_exists());
  EXPECT_EQ(files({"qx-master.exe.current", "qx-master.exe.previous", "qx-master.exe.updated"}),
            "qx-master.exe.current=current qx-master.exe.updated=planted ");
}

TEST_F(MasterUpdate, SelfUpdateAnswerStaysPendingUntilTheCopyHasAnswered) {
  keep_args({(base() + "qx-master.exe").c_str()});
  put("qx-master.exe.updated", "new");
  ASSERT_TRUE(master_commands_check_updated_exists());
  const uint8_t* data = nullptr;
  EXPECT_EQ(qel_config_load_binary_entry("self_update_pending", &data), 1);
  s.self_update_pending = 1;  // the copy runs with "--self-update" and has not answered yet
  master_self_update_settle();
  EXPECT_EQ(qel_config_load_binary_entry("self_update_pending", &data), 1);
  s.self_update_pending = 0;  // answered
  master_self_update_settle();
  EXPECT_EQ(qel_config_load_binary_entry("self_update_pending", &data), -1);
}

TEST_F(MasterUpdate, CurrentCopyStartsNothing) {
  keep_args({"/opt/x.current/qx-master.exe"});
  put("qx-master.exe.updated", "u");
  start_updated_version("/opt/x.current/qx-master.exe");  // returns: no rotation, no child
  EXPECT_TRUE(exists("qx-master.exe.updated"));
  EXPECT_STREQ(current_master_name(), "qx-master.exe.current");
  keep_args({"/opt/qx/qx-master.exe.current"});
  EXPECT_STREQ(current_master_name(), "qx-master.exe.current");
}

TEST_F(MasterUpdate, KeptArgumentsDropOnlyExactFlags) {
  keep_args({"/p/qx-master.exe", "-d", "-H", "h", "--self-update", "-dx", "--self-update=1", "-d"});
  int32_t n = 0;
  char** args = nullptr;
  master_commands_stored_params(&n, &args);
  std::vector<std::string> v(args, args + n);
  EXPECT_EQ(v, (std::vector<std::string>{"-H", "h", "-dx", "--self-update=1"}));
  EXPECT_EQ(args[n], nullptr);
  const char* a[] = {"--key", "secret", "--proxy", "http://u:pw@proxy:8080", "--proxy", "http://p:1", "--key=secret"};
  char buf[128];
  EXPECT_STREQ(master_commands_loggable_arg(a, 1, buf, sizeof buf), "****");
  EXPECT_STREQ(master_commands_loggable_arg(a, 3, buf, sizeof buf), "http://****@proxy:8080");
  EXPECT_STREQ(master_commands_loggable_arg(a, 5, buf, sizeof buf), "http://p:1");
  EXPECT_STREQ(master_commands_loggable_arg(a, 6, buf, sizeof buf), "--key=****");
  keep_args({"/p/qx-master.exe", "--key", "secret"});
  master_commands_stored_params(&n, &args);
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

// A downloaded executable arrives without the execute permission; once
// rotated into place it must start, for a client and for the supervisor.
TEST_F(MasterUpdate, RotatedDownloadCanBeStarted) {
  namespace fs = std::filesystem;
  auto download = [&](const std::string& name) {
    fs::copy_file(qx_test::helper_path("master_client"), base(name));
    fs::permissions(base(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  };
  download("qx-vadi.exe.updated");
  put("vadi.mode", "exit 7");
  master_instance rec = {};
  strcpy(rec.program_name, "vadi");
  ASSERT_TRUE(create_process(&rec, 0)) << last_health();
  uint32_t code = 0;
  EXPECT_TRUE(master_child_status(&rec.process, 60, &code));  // a loaded machine can take its time
  EXPECT_EQ(code, 7u);
  master_child_end(&rec.process);
  struct stat st = {};
  ASSERT_EQ(stat(base("qx-vadi.exe.current").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The supervisor's own update: the rotated copy runs, and its status
  // becomes the waiting parent's.
  keep_args({(base() + "qx-master.exe").c_str()});
  download("qx-master.exe.updated");
  put("master.mode", "exit 55");
  try {
    start_updated_version((base() + "qx-master.exe").c_str());
    FAIL() << "the rotated copy did not run";
  } catch (const MasterExited& e) {
    EXPECT_EQ(e.code, 55);
  }
  EXPECT_NE(qx_test::read_file(base("master.log")).find("--self-update"), std::string::npos);
}

std::string bundle() { return std::string((const char*)master_ca_bundle, master_ca_bundle_size); }

TEST_F(MasterUpdate, CaBundleInstalledWhenItDiffers) {
  ASSERT_EQ(bundle(), qx_test::read_file(QX_TEST_CA_FILE));
  // Nothing installed: written.
  EXPECT_TRUE(master_commands_update_ca_certs());
  EXPECT_EQ(got("ca_crt.pem.current"), bundle());
  EXPECT_FALSE(exists("ca_crt.pem.previous"));
  // Equal: nothing written.
  EXPECT_TRUE(master_commands_update_ca_certs());
  EXPECT_FALSE(exists("ca_crt.pem.previous"));
  EXPECT_EQ(log_count("Installed CA certificates are up to date"), 1u);
  // One byte longer: replaced, the old file kept.
  put("ca_crt.pem.current", bundle() + "\n");
  EXPECT_TRUE(master_commands_update_ca_certs());
  EXPECT_EQ(got("ca_crt.pem.current"), bundle());
  EXPECT_EQ(got("ca_crt.pem.previous"), bundle() + "\n");
  // No ".current", but "ca_crt.pem" equal: nothing written.
  SetUp();
  put("ca_crt.pem", bundle());
  EXPECT_TRUE(master_commands_update_ca_certs());
  EXPECT_FALSE(exists("ca_crt.pem.current"));
}

// A CA file that others could have written vouches for nothing: though it
// holds the bundle, the bundle is written again as a file of the service's
// own, and the refusal names the file and its fault.
TEST_F(MasterUpdate, CaFileOthersCouldWriteIsReplacedByTheBundle) {
  for (const char* name : {"ca_crt.pem.current", "ca_crt.pem"}) {
    SetUp();
    put(name, bundle());
    ASSERT_EQ(chmod(base(name).c_str(), 0666), 0);
    EXPECT_TRUE(master_commands_update_ca_certs()) << name;
    EXPECT_EQ(got("ca_crt.pem.current"), bundle()) << name;
    struct stat st = {};
    ASSERT_EQ(stat(base("ca_crt.pem.current").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << name << ": still writable by others";
    EXPECT_FALSE(exists("ca_crt.pem.previous")) << name << ": the file others could write was kept";
    EXPECT_EQ(log_count((base(name) + ": writable by others").c_str()), 1u) << name;
  }
}

}  // namespace

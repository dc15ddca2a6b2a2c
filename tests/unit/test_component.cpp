// Component commands: splitting and substitution, exit-code results, live
// runs, version targets, installed versions of executables and version
// comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libqel/buffer.h"
#include "libqel/component.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "qel-proto/component_proto.piqi.pb.h"
#include "tests/unit/support/test_root.h"

namespace {

const std::string kChild = qx_test::helper_path("proc_child");

class Component : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::log_debug_to_stderr();
    info_.set_name("comp");
    info_.set_version("2.1");
    info_.mutable_file()->set_name("x.exe");
    qx_test::write_file(root_.file("environment"), "QXVAR=hello\nQXEMPTY=\n");
  }
  std::string join(const char* dir, const std::string& line, bool* vt = nullptr) {
    std::vector<std::string> tokens;
    bool version_target = false;
    qel_proto_split_command(dir, line.c_str(), info_, &tokens, &version_target);
    if (vt) *vt = version_target;
    std::string out;
    for (const std::string& t : tokens) out += (out.empty() ? "" : ",") + ("[" + t + "]");
    return out;
  }
  qx_test::TempRoot root_;
  component_proto::component_info info_;
};

TEST_F(Component, SplittingAndSubstitution) {
  struct Case {
    const char* line;
    const char* dir;
    const char* tokens;
  } cases[] = {
      {"app.exe -x 'a b' \"c d\"", nullptr, "[app.exe],[-x],[a b],[c d]"},
      {"app.exe a\\ b", nullptr, "[app.exe],[a b]"},
      {"C:\\\\x\\\\prog.exe /q", nullptr, "[C:\\x\\prog.exe],[/q]"},
      {"C:\\x\\prog.exe", nullptr, "[C:xprog.exe]"},
      {"app.exe \"\"", nullptr, "[app.exe],[]"},
      {"app.exe a ", nullptr, "[app.exe],[a]"},
      {"  app.exe\t\ta", nullptr, "[app.exe],[a]"},
      {"app.exe 'say \"hi\"' \"it's\"", nullptr, "[app.exe],[say \"hi\"],[it's]"},
      {"app.exe \"a\\\"b\" end\\", nullptr, "[app.exe],[a\"b],[end]"},
      {"&n-&v.msi", nullptr, "[comp-2.1.msi]"},
      {"run &p", "/d", "[run],[/d/x.exe]"},
      {"run &p", nullptr, "[run],[x.exe]"},
      {"run &f", nullptr, "[run],[x.exe]"},
      {"echo &{NOPE;QXVAR}", nullptr, "[echo],[hello]"},
      {"echo x&{NOPE;QXEMPTY}y", nullptr, "[echo],[xy]"},
      {"echo &{QXVAR", nullptr, "[echo],[&{QXVAR]"},
      {"echo &z", nullptr, "[echo],[z]"},
      {"echo a&", nullptr, "[echo],[a&]"},
      {"echo \"&n &v\"", nullptr, "[echo],[comp 2.1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(join(c.dir, c.line), c.tokens) << c.line;
}

TEST_F(Component, SubstitutedValuesAreNeverParsedAgain) {
  info_.set_name("a b\"c'd\\e&n");
  EXPECT_EQ(join(nullptr, "run &n"), "[run],[a b\"c'd\\e&n]");
}

TEST_F(Component, SubstitutionProblemsAreLogged) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {{"echo &{QXVAR", "QEL01219W"}, {"echo &{NOPE}", "QEL01218T"}, {"echo &z", "QEL01220W"},
               {"echo x &i", "QEL01220W"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    join(nullptr, c.line);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.id), std::string::npos) << c.line << ": " << log;
  }
  bool vt = false;
  EXPECT_EQ(join(nullptr, "&i /some/file other", &vt), "[/some/file],[other]");
  EXPECT_TRUE(vt);
}

component_proto::component_command command(const std::string& line, std::vector<uint32_t> success,
                                           std::vector<uint32_t> reboot) {
  component_proto::component_command c;
  c.set_command_line(line);
  for (uint32_t s : success) c.add_success_codes(s);
  for (uint32_t r : reboot) c.add_reboot_codes(r);
  return c;
}

TEST(ComponentResult, SuccessCodesFirstThenRebootCodes) {
  struct Case {
    int32_t code;
    bool ran;
    std::vector<uint32_t> success, reboot;
    int result;
  } cases[] = {
      {3010, true, {0}, {3010}, QEL_COMMAND_REBOOT},
      {0, true, {0, 3010}, {0}, QEL_COMMAND_SUCCESS},
      {0, true, {}, {}, QEL_COMMAND_FAILURE},
      {7, true, {}, {7}, QEL_COMMAND_REBOOT},
      {5, true, {0}, {3010}, QEL_COMMAND_FAILURE},
      {-1, true, {0xFFFFFFFFu}, {}, QEL_COMMAND_SUCCESS},
      {-1, false, {0xFFFFFFFFu}, {0xFFFFFFFFu}, QEL_COMMAND_FAILURE},
      {(int32_t)0x80070057u, true, {0x80070057u}, {}, QEL_COMMAND_SUCCESS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qel_proto_command_result(command("x", c.success, c.reboot), c.ran, c.code), c.result) << c.code;
}

TEST_F(Component, LiveRunsGiveResultsExitCodesAndOutput) {
  component_proto::component_info none;
  struct Case {
    std::string line;
    std::string input;
    uint32_t timeout;
    std::vector<uint32_t> success, reboot;
    int result;
    int32_t code;
    std::string out;
  } cases[] = {
      {kChild + " exit 3", "", 0, {3}, {}, QEL_COMMAND_SUCCESS, 3, ""},
      {kChild + " exit 3", "", 0, {0}, {3}, QEL_COMMAND_REBOOT, 3, ""},
      {kChild + " exit 0", "", 0, {}, {}, QEL_COMMAND_FAILURE, 0, ""},
      {kChild + " hexin", "ab\n", 0, {0}, {}, QEL_COMMAND_SUCCESS, 0, "61620d0a\n"},
      {kChild + " args 'a b' &{QXVAR}", "", 30, {0}, {}, QEL_COMMAND_SUCCESS, 0, "3:a b\n5:hello\n"},
      {kChild + " sleep 20000", "", 1, {0xFFFFFFFFu}, {0xFFFFFFFFu}, QEL_COMMAND_FAILURE, -1, ""},
      {root_.path() + "/missing.exe", "", 0, {0xFFFFFFFFu}, {}, QEL_COMMAND_FAILURE, -1, ""},
      {"  ", "", 0, {0xFFFFFFFFu}, {}, QEL_COMMAND_FAILURE, -1, ""},
      {"\"\"", "", 0, {0xFFFFFFFFu}, {}, QEL_COMMAND_FAILURE, -1, ""},
  };
  for (const Case& c : cases) {
    component_proto::component_command cmd = command(c.line, c.success, c.reboot);
    if (!c.input.empty()) cmd.set_input(c.input);
    qel_buffer out{}, err{};
    int32_t code = 12345;
    testing::internal::CaptureStderr();
    int result = qel_proto_run_command(nullptr, &code, cmd, none, &out, &err, c.timeout);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.line;
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(std::string((char*)out.data, out.length), c.out) << c.line;
    if (c.line.find_first_not_of(" \"") == std::string::npos) {
      EXPECT_NE(log.find("QEL01221E"), std::string::npos) << log;
    }
    qel_buffer_free(&out);
    qel_buffer_free(&err);
  }
}

TEST_F(Component, KeyValuesAreMaskedInTheCommandLog) {
  component_proto::component_info none;
  qel_buffer out{};
  testing::internal::CaptureStderr();
  qel_proto_run_command(nullptr, nullptr, command(kChild + " args --key s3cr3t", {0}, {}), none, &out, nullptr, 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string((char*)out.data, out.length), "5:--key\n6:s3cr3t\n");
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  qel_buffer_free(&out);
}

// Every line that names the command (substitution warnings, the argument
// list) keeps the key out, in both of its spellings.
TEST_F(Component, KeyValuesAreMaskedInEveryCommandLogLine) {
  component_proto::component_info none;
  const std::string lines[] = {kChild + " args --key=s3cr3t", kChild + " args &x --key s3cr3t",
                               kChild + " args &{QX_UNSET_VAR} --key s3cr3t", kChild + " args --key s3cr3t &{open"};
  for (const std::string& line : lines) {
    qel_buffer out{};
    testing::internal::CaptureStderr();
    qel_proto_run_command(nullptr, nullptr, command(line, {0}, {}), none, &out, nullptr, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string((char*)out.data, out.length).find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    qel_buffer_free(&out);
  }
  EXPECT_EQ(qel_proto_loggable_command("a --key=k1 --key\tk2 --keyring x"), "a --key=**** --key\t**** --keyring x");
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::string repeated(const char* piece, size_t times) {
  std::string out;
  while (times-- > 0) out += piece;
  return out;
}

// Lines as long as a request may carry, made of the pieces that cost most:
// each "&" problem is logged with the line, and every "&{" looks for its
// "}". A pass over such a line takes well under a second, even in a
// sanitized build; the bound is far above that and far below what work
// that grows with the square of the line would take.
TEST_F(Component, LongLinesSplitInTimeThatGrowsWithTheirLength) {
  struct Case {
    const char* what;
    std::string line;
    std::string last_token;
  } cases[] = {
      {"unknown substitutions", "app " + repeated("&x", 40000), repeated("x", 40000)},
      {"unclosed variable references", "app " + repeated("&{", 40000), repeated("&{", 40000)},
      {"undefined variables", "app " + repeated("&{QX_UNSET_VAR}", 6000), ""},
      {"secret options", "app" + repeated(" --key v", 500000), "v"},
  };
  for (const Case& c : cases) {
    double start = thread_cpu_seconds();
    testing::internal::CaptureStderr();
    std::vector<std::string> tokens;
    bool version_target = false;
    qel_proto_split_command(nullptr, c.line.c_str(), info_, &tokens, &version_target);
    std::string shown = qel_proto_loggable_command(c.line);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(thread_cpu_seconds() - start, 30.0) << c.what;
    ASSERT_FALSE(tokens.empty()) << c.what;
    EXPECT_TRUE(tokens.back() == c.last_token) << c.what << ": " << tokens.back().size() << " bytes";
    EXPECT_TRUE(shown.find(" v") == std::string::npos) << c.what;
  }
}

TEST_F(Component, VersionTargetReadsTheFileInsteadOfRunningIt) {
  component_proto::component_info none;
  qx_test::write_file(root_.file("plain.bin"), "no version record");
  struct Case {
    std::string file;
    int result;
    int32_t code;
    std::string out;
  } cases[] = {{kChild, QEL_COMMAND_SUCCESS, 0, "1.0.0.0"},
               {root_.file("missing.exe"), QEL_COMMAND_SUCCESS, 0, ""},
               {root_.file("plain.bin"), QEL_COMMAND_FAILURE, 1, ""}};
  for (const Case& c : cases) {
    qel_buffer out{};
    int32_t code = 99;
    testing::internal::CaptureStderr();
    int result = qel_proto_run_command(nullptr, &code, command("&i " + c.file + " ignored", {}, {}), none, &out,
                                       nullptr, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.file;
    EXPECT_EQ(code, c.code) << c.file;
    EXPECT_EQ(std::string((char*)out.data, out.length), c.out) << c.file;
    qel_buffer_free(&out);
  }
}

// Settings with the install directory and mode the version lookup reads.
class ExeVersion : public Component {
 protected:
  void SetUp() override {
    Component::SetUp();
    saved_ = qel_cfg;
    settings_ = qel_settings{};
    dir_ = root_.path();
    settings_.base_dirs[0] = dir_.data();
    settings_.mode = QEL_MODE_AGENT;
    qel_cfg = &settings_;
  }
  void TearDown() override { qel_cfg = saved_; }
  // A fake executable that notes its run and prints body.
  void program(const std::string& file, const std::string& body) {
    std::string path = root_.file(file);
    qx_test::write_file(path, "#!/bin/sh\necho " + file + " >> " + root_.file("ran.log") + "\n" + body);
    chmod(path.c_str(), 0755);
  }
  std::string version(const char* name, bool* ok) {
    char v[QEL_EXE_VERSION_SIZE] = "junk";
    testing::internal::CaptureStderr();
    *ok = qel_proto_get_exe_version(name, v);
    log_ = testing::internal::GetCapturedStderr();
    return v;
  }
  std::string ran() { return access(root_.file("ran.log").c_str(), F_OK) ? "" : qx_test::read_file(root_.file("ran.log")); }
  qel_settings* saved_ = nullptr;
  qel_settings settings_{};
  std::string dir_, log_;
};

TEST_F(ExeVersion, SuffixFirstThenNameAndTheFirstExistingCandidateAnswers) {
  program("qx-tarvo-agent.exe", "echo version 1.0\n");
  program("qx-kelmo-agent.exe.current", "printf 'Kelmo agent\\r\\n  VERSION\\t2.26.0.1 extra\\n'\n");
  bool ok = false;
  EXPECT_EQ(version("master", &ok), "2.26.0.1");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ran(), "qx-kelmo-agent.exe.current\n");
  size_t updated = log_.find("qx-master.exe.updated"), agent = log_.find("qx-agent.exe.updated"),
         fisk = log_.find("qx-fisk-agent.exe.updated"), current = log_.find("qx-master.exe.current");
  EXPECT_TRUE(updated < agent && agent < fisk && fisk < current) << log_;
}

// Candidates longer than a path may be are never tried under a shortened
// name (here "qx-solo.exe.updated" cut to 259 characters would name
// "qx-solo.exe.upd").
TEST_F(ExeVersion, TooLongCandidateIsNotInstalledRatherThanCut) {
  std::string deep = root_.path() + "/" + std::string(243 - root_.path().size() - 1, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  dir_ = deep;
  settings_.base_dirs[0] = dir_.data();
  program(deep.substr(root_.path().size() + 1) + "/qx-solo.exe.upd", "echo version 6.6\n");
  program(deep.substr(root_.path().size() + 1) + "/qx-solo.exe", "echo version 1.0\n");
  bool ok = false;
  EXPECT_EQ(version("solo", &ok), "1.0");
  EXPECT_TRUE(ok);
  EXPECT_NE(log_.find("QEL01214W [qel_proto_get_exe_version] File '" + deep + "/qx-solo.exe.updated' is not installed"),
            std::string::npos)
      << log_;
}

TEST_F(ExeVersion, RemoteModeTriesTheRemoteFamilies) {
  settings_.mode = QEL_MODE_REMOTE;
  program("qx-ondra-remote.exe", "echo version 3.1\n");
  bool ok = false;
  EXPECT_EQ(version("master", &ok), "3.1");
  EXPECT_EQ(version("other", &ok), "") << "other names are tried alone";
  EXPECT_TRUE(ok);
}

TEST_F(ExeVersion, FailuresStopTheSearch) {
  struct Case {
    const char* what;
    const char* body;
    bool ok;
    const char* id;
  } cases[] = {{"non-zero exit", "echo version 1.0\nexit 4\n", false, "QEL01215"},
               {"no version line", "echo hello\necho version\n", false, "QEL01225"},
               {"a line too long is cut", "echo version $(printf '%070d' 1)\n", true, nullptr}};
  for (const Case& c : cases) {
    program("qx-solo.exe", c.body);
    bool ok = true;
    std::string v = version("solo", &ok);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << log_;
    if (c.id) {
      EXPECT_NE(log_.find(c.id), std::string::npos) << c.what;
    }
    if (c.ok) {
      EXPECT_EQ(v.size(), 63u) << v;
    }
  }
  program("qx-gone.exe.updated", "rm \"$0\"\nexit 1\n");
  program("qx-gone.exe", "echo version 5.5\n");
  bool ok = false;
  EXPECT_EQ(version("gone", &ok), "5.5") << "a candidate that vanished gives way to the next";
  EXPECT_TRUE(ok);
  EXPECT_EQ(version("nothing", &ok), "");
  EXPECT_TRUE(ok) << "nothing installed";
}

TEST(VersionCompare, Table) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {{"2.26.1", "2.26.0", 0}, {"2.9", "2.10", 1},   {"1.2", "1.2.1", 1},     {"1.2.1", "1.2", 0},
               {"1.2.3.4", "1.2.3.5", 3}, {"1:2.0", "2.0", 3}, {"3:1.0", "2:5.0", 1}, {"2.0a", "2.0", 3},
               {"", "", 3},               {"", "1", 1},        {"1", "", 0},           {"2.0", "2.0", 3},
               {"2-1", "2.0", 0},         {"99999999999", "4294967295", 3}, {"1.0", "1.0 beta", 1}};
  for (const Case& c : cases) EXPECT_EQ(qel_proto_compare_versions(c.a, c.b, 0, true), c.result) << c.a << " vs " << c.b;
}

}  // namespace

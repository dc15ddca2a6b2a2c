// Settings: name tables, precedence of defaults, stored, remote and
// command-line values with their log lines, the library configuration and
// its stored copy, home controller rules, logger and crash-dump set-up,
// host-type caching, paths and the print outputs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

#include "libqel/provision.h"
#include "platform/plat_console.h"
#include "platform/plat_crash.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "tests/unit/test_config_fixture.h"

namespace {

qel_control_proto::config_input make_config(int level, int mode = QEL_LOG_MODE_EMBED, int comp = 0,
                                            int host_type = 0, int64_t ring = -1) {
  qel_control_proto::config_input in;
  qel_config::config* c = in.mutable_config();
  c->set_log_level((qel_config::log_level) level);
  c->set_log_mode((qel_config::log_mode) mode);
  c->set_compress_level((qel_config::compress_level) comp);
  if (host_type) c->set_host_type((qel_config::host_type) host_type);
  if (ring >= 0) c->set_log_buf_size((uint32_t) ring);
  in.set_config_version("v1");
  return in;
}

const char* k_cmdline = "due to command line override";
const char* k_local = "due to local override";

}  // namespace

TEST(ConfigNames, Tables) {
  const char* host_names[] = {"unknown", "standalone", "amazon_ec2", "unknown",
                              "unknown", "cloudstack", "ms_azure",   "amazon_ecs"};
  for (uint32_t t = 0; t < 8; t++) EXPECT_STREQ(qel_config_host_type_name(t), host_names[t]) << t;
  EXPECT_STREQ(qel_config_host_type_name(99), "unknown");
  for (uint32_t t : {0u, 1u, 2u, 5u, 6u, 7u}) {
    uint32_t parsed = 99;
    EXPECT_TRUE(qel_config_host_type_from_name(qel_config_host_type_name(t), &parsed));
    EXPECT_EQ(parsed, t);
  }
  uint32_t untouched = 42;
  for (const char* bad : {"", "Standalone", "amazon", "3", "amazon_ec2 "})
    EXPECT_FALSE(qel_config_host_type_from_name(bad, &untouched)) << bad;
  EXPECT_FALSE(qel_config_host_type_from_name(nullptr, &untouched));
  EXPECT_EQ(untouched, 42u);
  EXPECT_STREQ(qel_config_mode_name(1), "agent");
  EXPECT_STREQ(qel_config_mode_name(2), "local");
  EXPECT_STREQ(qel_config_mode_name(3), "remote");
  EXPECT_STREQ(qel_config_mode_name(0), "unknown");
  const char* levels[] = {"unknown", "critical", "error", "warning", "info", "trace", "debug", "unknown"};
  for (int l = 0; l < 8; l++) EXPECT_STREQ(qel_config_log_level_name(l), levels[l]);
}

TEST_F(SettingsTest, InstanceTypeName) {
  struct Case { uint32_t mode, reg_inst_type; bool host, role; const char* want; };
  const Case cases[] = {
      {QEL_MODE_AGENT, 0, false, false, "host"},     {QEL_MODE_AGENT, 0, true, false, "host"},
      {QEL_MODE_AGENT, 0, true, true, "role"},       {QEL_MODE_AGENT, 0, false, true, "host"},
      {QEL_MODE_REMOTE, 0, true, true, "appliance"}, {QEL_MODE_LOCAL, 0, false, false, "appliance"},
      {QEL_MODE_LOCAL, 2, false, false, "role"},     {QEL_MODE_AGENT, 3, false, false, "appliance"},
      {QEL_MODE_AGENT, 1, true, true, "host"},       {QEL_MODE_AGENT, 9, false, false, "host"},
  };
  for (const Case& c : cases) {
    s.mode = c.mode;
    s.reg_inst_type = c.reg_inst_type;
    s.host_uuid = c.host ? (char*) "H" : nullptr;
    s.role_instance_uuid = c.role ? (char*) "R" : nullptr;
    EXPECT_STREQ(qel_config_inst_type_name(), c.want) << c.mode << "/" << c.reg_inst_type;
  }
  s.host_uuid = s.role_instance_uuid = nullptr;
}

TEST_F(SettingsTest, UrlPath) {
  char* p = qel_config_url_path("qxharvest", nullptr, nullptr);
  EXPECT_STREQ(p, "/qxharvest/unified/agent/master");
  qel_xfree(p);
  p = qel_config_url_path("qxharvest", "new", "ABC");
  EXPECT_STREQ(p, "/qxharvest/unified/agent/master/new/ABC");
  qel_xfree(p);
  p = qel_config_url_path("qxharvest", "", "ABC");
  EXPECT_STREQ(p, "/qxharvest/unified/agent/master/ABC");
  qel_xfree(p);
  p = qel_config_url_path("", "new", "ABC");
  EXPECT_STREQ(p, "");
  qel_xfree(p);
  p = qel_config_url_path(nullptr, nullptr, nullptr);
  EXPECT_STREQ(p, "");
  qel_xfree(p);
}

// Each case starts from the defaults, sets up local flags or stored values,
// runs the start-up step or applies a remote configuration, and checks the
// value in force and the one log line that explains it (or its absence).
TEST_F(SettingsTest, PrecedenceTable) {
  struct Case {
    const char* name;
    std::function<void(SettingsTest&)> setup;
    std::function<void()> act;
    std::function<bool(const qel_settings&)> check;
    const char* log;  // expected text; NULL: neither override line
  };
  auto remote = [](int level, int comp, int host_type) {
    return [=] { qel_config_update(make_config(level, QEL_LOG_MODE_EMBED, comp, host_type), false); };
  };
  const Case cases[] = {
      {"default host type", [](SettingsTest&) {}, qel_config_load_stored_host_type,
       [](const qel_settings& s) { return s.host_type == 0 && !s.host_type_local; }, nullptr},
      {"stored host type", [](SettingsTest& t) { t.store("host_type", "amazon_ec2"); },
       qel_config_load_stored_host_type,
       [](const qel_settings& s) { return s.host_type == 2 && s.host_type_local; }, nullptr},
      {"stored unknown host type", [](SettingsTest& t) { t.store("host_type", "unknown"); },
       qel_config_load_stored_host_type,
       [](const qel_settings& s) { return s.host_type == 0 && !s.host_type_local; }, nullptr},
      {"command line over stored host type",
       [](SettingsTest& t) { t.s.host_type = 1; t.s.host_type_local = 1; t.store("host_type", "amazon_ec2"); },
       qel_config_load_stored_host_type, [](const qel_settings& s) { return s.host_type == 1; },
       "QEL00102T [qel_config_stored_gives_way] Ignoring stored host_type due to command line override"},
      {"stored host type over remote",
       [](SettingsTest& t) { t.store("host_type", "amazon_ec2"); qel_config_load_stored_host_type(); },
       remote(6, 0, 1), [](const qel_settings& s) { return s.host_type == 2; },
       "QEL00100T [qel_config_remote_gives_way] Ignoring stored/remotely requested host_type due to local override"},
      {"remote host type", [](SettingsTest&) {}, remote(6, 0, 1),
       [](const qel_settings& s) { return s.host_type == 1; }, "Setting host type to standalone"},
      {"remote host type 0 leaves it", [](SettingsTest& t) { t.s.host_type = 2; }, remote(6, 0, 0),
       [](const qel_settings& s) { return s.host_type == 2; }, nullptr},
      {"remote compression", [](SettingsTest&) {}, remote(6, 6, 0),
       [](const qel_settings& s) { return s.compression_level == 6; }, "Setting compression level 6"},
      {"command line over remote compression",
       [](SettingsTest& t) { t.s.compression_level = 1; t.s.compression_level_local = 1; }, remote(6, 9, 0),
       [](const qel_settings& s) { return s.compression_level == 1; },
       "Ignoring stored/remotely requested compression_level due to local override"},
      {"remote level", [](SettingsTest& t) { t.s.log_config.level = 4; }, remote(6, 0, 0),
       [](const qel_settings& s) { return s.log_config.level == 6; }, "QEL00102T [apply_log_settings] Setting log level 6"},
      {"command line over remote level",
       [](SettingsTest& t) { t.s.log_config.level = 4; t.s.level_local = 1; }, remote(6, 0, 0),
       [](const qel_settings& s) { return s.log_config.level == 4; },
       "Ignoring stored/remotely requested log_config.level due to local override"},
      {"stored debug_log", [](SettingsTest& t) { t.store("debug_log", "5"); },
       qel_config_load_stored_log_mbytes,
       [](const qel_settings& s) { return s.log_config.log_file_mbytes == 5 && s.log_file_mbytes_local; }, nullptr},
      {"stored debug_log 0 is not applied", [](SettingsTest& t) { t.store("debug_log", "0"); },
       qel_config_load_stored_log_mbytes,
       [](const qel_settings& s) { return s.log_config.log_file_mbytes == 100 && !s.log_file_mbytes_local; }, nullptr},
      {"command line over stored debug_log",
       [](SettingsTest& t) { t.s.log_file_mbytes_local = 1; t.store("debug_log", "5"); },
       qel_config_load_stored_log_mbytes, [](const qel_settings& s) { return s.log_config.log_file_mbytes == 100; },
       "Ignoring stored log_config.log_file_mbytes due to command line override"},
      {"stored direct transport", [](SettingsTest& t) { t.store("use_direct_transport", "0"); },
       qel_config_load_stored_direct_transport,
       [](const qel_settings& s) { return !s.use_direct_transport && s.use_direct_transport_local; }, nullptr},
      {"command line over stored direct transport",
       [](SettingsTest& t) { t.s.use_direct_transport_local = 1; t.store("use_direct_transport", "0"); },
       qel_config_load_stored_direct_transport, [](const qel_settings& s) { return s.use_direct_transport; },
       "Ignoring stored use_direct_transport due to command line override"},
      {"stored proxy", [](SettingsTest&) {}, [] { qel_config_take_stored_proxy(qel_xstrdup("http://p:3128")); },
       [](const qel_settings& s) { return s.proxy && std::string(s.proxy) == "http://p:3128" && s.proxy_local; },
       nullptr},
      {"command line over stored proxy", [](SettingsTest& t) { t.s.proxy_local = 1; },
       [] { qel_config_take_stored_proxy(nullptr); },
       [](const qel_settings& s) { return s.proxy && *s.proxy == 0; },
       "Ignoring stored proxy_url due to command line override"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    size_t before_cmdline = log_count(k_cmdline), before_local = log_count(k_local);
    c.act();
    EXPECT_TRUE(c.check(s));
    if (c.log) {
      EXPECT_EQ(log_count(c.log), 1u) << log();
    } else {
      EXPECT_EQ(log_count(k_cmdline), before_cmdline) << log();
      EXPECT_EQ(log_count(k_local), before_local) << log();
    }
  }
}

TEST_F(SettingsTest, UpdateAppliesOnlyWhatChanges) {
  s.log_config.level = 4;
  qel_config_update(make_config(6, QEL_LOG_MODE_EMBED, 0, 0, 4096), false);
  EXPECT_EQ(s.log_config.max_buffer_size, 4096);
  EXPECT_EQ(log_count("Setting embedded log buffer size to 4096"), 1u);
  // Without log_buf_size the ring stays; the same level again is no change.
  qel_config_update(make_config(6), false);
  EXPECT_EQ(s.log_config.max_buffer_size, 4096);
  EXPECT_EQ(log_count("Setting log level 6"), 1u);
  EXPECT_EQ(log_count("Setting internal log mode"), 0u);
}

// A mode change reopens the logger's file, so the lines are read from
// standard error here. The mode has no local flag: "-l" does not hold it.
TEST_F(SettingsTest, LogModeFollowsRemoteAndSyslogTargetsCurrentHost) {
  s.level_local = 1;
  s.log_config.use_stderr = 1;
  qel_log_configure(&s.log_config);
  qel_xfree(s.controller_host);
  s.controller_host = qel_xstrdup("127.0.0.1");
  testing::internal::CaptureStderr();
  qel_config_update(make_config(6, QEL_LOG_MODE_SYSLOG), false);
  qel_config_update(make_config(6, QEL_LOG_MODE_STDERR), false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QEL00103T [apply_log_settings] Setting internal log mode to syslog"), std::string::npos) << err;
  EXPECT_NE(err.find("Setting internal log mode to stderr"), std::string::npos) << err;
  EXPECT_EQ(err.find("due to local override"), std::string::npos) << err;
  EXPECT_EQ(s.log_config.mode, QEL_LOG_MODE_STDERR);
  ASSERT_NE(s.log_config.syslog_host, nullptr);
  EXPECT_STREQ(s.log_config.syslog_host, "127.0.0.1");
  EXPECT_NE(s.log_config.syslog_host, s.controller_host);  // a copy of its own
  EXPECT_EQ(s.log_config.syslog_port, 514);
}

TEST_F(SettingsTest, StoredConfigIsTheOneInForce) {
  char* name = qel_config_lib_entry_name();
  EXPECT_STREQ(name, "master.qel.conf");
  EXPECT_EQ(qel_config_lib_config(), nullptr);
  qel_config_update(make_config(4, QEL_LOG_MODE_EMBED, 6), true);
  ASSERT_NE(qel_config_lib_config(), nullptr);
  EXPECT_EQ(qel_config_lib_config()->config_version(), "v1");
  qel_control_proto::config_input back;
  ASSERT_TRUE(qel_config_load_structured_entry(name, &back));
  EXPECT_EQ(back.config().compress_level(), 6);
  // A store that fails keeps the values applied and the previous copy in force.
  char* key = s.base_reg_paths[0];
  s.base_reg_paths[0] = nullptr;
  qel_control_proto::config_input next = make_config(6, QEL_LOG_MODE_EMBED, 9);
  next.set_config_version("v2");
  qel_config_update(next, true);
  s.base_reg_paths[0] = key;
  EXPECT_EQ(s.compression_level, 9);
  EXPECT_EQ(qel_config_lib_config()->config_version(), "v1");
  EXPECT_EQ(log_count("QEL00106W [qel_config_update] Failed to save QEL library config"), 1u);
  qel_xfree(name);
}

TEST_F(SettingsTest, StoredConfigAtStartup) {
  static int removed;
  removed = 0;
  qel_config_hooks hooks{};
  hooks.remove_transport_config = [] { removed++; };
  qel_config_set_hooks(&hooks);

  qel_config_load_lib_config();  // nothing stored
  EXPECT_EQ(log_count("QEL00101T [qel_config_load_lib_config] Stored QEL library config is not available"), 1u);

  store("master.qel.conf", "not a message \xff\xff");
  qel_config_load_lib_config();
  EXPECT_EQ(log_count("QEL00121E [qel_config_load_structured_entry] Failed to parse structured config entry master.qel.conf"), 1u);
  EXPECT_EQ(log_count("Stored QEL library config is not available"), 2u);

  std::string bytes = make_config(4, QEL_LOG_MODE_EMBED, 9).SerializeAsString();
  ASSERT_TRUE(qel_config_store_binary_entry("master.qel.conf", bytes.data(), (int32_t) bytes.size()));
  qel_config_load_lib_config();  // agent without host_uuid: dropped
  EXPECT_EQ(log_count("QEL00109I [qel_config_load_lib_config] Agent is not registered, ignoring stored QEL config"), 1u);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(stored("master.qel.conf"), "<none>");
  EXPECT_EQ(qel_config_lib_config(), nullptr);
  EXPECT_EQ(s.compression_level, 0);

  ASSERT_TRUE(qel_config_store_binary_entry("master.qel.conf", bytes.data(), (int32_t) bytes.size()));
  s.host_uuid = qel_xstrdup("H1");
  qel_config_load_lib_config();  // registered: applied and in force
  EXPECT_EQ(s.compression_level, 9);
  EXPECT_EQ(s.log_config.level, 4);
  ASSERT_NE(qel_config_lib_config(), nullptr);
  EXPECT_EQ(qel_config_lib_config()->config_version(), "v1");
  EXPECT_EQ(removed, 1);
}

TEST_F(SettingsTest, StoredConfigOutsideAgentModeNeedsNoRegistration) {
  s.mode = QEL_MODE_LOCAL;
  std::string bytes = make_config(4, QEL_LOG_MODE_EMBED, 1).SerializeAsString();
  ASSERT_TRUE(qel_config_store_binary_entry("master.qel.conf", bytes.data(), (int32_t) bytes.size()));
  qel_config_load_lib_config();
  EXPECT_EQ(s.compression_level, 1);
  EXPECT_NE(qel_config_lib_config(), nullptr);
}

TEST_F(SettingsTest, StoredEntries) {
  EXPECT_FALSE(qel_config_store_binary_entry("x", "abc", -1));
  EXPECT_EQ(log_count("QEL00107E [qel_config_store_binary_entry] Invalid data size (-1)"), 1u);
  qel_control_proto::config_input empty;
  ASSERT_TRUE(qel_config_store_structured_entry(empty, "empty.conf"));
  const uint8_t* data = nullptr;
  EXPECT_EQ(qel_config_load_binary_entry("empty.conf", &data), 0);
  EXPECT_FALSE(qel_config_load_structured_entry("missing.conf", &empty));
  EXPECT_EQ(log_count("QEL00121"), 0u);  // absent is quiet
  ASSERT_TRUE(qel_config_store_string_entry("text", "s"));
  EXPECT_EQ(qel_config_load_binary_entry("s", &data), 5);  // stored with its NUL
}

// Home controller rules at start-up and in "configure".
TEST_F(SettingsTest, ControllerEndpointTable) {
  struct Case {
    const char *home_host, *stored_host, *cmd_host;  // NULL: not stored / not given
    const char *home_port, *stored_port;
    uint16_t cmd_port;
    const char* want_host;
    uint16_t want_port;
    bool want_default;
  };
  const char* dflt = qel_config_default_controller_host();
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, 0, dflt, 0, true},
      {nullptr, "c.example", nullptr, nullptr, "8443", 0, "c.example", 8443, false},
      {"h.example", "c.example", nullptr, "9443", "8443", 0, "h.example", 9443, false},
      {"h.example", "c.example", "x.example", "9443", "8443", 0, "x.example", 9443, false},
      {"h.example", "c.example", "", "9443", "8443", 7000, "h.example", 7000, false},
      {"", "c.example", nullptr, "", "8443", 0, "c.example", 8443, false},
      {nullptr, dflt, nullptr, nullptr, "70000", 0, dflt, 70000 & 0xFFFF, true},
      {nullptr, nullptr, nullptr, nullptr, "junk", 0, dflt, 0, true},
      // A stored home port is the port even when it reads as 0 (a redirect
      // without a port): the home host is then dialled on the protocol default.
      {"h.example", "c.example", nullptr, "0", "8443", 0, "h.example", 0, false},
      {"h.example", "c.example", nullptr, "junk", "8443", 0, "h.example", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want_host) + ":" + std::to_string(c.want_port));
    SetUp();
    if (c.home_host) store("home_controller_host", c.home_host);
    if (c.stored_host) store("controller_host", c.stored_host);
    if (c.home_port) store("home_controller_port", c.home_port);
    if (c.stored_port) store("controller_port", c.stored_port);
    s.primary_controller_host = c.cmd_host ? qel_xstrdup(c.cmd_host) : nullptr;
    s.controller_host = c.cmd_host ? qel_xstrdup(c.cmd_host) : nullptr;
    s.primary_controller_port = s.controller_port = c.cmd_port;
    qel_config_load_controller_endpoints();
    EXPECT_STREQ(s.primary_controller_host, c.want_host);
    EXPECT_STREQ(s.controller_host, c.want_host);
    EXPECT_EQ(s.primary_controller_port, c.want_port);
    EXPECT_EQ(s.controller_port, c.want_port);
    EXPECT_EQ((bool) s.default_controller, c.want_default);
  }
}

TEST_F(SettingsTest, BackupEndpointsAndConfigure) {
  store("backup_controller_host", "b.example");
  store("backup_controller_port", "444");
  store("home_controller_host", "h.example");
  store("home_controller_port", "9443");
  qel_config_load_controller_endpoints();
  EXPECT_STREQ(s.backup_controller_host, "b.example");
  EXPECT_EQ(s.backup_controller_port, 444);
  EXPECT_STREQ(s.controller_host, "h.example");
  // "configure" writes the endpoints in force and forgets the home values.
  ASSERT_TRUE(qel_config_store_controller_endpoints());
  EXPECT_EQ(stored("controller_host"), "h.example");
  EXPECT_EQ(stored("controller_port"), "9443");
  EXPECT_EQ(stored("home_controller_host"), "<none>");
  EXPECT_EQ(stored("home_controller_port"), "<none>");
  EXPECT_EQ(stored("backup_controller_host"), "b.example");
  EXPECT_EQ(stored("backup_controller_port"), "444");
  // The next start finds the same endpoints without them.
  s.primary_controller_host = s.controller_host = nullptr;
  s.primary_controller_port = s.controller_port = 0;
  qel_config_load_controller_endpoints();
  EXPECT_STREQ(s.controller_host, "h.example");
  EXPECT_EQ(s.controller_port, 9443);
}

// A process killed between the two values of a new home controller keeps
// the one it had: never the new port with the old host.
TEST_F(SettingsTest, KillWhileStoringAHomeControllerKeepsTheOldOne) {
  store("home_controller_host", "h.example");
  store("home_controller_port", "7443");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    plat_crash_hook = [](const char* point, const char* detail) {
      if (!strcmp(point, "registry.written") && detail && !strcmp(detail, "home_controller_port"))
        raise(SIGKILL);
    };
    qel_config_process_redirect_url("r.example", 9443);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the point was not reached";
  EXPECT_EQ(stored("home_controller_host"), "h.example");
  EXPECT_EQ(stored("home_controller_port"), "7443");
}

// A redirect target becomes the home controller: stored, in force at once
// on the primary (on the backup only the primary pair changes, until the
// switch back), and the controller after a restart; a target without a port
// is dialled on the protocol default after the restart too.
TEST_F(SettingsTest, RedirectBecomesTheHomeController) {
  struct Case {
    const char* what;
    bool on_backup;
    uint16_t port;
  } cases[] = {{"on the primary", false, 9443}, {"without a port", false, 0}, {"on the backup", true, 9443}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    store("controller_host", "c.example");
    store("controller_port", "8443");
    store("backup_controller_host", "b.example");
    store("backup_controller_port", "444");
    qel_config_load_controller_endpoints();
    if (c.on_backup) {
      ASSERT_TRUE(qel_config_switch_controller(true));
    }
    qel_config_process_redirect_url("r.example", c.port);
    EXPECT_STREQ(s.primary_controller_host, "r.example");
    EXPECT_EQ(s.primary_controller_port, c.port);
    EXPECT_STREQ(s.controller_host, c.on_backup ? "b.example" : "r.example");
    EXPECT_EQ(s.controller_port, c.on_backup ? 444 : c.port);
    if (c.on_backup) {
      ASSERT_TRUE(qel_config_switch_controller(false));
      EXPECT_STREQ(s.controller_host, "r.example");
      EXPECT_EQ(s.controller_port, c.port);
    }
    EXPECT_EQ(stored("home_controller_host"), "r.example");
    EXPECT_EQ(stored("home_controller_port"), std::to_string(c.port));
    // The next start dials the home controller.
    s.primary_controller_host = s.controller_host = nullptr;
    s.primary_controller_port = s.controller_port = 0;
    qel_config_load_controller_endpoints();
    EXPECT_STREQ(s.controller_host, "r.example");
    EXPECT_EQ(s.controller_port, c.port);
  }
  // An empty target changes nothing; without a backup there is no switch.
  SetUp();
  store("controller_host", "c.example");
  qel_config_load_controller_endpoints();
  qel_config_process_redirect_url("", 9443);
  EXPECT_STREQ(s.controller_host, "c.example");
  EXPECT_EQ(stored("home_controller_host"), "<none>");
  EXPECT_FALSE(qel_config_switch_controller(true));
  EXPECT_STREQ(s.controller_host, "c.example");
}

TEST_F(SettingsTest, LogSetupFollowsConsole) {
  struct Case { const char* console; uint8_t slave, level_local; int32_t level_in; int32_t want_level; bool want_stderr; };
  const Case cases[] = {
      {"1", 0, 0, 0, QEL_LOG_INFO, true},  {"0", 0, 0, 0, QEL_LOG_DEBUG, false},
      {"1", 1, 0, 0, QEL_LOG_DEBUG, false}, {"0", 0, 1, QEL_LOG_WARNING, QEL_LOG_WARNING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    SetUp();
    setenv("QX_CONSOLE", c.console, 1);
    s.daemon_mode = !plat_console_present();
    s.slave_mode = c.slave;
    s.level_local = c.level_local;
    if (c.level_local) s.log_config.level = c.level_in;
    init_log_config("/opt/qx/bin/qx-master.exe");
    EXPECT_EQ(s.log_config.level, c.want_level);
    EXPECT_EQ((bool) s.log_config.use_stderr, c.want_stderr);
    EXPECT_EQ(s.log_config.mode, QEL_LOG_MODE_EMBED);
    EXPECT_EQ(s.log_config.max_buffer_size, 65536);
    EXPECT_STREQ(s.log_config.log_file_path, "/opt/qx/bin/master.log");
    EXPECT_EQ(log_count("QEL00100T [qel_config_remote_gives_way] Ignoring stored/remotely requested "
                        "log_config.level due to local override"),
              c.level_local ? 1u : 0u);
  }
  unsetenv("QX_CONSOLE");
}

TEST_F(SettingsTest, ServiceRunWritesNothingToStandardError) {
  setenv("QX_CONSOLE", "0", 1);
  s.daemon_mode = !plat_console_present();
  qel_xfree(s.instance_id);
  s.instance_id = qel_xstrdup("");  // no local file either
  testing::internal::CaptureStderr();
  init_log_config("/opt/qx/qx-master.exe");
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL99999", 0, false, "visible only in the ring");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(s.log_config.level, QEL_LOG_DEBUG);
  unsetenv("QX_CONSOLE");
}

TEST(PlatConsole, EnvironmentDecides) {
  setenv("QX_CONSOLE", "1", 1);
  EXPECT_TRUE(plat_console_present());
  setenv("QX_CONSOLE", "0", 1);
  EXPECT_FALSE(plat_console_present());
  unsetenv("QX_CONSOLE");
}

namespace {
int g_dump_on, g_dump_off;
void count_dumps(bool enable) { (enable ? g_dump_on : g_dump_off)++; }
}  // namespace

TEST_F(SettingsTest, CrashDumpsFollowTheAuthoritativeLevel) {
  g_dump_on = g_dump_off = 0;
  qel_config_hooks hooks{};
  hooks.set_crash_dumps = count_dumps;
  qel_config_set_hooks(&hooks);
  s.is_master = 1;
  s.log_config.level = 4;
  update_crash_dump_mode();  // nothing in force, no -l: left alone
  EXPECT_EQ(g_dump_on + g_dump_off, 0);
  qel_config_update(make_config(6), true);
  EXPECT_EQ(g_dump_on, 1);
  EXPECT_EQ(log_count("QEL00124I [update_crash_dump_mode] Enabling crash dump capture"), 1u);
  qel_config_update(make_config(6), true);
  EXPECT_EQ(g_dump_on, 1);
  qel_config_update(make_config(4), true);
  EXPECT_EQ(g_dump_off, 1);
  EXPECT_EQ(log_count("QEL00125I [update_crash_dump_mode] Disabling crash dump capture"), 1u);
}

TEST_F(SettingsTest, CrashDumpsWithLevelFromCommandLine) {
  g_dump_on = g_dump_off = 0;
  qel_config_hooks hooks{};
  hooks.set_crash_dumps = count_dumps;
  qel_config_set_hooks(&hooks);
  s.is_master = 1;
  s.level_local = 1;
  s.log_config.level = 4;
  qel_config_update(make_config(6), true);
  EXPECT_EQ(s.log_config.level, 4);
  EXPECT_EQ(log_count("Ignoring stored/remotely requested log_config.level due to local override"), 1u);
  EXPECT_EQ(g_dump_off, 1);
  EXPECT_EQ(g_dump_on, 0);
  update_crash_dump_mode();
  EXPECT_EQ(g_dump_off, 1);
  // Not the supervisor: never switched.
  SetUp();
  qel_config_set_hooks(&hooks);
  s.level_local = 1;
  update_crash_dump_mode();
  EXPECT_EQ(g_dump_off, 1);
}

namespace {
int g_detections;
uint32_t g_detected;
uint32_t fake_detect() { g_detections++; return g_detected; }
}  // namespace

TEST_F(SettingsTest, HostTypeIsDetectedOnceAndCached) {
  qel_config_hooks hooks{};
  hooks.detect_host_type = fake_detect;
  qel_config_set_hooks(&hooks);
  g_detections = 0;
  g_detected = 0;
  EXPECT_EQ(qel_config_get_host_type(), 0u);  // nothing found: tried again next time
  EXPECT_EQ(qel_config_get_host_type(), 0u);
  EXPECT_EQ(g_detections, 2);
  g_detected = QEL_HOST_TYPE_MS_AZURE;
  EXPECT_EQ(qel_config_get_host_type(), 6u);
  EXPECT_EQ(qel_config_get_host_type(), 6u);
  EXPECT_EQ(g_detections, 3);
  qel_config_reset_detected_host_type();
  EXPECT_EQ(qel_config_get_host_type(), 6u);
  EXPECT_EQ(g_detections, 4);
  s.host_type = QEL_HOST_TYPE_AMAZON_EC2;  // configured: no probing
  EXPECT_EQ(qel_config_get_host_type(), 2u);
  EXPECT_EQ(g_detections, 4);
  // Without the probing module the host counts as standalone.
  qel_config_hooks none{};
  qel_config_set_hooks(&none);
  s.host_type = 0;
  qel_config_reset_detected_host_type();
  EXPECT_EQ(qel_config_get_host_type(), (uint32_t) QEL_HOST_TYPE_STANDALONE);
}

TEST_F(SettingsTest, InstalledFamily) {
  std::string dir = root->file("inst");
  std::filesystem::create_directories(dir);
  std::string exe = dir + "/qx-master.exe";
  EXPECT_EQ(qel_config_find_installed_family(exe.c_str(), "agent"), nullptr);
  qx_test::write_file(dir + "/qx-ondra-agent.exe", "x");
  qx_test::write_file(dir + "/qx-kelmo-agent.exe", "x");
  qx_test::write_file(dir + "/qx-tarvo-remote.exe", "x");
  EXPECT_STREQ(qel_config_find_installed_family(exe.c_str(), "agent"), "kelmo");
  EXPECT_STREQ(qel_config_find_installed_family(exe.c_str(), "remote"), "tarvo");
  EXPECT_EQ(qel_config_find_installed_family(exe.c_str(), "local"), nullptr);
}

TEST_F(SettingsTest, DeploymentDocument) {
  load_deployment_json();
  EXPECT_EQ(qel_config_deployment_json(), nullptr);
  EXPECT_EQ(log_count("QEL00088T [load_deployment_json] Failed to read data from config file"), 1u);
  std::filesystem::create_directories(root->file("base/deployment.json"));  // unreadable as a file
  load_deployment_json();
  EXPECT_EQ(log_count("QEL00088E [load_deployment_json] Failed to read data from config file"), 1u);
  std::filesystem::remove(root->file("base/deployment.json"));
  qx_test::write_file(root->file("base/deployment.json"), "{\"a\":1}");
  load_deployment_json();
  ASSERT_NE(qel_config_deployment_json(), nullptr);
  EXPECT_STREQ(qel_config_deployment_json(), "{\"a\":1}");
}

TEST_F(SettingsTest, PrintConfigMasksTheApiKey) {
  s.api_key = qel_xstrdup("SECRET-KEY-0123456789");
  s.host_type = 3;
  s.controller_port = 0;
  s.backup_controller_host = qel_xstrdup("b.example");
  s.backup_controller_port = 444;
  s.controller_url_path = qel_config_url_path(s.service, nullptr, nullptr);
  testing::internal::CaptureStdout();
  qel_config_print(&s);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("SECRET-KEY"), std::string::npos) << out;
  EXPECT_NE(out.find("\n*** qel config ***\n\nproduct = unified\nmode = agent\n    api_key = ********\n"
                     "    host_uuid = <undefined>\n    role_inst_uuid = <undefined>\n"
                     "    host_type = unknown\ninstance_id = master\nlog_level = debug\n"
                     "log_file_mbytes = 100\ncontroller_host = 127.0.0.1\n"
                     "controller_port = (protocol default)\nbackup_controller_host = b.example\n"
                     "backup_controller_port = 444\nuse_direct_transport = true\n0. base directory = "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0. base registry path = SOFTWARE\\Vantrel\\agent\nshared registry path = SOFTWARE\\Vantrel\n"
                     "compression_level = 0\nuse_http = true\ncontroller_url_path = /qxharvest/unified/agent/master\n"
                     "proxy = (none)\nreg_inst_type = host\nuse_https = true\n    host_key_path = "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    https_verify_server = true\n        ca_cert_path = \n\n"), std::string::npos) << out;
  EXPECT_EQ(log_count("SECRET-KEY"), 0u);
  // Without a key, over plain HTTP, with the system proxy, in local mode.
  qel_xfree(s.api_key);
  s.api_key = nullptr;
  s.use_https = 0;
  qel_xfree(s.proxy);
  s.proxy = nullptr;
  testing::internal::CaptureStdout();
  qel_config_print(&s);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("    api_key = <undefined>\n"), std::string::npos);
  EXPECT_NE(out.find("proxy = (system default)\n"), std::string::npos);
  EXPECT_NE(out.find("use_https = false\n    cust_uuid = 00000000-0000-0000-0000-000000000000\n\n"),
            std::string::npos);
  s.mode = QEL_MODE_LOCAL;
  testing::internal::CaptureStdout();
  qel_config_print(&s);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("api_key"), std::string::npos);
  // A proxy URL is shown without its user information.
  s.proxy = qel_xstrdup("http://user:pw0rd@proxy.test:3128");
  testing::internal::CaptureStdout();
  qel_config_print(&s);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("proxy = http://proxy.test:3128\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw0rd"), std::string::npos) << out;
}

namespace {
bool fake_identity(qel_buffer* doc, qel_buffer* token) {
  qel_buffer_append(doc, 8, "{\"d\":1}");
  qel_buffer_append(token, 13, "TOKEN-SECRET");
  return true;
}
}  // namespace

TEST_F(SettingsTest, PrintProvMetaMasksTheToken) {
  testing::internal::CaptureStdout();
  qel_config_print_prov_meta();  // no identity module: the header line only
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "X-Vantrel-Inst-Type: host\n");
  qel_config_hooks hooks{};
  hooks.fetch_prov_identity = fake_identity;
  qel_config_set_hooks(&hooks);
  testing::internal::CaptureStdout();
  qel_config_print_prov_meta();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "X-Vantrel-Inst-Type: host\nX-Vantrel-Identity-Token: ********\n{\"d\":1}\n");
}

// The instance manager and the master configuration with real child
// processes (the stand-in client helper), and the service's wait loop
// driven pass by pass with short slices.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqel/loop.h"
#include "libqel/main.h"
#include "libqel/windows/wnq_system.h"
#include "master/service.h"
#include "master_proto.piqi.pb.h"
#include "master/child.h"
#include "master/update.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/frozen_process.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/test_master_fixture.h"

namespace {

struct LoopExit {
  int code;
};

class MasterInstances : public MasterTest {
 public:
  void SetUp() override {
    MasterTest::SetUp();
    s.mode = QEL_MODE_REMOTE;  // shutdown events by instance id
    s.is_master = 1;
    static char prog[] = "/opt/qx/qx-master.exe";
    static char* argv[] = {prog, nullptr};
    master_commands_store_params(1, argv);
    master_service_set_slice_ms(50);
    qel_shutdown_requested = 0;
  }
  void TearDown() override {
    master_service_set_current(nullptr);  // no later wait uses a closed stop event
    qel_loop_set_ops(nullptr);
    qel_main_set_callbacks(nullptr);
    qel_shutdown_requested = 0;
    MasterTest::TearDown();
  }
  void install(const std::string& prog, const std::string& mode = "instance") {
    std::string exe = base("qx-" + prog + ".exe");
    ASSERT_EQ(symlink(qx_test::helper_path("master_client").c_str(), exe.c_str()), 0);
    put(prog + ".mode", mode);
  }
  // Each start of the program as its logged line.
  std::vector<std::string> starts(const std::string& prog) {
    std::vector<std::string> v;
    std::stringstream in(qx_test::read_file(base(prog + ".log")));
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
  // Waits until the program has logged n starts (its event then exists).
  void await_starts(const std::string& prog, size_t n) {
    // Starts of the sanitizer-built helper: well under a second each when idle.
    qx_test::wait_until([&] { return starts(prog).size() >= n; }, 30000);
    ASSERT_GE(starts(prog).size(), n) << prog;
  }
  master_proto::config_input config(std::vector<std::pair<const char*, uint32_t>> clients) {
    master_proto::config_input c;
    for (auto& [name, count] : clients) {
      master_proto::client_config* cc = c.add_client();
      cc->set_name(name);
      cc->set_instance_count(count);
    }
    return c;
  }
  // n clients of "stub" that ignore their event, with the stop wait given;
  // their pids.
  std::vector<pid_t> start_ignoring(int n, std::chrono::milliseconds wait) {
    s.mode = QEL_MODE_AGENT;  // every instance has the event named after the program
    install("stub", "ignore");
    master_instances_set_stop_wait_ms((uint32_t)wait.count());
    EXPECT_TRUE(master_commands_apply_config(config({{"stub", (uint32_t)n}}), nullptr));
    await_starts("stub", (size_t)n);
    std::vector<pid_t> pids;
    for (const master_instance& r : master_instances()) pids.push_back((pid_t)r.process.pid);
    return pids;
  }
  // The service record the wait loop runs with, set up as the service does.
  int serve(master_service* svc) {
    svc->name = "qx_agent";
    svc->module_path = "/opt/qx/qx-master.exe";
    svc->stop_event = plat_event_create(nullptr, true, false, nullptr);
    master_service_set_current(svc);
    return windows_master_commands_init_service(svc, 0, nullptr);
  }
  std::string table() {
    std::string out;
    for (const master_instance& r : master_instances())
      out += std::string(r.instance_id) + (r.process.pid ? "+" : "-") + " ";
    return out;
  }
};

TEST_F(MasterInstances, ApplyStartsMissingAndStopsSurplusByIndex) {
  install("vadi");
  install("zeta");
  ASSERT_TRUE(master_commands_apply_config(config({{"vadi", 3}, {"zeta", 1}}), nullptr));
  EXPECT_EQ(table(), "vadi0+ vadi1+ vadi2+ zeta0+ ");
  await_starts("vadi", 3);
  std::set<std::string> args;  // the children log in any order
  for (const std::string& line : starts("vadi")) args.insert(line.substr(line.find(" -s")));
  EXPECT_EQ(args, (std::set<std::string>{" -s -i 0", " -s -i 1", " -s -i 2"}));
  await_starts("zeta", 1);
  // 3 -> 1 stops indices 1 and 2; a program no longer configured stops.
  ASSERT_TRUE(master_commands_apply_config(config({{"vadi", 1}}), nullptr));
  EXPECT_EQ(table(), "vadi0+ ");
  EXPECT_EQ(log_count("Stop instance: vadi1"), 1u);
  EXPECT_EQ(log_count("Unable to open event"), 0u);  // all ended on their events
  // 1 -> 3 starts indices 1 and 2 again.
  ASSERT_TRUE(master_commands_apply_config(config({{"vadi", 3}}), nullptr));
  EXPECT_EQ(table(), "vadi0+ vadi1+ vadi2+ ");
  // An empty configuration stops every client.
  ASSERT_TRUE(master_commands_apply_config(config({}), nullptr));
  EXPECT_EQ(table(), "");
}

TEST_F(MasterInstances, FailedStartIsReportedAndTheRestStillDone) {
  install("beta");
  master_proto::config_error_details details;
  EXPECT_FALSE(master_commands_apply_config(config({{"alpha", 1}, {"beta", 2}, {"../x", 1}}), &details));
  EXPECT_EQ(table(), "beta0+ beta1+ ");
  ASSERT_EQ(details.missing_components_size(), 2);
  EXPECT_EQ(details.missing_components(0), "../x");
  EXPECT_EQ(details.missing_components(1), "alpha");
  EXPECT_NE(log().find("File " + base("qx-alpha.exe") + " is unavailable"), std::string::npos);
  // Nothing outside the base directory was looked at for "../x".
  EXPECT_EQ(log().find("qx-../x.exe"), std::string::npos);
}

TEST_F(MasterInstances, FailedComponentCheckChangesNothing) {
  install("vadi");
  ASSERT_TRUE(master_commands_apply_config(config({{"vadi", 1}}), nullptr));
  master_proto::config_input c = config({{"vadi", 2}});
  component_proto::component_info* info = c.mutable_client(0)->mutable_info();
  info->set_name("vadi-pkg");
  info->set_type(component_proto::package);
  info->set_version("1.0");
  info->mutable_file()->set_name("f");
  info->mutable_file()->set_sha1(std::string(40, '0'));
  info->add_version_command()->set_command_line(base("no-such-program").c_str());
  master_proto::config_error_details details;
  EXPECT_FALSE(master_commands_apply_config(c, &details));
  ASSERT_EQ(details.missing_components_size(), 1);
  EXPECT_EQ(details.missing_components(0), "vadi-pkg");
  EXPECT_EQ(table(), "vadi0+ ");
  EXPECT_NE(last_health().find("Unable to determine version for component vadi-pkg"), std::string::npos);
}

TEST_F(MasterInstances, ComponentVersionsDecide) {
  install("vadi");
  put("vadi.version", "2.0.1");
  // A program that a component name with a folder would reach.
  std::filesystem::create_directory(base("qx-sub"));
  ASSERT_EQ(symlink(qx_test::helper_path("master_client").c_str(), base("qx-sub/qx-vadi.exe").c_str()), 0);
  put("qx-sub/vadi.version", "2.0.1");
  struct Case {
    const char* what;
    component_proto::component_type type;
    const char* name;     // component name (an executable's program)
    const char* command;  // package version command, or NULL
    const char* required;
    bool ok;
  } cases[] = {
      {"exe newer", component_proto::executable, "vadi", nullptr, "1.5", true},
      {"exe equal text", component_proto::executable, "vadi", nullptr, "2.0.1", true},
      {"exe older", component_proto::executable, "vadi", nullptr, "2.1", false},
      {"exe missing", component_proto::executable, "nothere", nullptr, "1.0", false},
      {"exe name with a folder", component_proto::executable, "sub/qx-vadi", nullptr, "1.0", false},
      {"package", component_proto::package, "pkg", "/bin/echo 3.1", "3.0", true},
      {"package prints nothing", component_proto::package, "pkg", "/bin/true", "3.0", false},
  };
  for (const Case& c : cases) {
    master_proto::config_input cfg;
    component_proto::component_info* info = cfg.add_client()->mutable_info();
    cfg.mutable_client(0)->set_name("vadi");
    cfg.mutable_client(0)->set_instance_count(1);
    info->set_name(c.name);
    info->set_type(c.type);
    info->set_version(c.required);
    info->mutable_file()->set_name("f");
    info->mutable_file()->set_sha1(std::string(40, '0'));
    if (c.command) {
      component_proto::component_command* cmd = info->add_version_command();
      cmd->set_command_line(c.command);
      cmd->add_success_codes(0);
    }
    master_proto::config_error_details d;
    EXPECT_EQ(check_components(cfg, &d), c.ok) << c.what;
    EXPECT_EQ(d.missing_components_size(), c.ok ? 0 : 1) << c.what;
  }
}

TEST_F(MasterInstances, ChildArgumentsAndUpdaterOnlyOnce) {
  static char prog[] = "/opt/qx/qx-master-remote.exe", i[] = "-i", n[] = "5", h[] = "-H", host[] = "h";
  static char* argv[] = {prog, i, n, h, host, nullptr};
  master_commands_store_params(5, argv);
  install("updater-remote");
  ASSERT_TRUE(master_commands_start_updater());
  ASSERT_TRUE(master_commands_start_updater());
  EXPECT_EQ(table(), "updater0+ ");
  await_starts("updater-remote", 1);
  std::string line = starts("updater-remote")[0];
  EXPECT_NE(line.find(" -s -i 0unified -H h"), std::string::npos) << line;  // own "-i 5" dropped
  EXPECT_EQ(starts("updater-remote").size(), 1u);
}

TEST_F(MasterInstances, UnresponsiveChildIsEndedByForce) {
  s.mode = QEL_MODE_AGENT;  // the event is named after the program
  install("stub", "ignore");
  master_instances_set_stop_wait_ms(200);
  ASSERT_TRUE(master_commands_apply_config(config({{"stub", 1}}), nullptr));
  await_starts("stub", 1);
  pid_t pid = (pid_t)master_instances()[0].process.pid;
  auto t0 = std::chrono::steady_clock::now();
  master_commands_stop_all_instances();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  // Ended: gone, or a zombie that its keeper has not reaped yet.
  EXPECT_TRUE(qx_test::pid_ends_within(pid, 0)) << "the client runs on";
  EXPECT_EQ(master_instances()[0].process.pid, 0u);
}

// Clients that do not end on their event are all asked first and then
// share one stop wait: each gets the whole wait, the stop takes one wait,
// not one per client; each keeps its own log lines.
TEST_F(MasterInstances, ClientsThatIgnoreTheirEventShareOneStopWait) {
  const int n = 5;
  const auto wait = std::chrono::milliseconds(1500);
  std::vector<pid_t> pids = start_ignoring(n, wait);
  auto t0 = std::chrono::steady_clock::now();
  master_commands_stop_all_instances();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, wait - std::chrono::milliseconds(10)) << "the clients had their wait";
  // One wait, and slack for the kills that grows with the load (below n
  // waits on an idle machine).
  auto bound = wait + std::chrono::milliseconds(qx_test::load_scaled_ms(2 * (int)wait.count()));
  EXPECT_LT(took, bound) << "one wait for all, not " << n << " waits one after another";
  for (pid_t pid : pids) EXPECT_TRUE(qx_test::pid_ends_within(pid, 0)) << pid << " runs on";
  for (int i = 0; i < n; i++) {
    std::string id = "stub" + std::to_string(i);
    EXPECT_EQ(log_count("QMS00316I [windows_stop_instance] Stop instance: " + id + "\n"), 1u) << id;
  }
  EXPECT_EQ(log_count("QMS00336D [ask_to_end] Wait complete: (258)"), (size_t)n) << log();
}

// Every road that stops several instances stops them together: clients
// that ignore their event each get the whole stop wait, and the road takes
// one wait (and the starts after it), not one wait per client.
TEST_F(MasterInstances, EveryRoadStopsSeveralInOneStopWait) {
  const int n = 9;
  const auto wait = std::chrono::milliseconds(1500);
  struct Road {
    const char* what;
    int stopped;  // how many clients the road stops
    void (*run)(const master_proto::config_input& lowered);
  } roads[] = {
      {"master_config lowering the count", n - 1,
       [](const master_proto::config_input& lowered) { EXPECT_TRUE(master_commands_apply_config(lowered, nullptr)); }},
      {"restart_all", n, [](const master_proto::config_input&) { EXPECT_TRUE(master_commands_restart_all()); }},
      {"rollback", n, [](const master_proto::config_input&) { EXPECT_TRUE(master_commands_rollback_update("stub")); }},
      {"restart of a program", n,
       [](const master_proto::config_input&) { EXPECT_TRUE(master_commands_restart_program("stub")); }},
  };
  start_ignoring(n, wait);
  size_t started = n;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    std::vector<pid_t> stopping;
    for (const master_instance& r : master_instances())
      if (r.index >= (uint32_t)(n - road.stopped)) stopping.push_back((pid_t)r.process.pid);
    size_t waited = log_count("QMS00336D [ask_to_end] Wait complete: (258)");
    auto t0 = std::chrono::steady_clock::now();
    road.run(config({{"stub", 1}}));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(took, wait - std::chrono::milliseconds(10)) << "the clients had their wait";
    // One wait, and slack for the kills and starts that grows with the load.
    auto bound = wait + std::chrono::milliseconds(qx_test::load_scaled_ms(2 * (int)wait.count()));
    EXPECT_LT(took, bound) << "took " << took.count() << " ms: one wait for all, not " << road.stopped
                           << " waits of " << wait.count() << " ms one after another";
    EXPECT_EQ(log_count("QMS00336D [ask_to_end] Wait complete: (258)") - waited, (size_t)road.stopped)
        << "each stopped client was asked and waited for";
    for (pid_t pid : stopping) EXPECT_TRUE(qx_test::pid_ends_within(pid, 0)) << pid << " still runs";
    // Back to n running clients, each with its event, for the next road:
    // the road restarted those it stopped, or the apply starts them.
    ASSERT_TRUE(master_commands_apply_config(config({{"stub", (uint32_t)n}}), nullptr));
    started += (size_t)road.stopped;
    await_starts("stub", started);
  }
}

// A process that outlives its forced end (frozen: its kill takes effect
// only when it thaws) keeps its instance as ending: a restart starts no
// second copy beside it, and one after the first has ended does.
TEST_F(MasterInstances, InstanceOutlivingItsForcedEndIsNotStartedTwice) {
  install("calm");
  master_instances_set_stop_wait_ms(100);
  master_child_set_end_wait_ms(300);
  ASSERT_TRUE(master_commands_apply_config(config({{"calm", 1}}), nullptr));
  await_starts("calm", 1);
  pid_t pid = (pid_t)master_instances()[0].process.pid;
  {
    qx_test::FrozenProcess frozen(pid);
    if (!frozen.ok()) {
      master_child_set_end_wait_ms(MASTER_END_WAIT_MS);
      GTEST_SKIP() << "no frozen process on this host: " << frozen.why();
    }
    EXPECT_FALSE(master_commands_restart_instance("calm0")) << "started while the first copy still runs";
    EXPECT_EQ(master_instances()[0].process.pid, 0u) << "a second copy of calm0 runs beside pid " << pid;
    EXPECT_EQ(log_count("Instance calm0 is kept as ending until process " + std::to_string(pid) + " has ended"), 1u)
        << log();
    EXPECT_NE(last_health().find("Instance calm0 is not started: its process " + std::to_string(pid) +
                                 " is still ending"),
              std::string::npos)
        << last_health();
    EXPECT_EQ(kill(pid, 0), 0) << "the frozen process ended";
    frozen.thaw();
    EXPECT_TRUE(qx_test::pid_ends_within(pid, qx_test::load_scaled_ms(10000))) << "the thawed process lives on";
  }
  master_child_set_end_wait_ms(MASTER_END_WAIT_MS);
  EXPECT_TRUE(master_commands_restart_instance("calm0")) << last_health();
  EXPECT_EQ(log_count("Process " + std::to_string(pid) + " of instance calm0 has ended"), 1u) << log();
  await_starts("calm", 2);
}

// A child that outlives its forced end is told as a time-out: the line
// carries no error text, neither the one an unrelated call failed with
// before nor that code read as an errno value.
TEST_F(MasterInstances, ForcedEndTimeOutCarriesNoStaleError) {
  install("calm");
  ASSERT_TRUE(master_commands_apply_config(config({{"calm", 1}}), nullptr));
  await_starts("calm", 1);
  wnq_process& p = master_instances()[0].process;
  std::string pid = std::to_string(p.pid);
  qx_test::FrozenProcess frozen((pid_t)p.pid);
  if (!frozen.ok()) GTEST_SKIP() << "no frozen process on this host: " << frozen.why();
  master_child_terminate(&p);
  plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);  // left by an unrelated failure
  EXPECT_FALSE(master_child_release(&p, 100));
  EXPECT_EQ(log_count("Process " + pid + " has not ended 100 ms after it was terminated\n"), 1u) << log();
  frozen.thaw();
  // The pending kill ends it once thawed; a loaded machine may take a while.
  EXPECT_TRUE(master_child_release(&p, (uint32_t)qx_test::load_scaled_ms(10000))) << log();
}

// An instance kept as ending is released in the wait slice in which its
// process ends, on each road that leaves it without a record: no later
// start of the instance and no later configuration is needed for its
// handles and its keeper to go.
TEST_F(MasterInstances, EndingInstanceIsReleasedInTheSliceItsProcessEnds) {
  struct Road {
    const char* name;
    const char* program;  // its instance 0 outlives its forced end
    std::vector<std::pair<const char*, uint32_t>> before;
    std::function<void()> stop;
  };
  const Road roads[] = {
      {"stop-all at disable", "calm", {{"calm", 1}}, [] { master_commands_disable(); }},
      {"program left the configuration", "tame", {{"other", 1}, {"tame", 1}},
       [this] { EXPECT_TRUE(master_commands_apply_config(config({{"other", 1}}), nullptr)); }},
  };
  struct EndWait {
    ~EndWait() { master_child_set_end_wait_ms(MASTER_END_WAIT_MS); }
  } restore;
  master_instances_set_stop_wait_ms(100);
  master_child_set_end_wait_ms(300);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (auto& [prog, count] : road.before) install(prog);
    ASSERT_TRUE(master_commands_apply_config(config(road.before), nullptr)) << last_health();
    for (auto& [prog, count] : road.before) await_starts(prog, 1);
    std::string id = std::string(road.program) + "0";
    master_instance* rec = master_commands_find_instance(id.c_str());
    ASSERT_NE(rec, nullptr) << table();
    pid_t pid = (pid_t)rec->process.pid;
    pid_t keeper = (pid_t)qx_test::parent_of((int)pid);
    ASSERT_GT(keeper, 1);
    std::string released = "Process " + std::to_string(pid) + " of instance " + id + " has ended";
    {
      qx_test::FrozenProcess frozen(pid);
      if (!frozen.ok()) GTEST_SKIP() << "no frozen process on this host: " << frozen.why();
      road.stop();
      ASSERT_EQ(log_count("Instance " + id + " is kept as ending until process " + std::to_string(pid) + " has ended"),
                1u)
          << log();
      wait_for_events();  // it still runs: kept
      EXPECT_EQ(log_count(released), 0u) << log();
      EXPECT_EQ(kill(keeper, 0), 0) << "the keeper of a running program ended";
      frozen.thaw();
      ASSERT_TRUE(qx_test::pid_ends_within(pid, qx_test::load_scaled_ms(10000))) << "the thawed process lives on";
    }
    wait_for_events();  // the slice in which it has ended
    EXPECT_EQ(log_count(released), 1u) << log();
    EXPECT_TRUE(qx_test::pid_ends_within(keeper, qx_test::load_scaled_ms(10000))) << "its keeper stays";
    // Released: no handle of it is left to wake the next slice.
    size_t idle = log_count("No signalled handles");
    wait_for_events();
    EXPECT_EQ(log_count("No signalled handles"), idle + 1) << log();
  }
}

TEST_F(MasterInstances, RestartProgramByPrefixStopsAllThenStarts) {
  install("vadi");
  install("vadi-remote");
  ASSERT_TRUE(master_commands_apply_config(config({{"vadi", 1}, {"vadi-remote", 1}}), nullptr));
  await_starts("vadi", 1);
  await_starts("vadi-remote", 1);
  ASSERT_TRUE(master_commands_restart_program("vadi"));
  await_starts("vadi", 2);
  await_starts("vadi-remote", 2);
  EXPECT_FALSE(master_commands_restart_instance("nobody0"));
  EXPECT_NE(last_health().find("Unable to restart instance nobody0, instance not found"), std::string::npos);
}

// The controller loop as a supervisor sees it when no controller answers:
// one failed connection, then back to the service loop with a 3 s wait.
qel_loop_ops quiet_loop() {
  qel_loop_ops o = *qel_loop_default_ops();
  o.is_provisioned = [] { return true; };
  o.connect = []() -> qel_socket* { return nullptr; };
  o.close = [](qel_socket*, bool) {};
  o.switch_controller = [](bool) { return false; };
  o.note_connection_failed = [] {};
  o.connect_id_changed = [] { return false; };
  o.sleep_ms = [](uint32_t) { return true; };
  o.random = [] { return 0; };
  o.exit_process = [](int code) { throw LoopExit{code}; };
  return o;
}

TEST_F(MasterInstances, WaitLoopRestartsExitedClientsAndStopsOnTheStopEvent) {
  static qel_loop_ops ops = quiet_loop();
  qel_loop_set_ops(&ops);
  qel_loop_reset_for_test();
  static qel_main_callbacks cbs = {};
  cbs.shutdown_cb = windows_master_commands_shutdown;
  qel_main_set_callbacks(&cbs);
  install("crash", "exit 3");
  install("calm");
  install("updater-remote", "exit 0");
  ASSERT_TRUE(master_commands_apply_config(config({{"calm", 1}, {"crash", 1}}), nullptr));
  ASSERT_TRUE(master_commands_start_updater());
  master_service svc = {};
  ASSERT_EQ(serve(&svc), 0);
  // Passes until the crashing client ran three times (3 passes on an idle
  // machine; a loaded one needs more for the child to run and end).
  for (int i = 0; i < 3 || (i < 100 && starts("crash").size() < 3); i++) master_service_run_pass(&svc);
  EXPECT_GE(starts("crash").size(), 3u);
  EXPECT_GE(log_count("Program crash crash0 with pid"), 2u);
  EXPECT_EQ(starts("calm").size(), 1u);
  EXPECT_EQ(starts("updater-remote").size(), 1u);  // an ended updater is never restarted
  EXPECT_EQ(table().find("updater0"), std::string::npos);
  // The stop control: the slice ends at once, the next pass shuts down.
  plat_event_set(svc.stop_event);
  wait_for_events();
  EXPECT_EQ(qel_shutdown_requested, 1);
  EXPECT_EQ(log_count("Received service stop signal"), 1u);
  try {
    master_service_run_pass(&svc);
    FAIL() << "no shutdown";
  } catch (const LoopExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  for (const master_instance& r : master_instances()) EXPECT_EQ(r.process.pid, 0u) << r.instance_id;
  master_service_set_current(nullptr);
  plat_close(svc.stop_event);
}

// Keepers that are stopped hold up no stop: every client that ignores its
// event is ended by force after the one shared wait, its keeper's help or
// not, and the stop ends then.
TEST_F(MasterInstances, StoppedKeepersHoldUpNoStop) {
  const auto wait = std::chrono::milliseconds(1500);
  std::vector<pid_t> pids = start_ignoring(4, wait), keepers;
  for (pid_t pid : pids) {
    keepers.push_back((pid_t)qx_test::parent_of((int)pid));
    ASSERT_GT(keepers.back(), 1);
    ASSERT_EQ(kill(keepers.back(), SIGSTOP), 0);
  }
  std::atomic<bool> done{false};
  auto t0 = std::chrono::steady_clock::now();
  std::thread stop([&] {
    master_commands_stop_all_instances();
    done = true;
  });
  // The stop wait and 15 s for the kills, which take milliseconds when idle.
  EXPECT_TRUE(qx_test::wait_until([&] { return done.load(); }, (int)wait.count() + 15000))
      << "the stop still ran after its wait and the kills' time";
  auto took = std::chrono::steady_clock::now() - t0;
  for (pid_t k : keepers) kill(k, SIGCONT);
  stop.join();
  EXPECT_GE(took, wait - std::chrono::milliseconds(10));
  for (pid_t pid : pids) EXPECT_TRUE(qx_test::pid_ends_within(pid, 0)) << pid;
}

// A client that dies while its keeper is stopped is seen to have ended
// and is restarted.
TEST_F(MasterInstances, ClientDeadWhileItsKeeperIsStoppedIsRestarted) {
  static qel_loop_ops ops = quiet_loop();
  qel_loop_set_ops(&ops);
  qel_loop_reset_for_test();
  install("calm");
  ASSERT_TRUE(master_commands_apply_config(config({{"calm", 1}}), nullptr));
  await_starts("calm", 1);
  pid_t pid = (pid_t)master_instances()[0].process.pid;
  pid_t keeper = (pid_t)qx_test::parent_of((int)pid);
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(kill(keeper, SIGSTOP), 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  master_service svc = {};
  ASSERT_EQ(serve(&svc), 0);
  for (int i = 0; i < 200 && starts("calm").size() < 2; i++) master_service_run_pass(&svc);
  EXPECT_EQ(starts("calm").size(), 2u) << "not restarted";
  EXPECT_EQ(log_count("Program calm calm0 with pid " + std::to_string(pid) + " crashed"), 1u) << log();
  kill(keeper, SIGCONT);
  master_commands_stop_all_instances();
  master_service_set_current(nullptr);
  plat_close(svc.stop_event);
}

TEST_F(MasterInstances, EmptyTableSlicesSleepAndTimeOut) {
  auto t0 = std::chrono::steady_clock::now();
  wait_for_events();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(log_count("No signalled handles"), 1u);
}

// An idle service run, as the supervisor idles between check-ins: a stop
// event, the library's named shutdown event, no clients. Each waiting slice
// is one sleep; the zero-time polls of the shutdown event between slices
// must not block (they once made and closed an inotify instance each, and
// the close sleeps in the kernel).
TEST_F(MasterInstances, IdleSliceWakesOnce) {
  static qel_loop_ops ops = quiet_loop();
  qel_loop_set_ops(&ops);
  master_service_set_wait_cap(3);  // one slice per pass, whatever the back-off
  qel_loop_reset_for_test();
  ASSERT_TRUE(wnq_system_shutdown_init());
  master_service svc = {};
  svc.name = "qx_agent";
  svc.module_path = "/opt/qx/qx-master.exe";
  svc.stop_event = plat_event_create(nullptr, true, false, nullptr);
  master_service_set_current(&svc);
  master_service_set_slice_ms(20);
  ASSERT_EQ(windows_master_commands_init_service(&svc, 0, nullptr), 0);
  master_service_run_pass(&svc);  // first-use set-up (files) out of the count
  const int passes = 8;
  size_t slices = log_count("No signalled handles");
  long before = qx_test::thread_wakeups();
  for (int i = 0; i < passes; i++) master_service_run_pass(&svc);
  long woken = qx_test::thread_wakeups() - before;
  ASSERT_EQ(log_count("No signalled handles") - slices, (size_t)passes);
  // One wake-up per slice; one spare for a page fault or a log write that
  // had to wait on a loaded machine.
  EXPECT_LE(woken, passes + 1);
  master_service_set_wait_cap(-1);
  master_service_set_current(nullptr);
  plat_close(svc.stop_event);
  wnq_system_reset_state();
}

}  // namespace

// The controller loop driven through its operations table: retry and
// fail-over pattern, provisioning failures, packet outcomes, idling with a
// fake clock, shutdown paths and the crash-dump state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "libqel/config.h"
#include "libqel/loop.h"
#include "libqel/main.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

struct Exited {
  int code;
};

struct Fake {
  bool provisioned = true;
  bool provision_ok = true;
  int64_t hint = 42;
  bool request_error = false;
  bool has_backup = true;
  std::deque<bool> connects;  // empty: connect fails
  bool checkin_ok = true;
  std::deque<int> packets;    // kinds; empty: no packet
  int request_result = 0;
  std::deque<int> messages;   // handle_message results
  bool send_ok = true;
  bool dump = false;
  bool id_changed = false;  // what connect_id_changed answers
  time_t clock = 1000;
  int random = 0;
  std::vector<std::string> events;
  std::vector<bool> switches;
};
Fake* g;
qel_socket* const SOCK = reinterpret_cast<qel_socket*>(0x1000);

qel_loop_ops fake_ops() {
  qel_loop_ops o{};
  o.is_provisioned = [] { return g->provisioned; };
  o.provision = [](int64_t* hint, bool* re) {
    g->events.push_back("provision");
    if (g->provision_ok) g->provisioned = true;
    *hint = g->hint;
    *re = g->request_error;
    return g->provision_ok;
  };
  o.switch_controller = [](bool to_backup) {
    g->switches.push_back(to_backup);
    return g->has_backup;
  };
  o.connect = []() -> qel_socket* {
    bool ok = !g->connects.empty() && g->connects.front();
    if (!g->connects.empty()) g->connects.pop_front();
    g->events.push_back(ok ? "connect" : "connect-failed");
    return ok ? SOCK : nullptr;
  };
  o.close = [](qel_socket*, bool clear) { g->events.push_back(clear ? "close-clear" : "close"); };
  o.connect_id_changed = [] { return g->id_changed; };
  o.note_connection_failed = [] {};
  o.send_first_message = [](qel_socket*) {
    g->events.push_back("checkin");
    return g->checkin_ok;
  };
  o.receive_packet = [](qel_socket*) {
    if (g->packets.empty()) return 0;
    int k = g->packets.front();
    g->packets.pop_front();
    return k;
  };
  o.handle_request = [] {
    g->events.push_back("request");
    return g->request_result;
  };
  o.handle_message = [] {
    int r = g->messages.front();
    g->messages.pop_front();
    return r;
  };
  o.make_bad_packet_response = [] {
    g->events.push_back("bad-packet");
    return true;
  };
  o.make_self_update_response = [] { return true; };
  o.send_packet = [](qel_socket*) {
    g->events.push_back("send");
    return g->send_ok;
  };
  o.received_request_name = []() -> const char* { return "master_config"; };
  o.release_large_receive_buffer = [] {};
  o.coredump_find = [](char* buf, uint32_t size) {
    g->events.push_back("dump-find");
    snprintf(buf, size, "/tmp/qx-dump");
    return g->dump;
  };
  o.coredump_send = [](qel_socket* s, const char*) {
    g->events.push_back(s == SOCK ? "dump-send" : "dump-send-elsewhere");
    return true;
  };
  o.coredump_delete = [](const char*) {
    g->events.push_back("dump-delete");
    return true;
  };
  o.sleep_ms = [](uint32_t ms) {
    g->clock += ms / 1000;
    return true;
  };
  o.now = [] { return g->clock; };
  o.random = [] { return g->random; };
  o.exit_process = [](int code) { throw Exited{code}; };
  return o;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &fake;
    memset(&settings, 0, sizeof settings);
    settings.is_master = 1;
    settings.log_config.level = QEL_LOG_INFO;
    qel_cfg = &settings;
    ops = fake_ops();
    qel_loop_set_ops(&ops);
    qel_loop_reset_for_test();
    qel_main_set_callbacks(&cbs);
    qel_shutdown_requested = 0;
  }
  void TearDown() override {
    qel_loop_set_ops(nullptr);
    qel_main_set_callbacks(nullptr);
    qel_cfg = nullptr;
    qel_shutdown_requested = 0;
  }
  Fake fake;
  qel_settings settings;
  qel_loop_ops ops;
  qel_main_callbacks cbs{};
};

// Each failure of a supervisor returns to its service loop with the wait.
// Row: failure number, expected switch (-1 none, 0 primary, 1 backup),
// interval after it.
struct Step {
  int failure;
  int switched_to;
  uint32_t interval;
};

void run_failures(const std::vector<Step>& steps, int random, int64_t lo, int64_t hi_fast,
                  int64_t lo_slow, int64_t hi_slow) {
  for (const Step& st : steps) {
    size_t before = g->switches.size();
    g->random = random;
    ASSERT_EQ(qel_main_start_loop(), 0);
    qel_loop_retry r = qel_loop_retry_state();
    EXPECT_EQ(r.failures, (uint32_t)st.failure);
    EXPECT_EQ(r.interval, st.interval) << "failure " << st.failure;
    if (st.switched_to < 0) {
      EXPECT_EQ(g->switches.size(), before) << "failure " << st.failure;
    } else {
      ASSERT_EQ(g->switches.size(), before + 1) << "failure " << st.failure;
      EXPECT_EQ(g->switches.back(), st.switched_to == 1) << "failure " << st.failure;
    }
    int64_t w = qel_main_wait_seconds();
    if (st.interval == 5) {
      EXPECT_TRUE(w == lo || w == hi_fast) << w;
    } else {
      EXPECT_TRUE(w == lo_slow || w == hi_slow) << w;
    }
  }
}

TEST_F(LoopTest, FailoverPatternWithBackup) {
  std::vector<Step> steps = {{1, -1, 5}, {2, -1, 5}, {3, 1, 5}, {4, -1, 5}, {5, -1, 5},
                             {6, 0, 60}, {7, 1, 60}, {8, 0, 60}};
  // rand() % interval at its lowest and highest: waits 3..7 and 31..90.
  run_failures(steps, 0, 3, 3, 31, 31);
  qel_loop_reset_for_test();
  fake.switches.clear();
  run_failures(steps, 59, 3, 7, 90, 90);
}

TEST_F(LoopTest, FailoverPatternWithoutBackupStaysOnPrimary) {
  fake.has_backup = false;
  // The switch is asked for but changes nothing; the third failure turns slow.
  run_failures({{1, -1, 5}, {2, -1, 5}, {3, 1, 60}, {4, 0, 60}}, 4, 7, 7, 35, 35);
}

TEST_F(LoopTest, ReceivedPacketResetsFailuresButNotController) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_TRUE(qel_loop_retry_state().on_backup);
  fake.connects = {true};
  fake.packets = {2};
  fake.messages = {0};  // qel_idle
  ASSERT_EQ(qel_main_start_loop(), 0);
  qel_loop_retry r = qel_loop_retry_state();
  EXPECT_EQ(r.failures, 0u);
  EXPECT_EQ(r.interval, 5u);
  EXPECT_TRUE(r.on_backup);
  // The connection is kept: the next pass checks in again without connecting,
  // and a failure now counts as the first.
  fake.checkin_ok = false;
  fake.events.clear();
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (std::vector<std::string>{"checkin", "close"}));
  EXPECT_EQ(qel_loop_retry_state().failures, 1u);
}

TEST_F(LoopTest, ProvisioningFailureWaitsForHintAndSwitchesOnRequestError) {
  fake.provisioned = false;
  fake.provision_ok = false;
  fake.hint = 17;
  fake.request_error = true;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(qel_main_wait_seconds(), 17);
  EXPECT_EQ(fake.switches, std::vector<bool>{true});
  fake.request_error = false;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.switches.size(), 1u);
  EXPECT_EQ(qel_loop_retry_state().failures, 0u);  // not a connection failure
}

// Provisioning holds both locks; detecting the host type it needs talks to
// the metadata services, so it runs before they are taken.
TEST_F(LoopTest, TheHostTypeIsDetectedBeforeProvisioningTakesTheLocks) {
  qx_test::TempRoot root;  // the locks' machine
  ASSERT_TRUE(wnq_system_init());
  static int detections, locked;
  detections = locked = 0;
  qel_config_hooks hooks = *qel_config_get_hooks();
  qel_config_hooks saved = hooks;
  hooks.detect_host_type = [] {
    detections++;
    bool free = false;
    std::thread other([&] {
      plat_handle lock = wnq_system_process_lock();
      free = plat_wait(lock, 0) == PLAT_WAIT_OBJECT_0;
      if (free) plat_mutex_release(lock);
    });
    other.join();
    locked += free ? 0 : 1;
    return (uint32_t)QEL_HOST_TYPE_STANDALONE;
  };
  qel_config_set_hooks(&hooks);
  fake.provisioned = false;
  fake.provision_ok = false;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, std::vector<std::string>{"provision"});
  EXPECT_EQ(detections, 1);
  EXPECT_EQ(locked, 0);
  qel_config_set_hooks(&saved);
  wnq_system_reset_state();
}

TEST_F(LoopTest, PacketOutcomes) {
  // A request answered, a packet with neither answered, then a message that idles.
  std::vector<std::string> names;
  static std::vector<std::string>* sent_names;
  sent_names = &names;
  cbs.response_sent_cb = [](const char* n, bool ok) { sent_names->push_back(std::string(n) + (ok ? "+" : "-")); };
  fake.provisioned = false;
  fake.connects = {true};
  fake.packets = {1, 3, 2};
  fake.messages = {0};
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (std::vector<std::string>{"provision", "connect", "checkin", "request",
                                                   "send", "bad-packet", "send"}));
  EXPECT_EQ(names, (std::vector<std::string>{"master_config+", "master_config+"}));
}

// A flood of requests with the library's named shutdown event polled
// between packets, as the programs run: the loop itself never blocks, so
// only the work and the controller's answers set the pace (each poll once
// made and closed an inotify instance, and the close waits in the kernel).
TEST_F(LoopTest, RequestFloodPollsTheShutdownEventWithoutBlocking) {
  qx_test::TempRoot root;  // the shutdown event's machine, closed with it
  static char instance[] = "master";
  settings.instance_id = instance;
  ASSERT_TRUE(wnq_system_shutdown_init());
  ops.sleep_ms = wnq_system_sleep;
  const size_t requests = 200;
  fake.connects = {true};
  fake.packets.assign(requests, 1);
  fake.packets.push_back(2);
  fake.messages = {0};
  wnq_system_sleep(0);  // first-use set-up out of the count
  long before = qx_test::thread_wakeups();
  ASSERT_EQ(qel_main_start_loop(), 0);
  long woken = qx_test::thread_wakeups() - before;
  EXPECT_EQ((size_t)std::count(fake.events.begin(), fake.events.end(), "request"), requests);
  EXPECT_LE(woken, 2);  // spare for a page fault or a log write on a loaded machine
}

// Idling with an open session asks whether the connection identity (the
// certificate files) changed; the session stays while it did not, and is
// closed without clearing cookies when it did, so the next pass opens one
// with the new identity.
TEST_F(LoopTest, IdleClosesTheSessionWhenTheConnectIdChanged) {
  ops.connect_id_changed = [] {
    g->events.push_back("id-check");
    return g->id_changed;
  };
  qel_loop_set_ops(&ops);
  fake.connects = {true, true};
  fake.packets = {2, 2, 2};
  fake.messages = {0, 0, 0};
  using V = std::vector<std::string>;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (V{"connect", "checkin", "id-check"}));
  fake.events.clear();
  fake.id_changed = true;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (V{"checkin", "id-check", "close"}));
  fake.events.clear();
  fake.id_changed = false;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (V{"connect", "checkin", "id-check"}));
}

TEST_F(LoopTest, UnregisteringInsideAHandlerClosesTheSessionAfterTheAnswer) {
  // A handler that drops the registration (a failed "qel_register" store,
  // a re-provisioning) still has its answer sent on the open session; the
  // session is closed after it and the loop checks in on a new one.
  qel_main_install_hooks();
  ops.handle_request = [] {
    g->events.push_back("request");
    qel_config_get_hooks()->reset_controller_socket();
    return 0;
  };
  qel_loop_set_ops(&ops);
  fake.connects = {true, true};
  fake.packets = {1, 2};
  fake.messages = {0};
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(fake.events, (std::vector<std::string>{"connect", "checkin", "request", "send", "close",
                                                   "connect", "checkin"}));
}

TEST_F(LoopTest, HandlerResultsOutsideContractEndLoopWith100) {
  fake.connects = {true, true};
  fake.packets = {1};
  fake.request_result = 7;
  EXPECT_EQ(qel_main_start_loop(), 100);
  fake.packets = {2};
  fake.messages = {5};
  qel_main_reset_controller_socket(false);
  EXPECT_EQ(qel_main_start_loop(), 100);
}

TEST_F(LoopTest, ShutdownMessageIsForcedEvenWhenRefused) {
  cbs.shutdown_cb = [] { return false; };
  fake.connects = {true};
  fake.packets = {2};
  fake.messages = {3};
  try {
    qel_main_start_loop();
    FAIL() << "loop returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
}

TEST_F(LoopTest, RefusedGracefulShutdownKeepsRunningAndAsksAgain) {
  static int asked;
  asked = 0;
  cbs.shutdown_cb = [] {
    asked++;
    return false;
  };
  qel_shutdown_requested = 1;
  fake.connects = {true};
  fake.packets = {2};
  fake.messages = {0};
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_GE(asked, 5);  // once per pass
  cbs.shutdown_cb = [] { return true; };
  EXPECT_THROW(qel_main_start_loop(), Exited);
}

TEST_F(LoopTest, UpdaterIdlesItselfThroughIdleCallback) {
  settings.is_master = 0;
  static int calls;
  calls = 0;
  cbs.idle_cb = [](int v) {
    calls++;
    return v == 1 && calls == 3 ? 7 : 0;  // the third call breaks the contract
  };
  fake.connects = {true};
  fake.packets = {2};
  fake.messages = {0};
  qel_main_set_wait_seconds(10);
  time_t start = fake.clock;
  EXPECT_EQ(qel_main_start_loop(), 100);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(fake.clock - start, 2);  // one-second sleeps between calls
}

TEST_F(LoopTest, HandleIdleRunsOutTheWaitInSeconds) {
  settings.is_master = 0;
  qel_main_set_wait_seconds(5);
  time_t start = fake.clock;
  EXPECT_EQ(handle_idle(false, false), 0);
  EXPECT_EQ(fake.clock - start, 5);
  qel_main_set_wait_seconds(-3);
  EXPECT_EQ(handle_idle(false, false), 0);
  EXPECT_EQ(fake.clock - start, 5);
}

TEST_F(LoopTest, UpdaterFailureSleepsTheRetryDelayItself) {
  settings.is_master = 0;
  fake.random = 2;  // wait 2 % 5 + 2 + 1 = 5
  fake.connects = {false, true};
  fake.packets = {2};
  fake.messages = {3};
  time_t start = fake.clock;
  EXPECT_THROW(qel_main_start_loop(), Exited);
  EXPECT_EQ(fake.clock - start, 5);
}

TEST_F(LoopTest, CoredumpOnlyAtDebugLevelWithCompression) {
  settings.log_config.level = QEL_LOG_DEBUG;
  // The dump goes out on the connection just checked in on, before any
  // packet was received on it.
  fake.connects = {true};
  fake.packets = {2};
  fake.messages = {0};
  fake.dump = true;
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "dump-find"), 0);
  settings.compression_level = 6;
  fake.packets = {2};
  fake.messages = {0};
  ASSERT_EQ(qel_main_start_loop(), 0);
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "dump-send"), 1);
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "dump-delete"), 1);
}

}  // namespace

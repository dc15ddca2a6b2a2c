// The Windows system layer base: set-up, shutdown event and sleep, error
// texts, fatal reports, threads and UTF-8 conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_com.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_registry.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

std::string utf8(const std::u16string& in, uint32_t capacity, uint32_t* result) {
  std::string out(capacity + 1, '\x7f');
  *result = qel_utf8_from_wide(in.data(), (int32_t)in.size(), out.data(), capacity);
  return capacity ? std::string(out.c_str()) : std::string();
}

// Runs fn in a child process and returns its exit status.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

qel_settings g_settings;

extern "C" char** environ;

// Starts plat_helper with the arguments; its pid.
pid_t start_plat_helper(std::vector<std::string> args) {
  std::string path = qx_test::helper_path("plat_helper");
  std::vector<char*> argv = {path.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void set_instance(const char* id) {
  g_settings.instance_id = (char*)id;
  qel_cfg = &g_settings;
}

}  // namespace

TEST(Utf8, ConversionTable) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char* what;
    std::u16string in;
    uint32_t capacity;
    std::string out;
    uint32_t result;
  } cases[] = {
      {"ascii", u"abc", 16, "abc", 4},
      {"two-byte and three-byte", u"\u00e9\u20ac", 16, "\xC3\xA9\xE2\x82\xAC", 6},
      {"surrogate pair", u"\U0001F600", 16, "\xF0\x9F\x98\x80", 5},
      {"lone low surrogate", std::u16string(1, (char16_t)0xDC00), 16, fffd, 4},
      {"lone high surrogate at end", std::u16string(u"a") + (char16_t)0xD800, 16, "a" + fffd, 5},
      {"two invalid in a row", std::u16string{(char16_t)0xDC00, (char16_t)0xDC01}, 16, fffd, 4},
      {"valid between invalid", std::u16string{(char16_t)0xDC00, u'x', (char16_t)0xDC01}, 16,
       fffd + "x" + fffd, 8},
      {"high surrogate before a valid unit keeps it",
       std::u16string{(char16_t)0xD800, u'x'}, 16, fffd + "x", 5},
      {"capacity 1, empty input", u"", 1, "", 1},
      {"capacity 1, other input", u"a", 1, "", 0},
      {"does not fit: cut on a whole character", u"ab\u20ac", 5, "ab", 0},
  };
  for (auto& c : cases) {
    uint32_t result;
    std::string got = utf8(c.in, c.capacity, &result);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(Strerror, KnownAndUnknownCodes) {
  EXPECT_STREQ(wnq_system_strerror(5), "(5) Access is denied.");
  EXPECT_STREQ(wnq_system_strerror(0x7654321), "(124076833)");
}

// Every code the stand-in makes of an errno value (a plain call's or a
// process creation's) has its Windows text, so no log line ends in a bare
// number. The general failure, which stands for every errno value without a
// code of its own, carries the system's reason beside its text.
TEST(Strerror, EveryCodeMadeOfAnErrnoHasItsText) {
  for (int err = 0; err < 4096; err++) {
    for (uint32_t code : {plat_error_from_errno(err), plat_creation_error(err)}) {
      std::string prefix = "(" + std::to_string(code) + ") ";
      std::string text = wnq_system_strerror(code);
      EXPECT_TRUE(text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0)
          << "errno " << err << ": " << text;
    }
  }
  struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOSPC, "(112) There is not enough space on the disk."},
      {EROFS, "(19) The media is write protected."},
      {EIO, "(31) A device attached to the system is not functioning. (Input/output error)"},
      {ELOOP, "(31) A device attached to the system is not functioning. (Too many levels of symbolic links)"},
      {EDQUOT, "(31) A device attached to the system is not functioning. (Disk quota exceeded)"},
      {EXDEV, "(31) A device attached to the system is not functioning. (Invalid cross-device link)"},
      {EACCES, "(5) Access is denied."},
  };
  for (auto& c : cases) EXPECT_STREQ(wnq_system_strerror(plat_error_from_errno(c.err)), c.text) << c.err;
  // The reason belongs to the last errno value this thread turned into a
  // code: after another one, or on another thread, 31 is the text alone.
  plat_error_from_errno(EIO);
  plat_error_from_errno(ENOENT);
  EXPECT_STREQ(wnq_system_strerror(31), "(31) A device attached to the system is not functioning.");
  plat_error_from_errno(EIO);
  std::string other;
  std::thread([&] { other = wnq_system_strerror(31); }).join();
  EXPECT_EQ(other, "(31) A device attached to the system is not functioning.");
}

TEST(SystemInit, CreatesLocksAndRecordsRegistryAccessList) {
  qx_test::TempRoot root;
  plat_hkey key;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent\\sub", PLAT_KEY_ALL_ACCESS,
                                &key, nullptr),
            0u);
  plat_reg_close_key(key);
  ASSERT_TRUE(wnq_system_init());
  EXPECT_NE(wnq_system_process_lock(), nullptr);
  EXPECT_NE(wnq_system_machine_lock(), nullptr);
  for (const char* path : {"SOFTWARE\\Vantrel", "SOFTWARE\\Vantrel\\agent\\sub"}) {
    ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, path, PLAT_KEY_READ, &key), 0u);
    char acl[512];
    ASSERT_EQ(plat_reg_get_dacl_text(key, acl, sizeof acl), 0u);
    std::string text = acl;
    EXPECT_NE(text.find("S-1-5-32-544"), std::string::npos) << path << ": " << text;
    EXPECT_NE(text.find("S-1-5-18"), std::string::npos) << text;
    EXPECT_NE(text.find("CURRENT_USER"), std::string::npos) << text;
    plat_reg_close_key(key);
  }
  EXPECT_FALSE(wnq_crash_dump_settings_available);
}

TEST(SystemInit, ComFailureStopsInitButChangedModeDoesNot) {
  qx_test::TempRoot root;
  plat_com_fail_next_initialize((plat_hresult)0x80004005u);
  EXPECT_FALSE(wnq_system_init());
  EXPECT_EQ(wnq_system_machine_lock(), nullptr);
  plat_com_fail_next_initialize(PLAT_RPC_E_CHANGED_MODE);
  EXPECT_TRUE(wnq_system_init());
  plat_com_fail_next_initialize(0);
}

TEST(ShutdownEvent, SecondProcessSharesItAndSignalIsSeenOnce) {
  qx_test::TempRoot root;
  set_instance("master");
  ASSERT_TRUE(wnq_system_init());
  ASSERT_TRUE(wnq_system_shutdown_init());
  // Another process with the same instance id gets the existing event.
  EXPECT_EQ(in_child([] { return execl(qx_test::helper_path("shutdown_probe").c_str(),
                                       "shutdown_probe", "create", "master", (char*)nullptr); }),
            1);
  EXPECT_TRUE(wnq_system_sleep(0)) << "nothing signalled yet";
  EXPECT_EQ(in_child([] { return execl(qx_test::helper_path("shutdown_probe").c_str(),
                                       "shutdown_probe", "signal", "master", (char*)nullptr); }),
            0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qel_sleep(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(qx_test::load_scaled_ms(2000)));
  EXPECT_EQ(qel_shutdown_requested, 1);
  // The event was reset when seen: the next sleep runs its full time.
  EXPECT_TRUE(wnq_system_sleep(50));
  EXPECT_EQ(qel_shutdown_requested, 1);
}

// A seccomp filter that refuses futex_waitv (EPERM, as container runtimes
// answer unlisted calls): the sleep still runs its whole time and asks for
// no shutdown.
TEST(ShutdownEvent, SleepRunsItsTimeWhenFutexWaitvIsRefused) {
  qx_test::TempRoot root;
  set_instance("qx-filtered");
  int r = qx_test::run_in_subreaper(SYS_futex_waitv, EPERM, [] {
    if (!wnq_system_init() || !wnq_system_shutdown_init()) return 1;
    auto t0 = std::chrono::steady_clock::now();
    bool slept = wnq_system_sleep(1000);
    auto took = std::chrono::steady_clock::now() - t0;
    if (!slept) return qel_shutdown_requested ? 2 : 3;
    return took >= std::chrono::milliseconds(1000) ? 0 : 4;
  }, 30000);
  EXPECT_EQ(r, 0) << qx_test::child_outcome(r) << " (2: a false shutdown, 3: the sleep failed, 4: it ended early)";
}

// At start-up the library tells once that waits take a slower road, with
// the call the system refused and its answer; where nothing is refused it
// says nothing.
TEST(ShutdownEvent, RefusedFutexCallIsToldOnceAtStartUp) {
  qx_test::TempRoot root;
  struct table_case {
    int err;  // futex_waitv's answer; 0: allowed
    const char* told;
  } cases[] = {
      {0, nullptr},
      {EPERM, "WNQ00276W [wnq_system_check_waits] Waits take a slower road: futex_waitv refused (Operation "
              "not permitted)"},
      {EAGAIN, "WNQ00276W [wnq_system_check_waits] Waits take a slower road: futex_waitv answered at once "
               "without sleeping (Resource temporarily unavailable)"},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.err);
    int r = qx_test::run_in_subreaper(c.err ? SYS_futex_waitv : -1, c.err, [&] {
      qx_test::log_debug_to_stderr();
      testing::internal::CaptureStderr();
      bool usable = wnq_system_check_waits();
      wnq_system_sleep(10);
      bool again = wnq_system_check_waits();
      std::string log = testing::internal::GetCapturedStderr();
      size_t at = log.find("WNQ00276");
      if (!c.told) return usable && at == std::string::npos ? 0 : 1;
      if (usable || again || log.find(c.told) == std::string::npos) return 2;
      return log.find("WNQ00276", at + 1) == std::string::npos ? 0 : 3;
    }, 30000);
    EXPECT_EQ(r, 0) << "1: told where nothing is refused; 2: not told, or not as it should be; 3: told twice";
  }
}

// Every thread sleeping when the stop comes sees it, though the first to
// see it resets the event; a later sleep runs its whole time.
TEST(ShutdownEvent, EverySleeperAtTheSignalSeesIt) {
  qx_test::TempRoot root;
  set_instance("qx-two-sleepers");
  ASSERT_TRUE(wnq_system_init());
  ASSERT_TRUE(wnq_system_shutdown_init());
  std::atomic<int> asleep{0}, stopped{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; i++) {
    sleepers.emplace_back([&] {
      asleep++;
      if (!wnq_system_sleep(20000)) stopped++;
    });
  }
  while (asleep < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reap(start_plat_helper({"set", "qx-two-sleepers"})), 0);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(stopped, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(qx_test::load_scaled_ms(10000)));
  EXPECT_EQ(qel_shutdown_requested, 1);
  EXPECT_TRUE(wnq_system_sleep(50)) << "the event was reset when seen";
}

// The shutdown-aware sleep runs its whole time whatever other processes do
// with named objects meanwhile: many wait on events of their own, others
// open and close this process's event, set events of their own and take
// the machine lock. The sleep runs on a new thread, as an upload's does.
TEST(ShutdownEvent, OtherProcessesUsingNamedObjectsDoNotShortenASleep) {
  qx_test::TempRoot root;
  set_instance("qx-sleeper");
  ASSERT_TRUE(wnq_system_init());
  ASSERT_TRUE(wnq_system_shutdown_init());
  std::vector<pid_t> crowd;
  for (int i = 0; i < 140; i++) crowd.push_back(start_plat_helper({"wait", "qx-crowd-" + std::to_string(i), "60000"}));
  for (int i = 0; i < 140; i++) {
    // Waiting once its event exists (or ended, which the sleep must survive too).
    std::string name = "qx-crowd-" + std::to_string(i);
    plat_handle ev = nullptr;
    for (int tries = 0; tries < 2000 && !(ev = plat_event_open(name.c_str())); tries++) {
      if (waitpid(crowd[i], nullptr, WNOHANG) == crowd[i]) {
        crowd[i] = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ev) plat_close(ev);
  }
  std::atomic<bool> sleeping{true};
  std::thread users([&] {
    while (sleeping) EXPECT_EQ(reap(start_plat_helper({"use", "qx-sleeper", "5"})), 0);
  });
  for (uint32_t ms : {1500u, 300u}) {
    bool slept = false;
    double took = 0;
    std::thread([&] {
      auto t0 = std::chrono::steady_clock::now();
      slept = wnq_system_sleep(ms);
      took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }).join();
    EXPECT_TRUE(slept) << ms;
    EXPECT_GE(took, ms) << "ended early";
  }
  sleeping = false;
  users.join();
  EXPECT_EQ(qel_shutdown_requested, 0);
  for (int i = 0; i < 140; i++) {
    if (crowd[i] < 0) continue;
    plat_handle ev = plat_event_open(("qx-crowd-" + std::to_string(i)).c_str());
    if (ev) {
      plat_event_set(ev);
      plat_close(ev);
    }
    reap(crowd[i]);
  }
}

TEST(ShutdownEvent, WithoutEventSleepsArePlain) {
  EXPECT_TRUE(wnq_system_sleep(0));
  EXPECT_TRUE(qel_sleep(0));
  EXPECT_EQ(qel_shutdown_requested, 0);
}

TEST(FatalReportDeathTest, WritesStandardErrorAndEventLog) {
  qx_test::TempRoot root;
  wnq_system_set_program_tag("qx-test.exe");
  EXPECT_DEATH(qel_die(12, "malloc()"), "^qx-test.exe: \\(12\\) malloc\\(\\)\n");
  std::string log = qx_test::read_file(root.file("eventlog/Application.log"));
  EXPECT_NE(log.find("qx-test.exe"), std::string::npos) << log;
  EXPECT_NE(log.find("malloc()"), std::string::npos) << log;
  EXPECT_NE(log.find("E0000001"), std::string::npos) << log;
}

TEST(Threads, ThreadInitialisesComForItselfAndReturnsItsCode) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  auto fn = [](void*) -> uint32_t {
    // COM is already set up for this thread: a second initialisation says so.
    return plat_com_initialize(PLAT_COINIT_MULTITHREADED) == PLAT_S_FALSE ? 41 : 1;
  };
  EXPECT_EQ(qel_thread_join(qel_thread_create(fn, nullptr)), 41u);
}

TEST(Threads, ComFailureIsLoggedAndThreadStillRuns) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  testing::internal::CaptureStderr();
  plat_com_fail_next_initialize((plat_hresult)0x80070005u);  // Win32 facility, code 5
  auto fn = [](void*) -> uint32_t { return 3; };
  EXPECT_EQ(qel_thread_join(qel_thread_create(fn, nullptr)), 3u);
  plat_com_fail_next_initialize(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WNQ00263W [wnq_system_thread_proc] COM initialization failed for thread"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(5) Access is denied."), std::string::npos) << err;
}

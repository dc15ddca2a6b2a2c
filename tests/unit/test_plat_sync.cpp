// Kernel objects of the platform stand-in: named events and the machine
// mutex across processes, mutex recursion and exclusion, waits over several
// objects, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/plat_sync.h"
#include "tests/unit/support/helper_child.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

extern char** environ;

namespace {

using qx_test::finish;
using qx_test::read_line;
using qx_test::run_helper;
using qx_test::spawn_helper;
using child = qx_test::helper_child;

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

}  // namespace

TEST(PlatSync, NamedEventIsSetByAnotherProcessAndWakesTheWaiterAtOnce) {
  qx_test::TempRoot root;
  bool existed = true;
  plat_handle ev = plat_event_create("qx-inst-1", true, false, &existed);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat_wait(ev, 0), PLAT_WAIT_TIMEOUT);

  // The set begins at set_begun; a wait that ends before it ended early.
  auto t0 = clock_type::now();
  std::atomic<double> set_begun{1e9};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_begun = ms_since(t0);
    EXPECT_EQ(run_helper({"set", "qx-inst-1"}), 0);
  });
  double cpu0 = thread_cpu_ms();
  EXPECT_EQ(plat_wait(ev, (uint32_t)qx_test::load_scaled_ms(10000)), PLAT_WAIT_OBJECT_0);
  double woke = ms_since(t0), cpu = thread_cpu_ms() - cpu0;
  setter.join();
  EXPECT_GE(woke, set_begun.load()) << "the wait ended before the event was set";
  EXPECT_LT(woke - set_begun.load(), qx_test::load_scaled_ms(5000)) << "the set was seen late";
  EXPECT_LT(cpu, 50) << "the wait must sleep, not spin";

  // Manual reset: it stays set until reset.
  EXPECT_EQ(plat_wait(ev, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(plat_event_reset(ev));
  EXPECT_EQ(plat_wait(ev, 0), PLAT_WAIT_TIMEOUT);
  EXPECT_TRUE(plat_close(ev));
}

TEST(PlatSync, NamedEventExistsOnlyWhileAHandleIsOpen) {
  qx_test::TempRoot root;
  EXPECT_EQ(plat_event_open("nobody"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(run_helper({"set", "nobody"}), 2);

  plat_handle ev = plat_event_create("shared", true, true, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(run_helper({"create", "shared"}), 1 + 2) << "existed, and signalled";
  bool existed = false;
  plat_handle again = plat_event_create("shared", true, false, &existed);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(plat_wait(again, 0), PLAT_WAIT_OBJECT_0) << "the same object";
  plat_close(again);
  plat_close(ev);
  EXPECT_EQ(run_helper({"create", "shared"}), 0) << "gone with its last handle";

  // A process that dies holding a set event leaves its file behind; the
  // name is still free and the next object starts afresh.
  EXPECT_EQ(run_helper({"create-set-die", "stale"}), 0);
  EXPECT_TRUE(std::filesystem::exists(root.file("objects/stale.event")));
  EXPECT_EQ(plat_event_open("stale"), nullptr);
  EXPECT_EQ(run_helper({"create-set-die", "stale"}), 0);
  ev = plat_event_create("stale", true, false, &existed);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat_wait(ev, 0), PLAT_WAIT_TIMEOUT);
  plat_close(ev);
}

TEST(PlatSync, ObjectNamesStayInsideTheObjectsFolder) {
  qx_test::TempRoot root;
  plat_handle ev = plat_event_create("../../x/..\\y", true, false, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE(std::filesystem::exists(root.file("objects/%2E.%2F..%2Fx%2F..%5Cy.event")));
  plat_close(ev);
  EXPECT_EQ(plat_event_create(std::string(300, 'a').c_str(), true, false, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILENAME_EXCED_RANGE);
}

TEST(PlatSync, MachineMutexIsReleasedWhenItsHolderDies) {
  qx_test::TempRoot root;
  const char* name = "Global\\qel_lock";
  child holder = spawn_helper({"hold", name});
  ASSERT_EQ(read_line(holder.out), "held");

  plat_handle m = plat_mutex_create(name, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(plat_wait(m, 100), PLAT_WAIT_TIMEOUT);
  EXPECT_EQ(run_helper({"try", name, "0"}), 2);

  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(finish(holder), 0);
  });
  auto t0 = clock_type::now();
  EXPECT_EQ(plat_wait(m, (uint32_t)qx_test::load_scaled_ms(10000)), PLAT_WAIT_ABANDONED_0);
  EXPECT_LT(ms_since(t0), qx_test::load_scaled_ms(5000)) << "the holder's end was seen late";
  killer.join();

  // Recursive for its holder, exclusive for everyone else.
  EXPECT_EQ(plat_wait(m, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(run_helper({"try", name, "50"}), 2);
  EXPECT_TRUE(plat_mutex_release(m));
  EXPECT_EQ(run_helper({"try", name, "0"}), 2);
  EXPECT_TRUE(plat_mutex_release(m));
  EXPECT_FALSE(plat_mutex_release(m));
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_NOT_OWNER);
  EXPECT_EQ(run_helper({"try", name, "0"}), 0) << "a clean release is not abandoned";
  plat_close(m);
}

// Both kinds of mutex: recursive for the owning thread, a time-out for the
// others until the last release; a waiting thread wakes on that release.
TEST(PlatSync, MutexesAreRecursiveAndExcludeOtherThreads) {
  qx_test::TempRoot root;
  for (const char* name : {"", "Global\\qel_lock"}) {
    SCOPED_TRACE(name);
    plat_handle m = plat_mutex_create(name, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(plat_wait(m, 0), PLAT_WAIT_OBJECT_0);
    ASSERT_EQ(plat_wait(m, 0), PLAT_WAIT_OBJECT_0);
    std::atomic<uint32_t> other{PLAT_WAIT_FAILED};
    std::thread t([&] { other = plat_wait(m, 50); });
    t.join();
    EXPECT_EQ(other, PLAT_WAIT_TIMEOUT);
    std::thread([&] { other = plat_mutex_release(m); }).join();
    EXPECT_EQ(other, 0u) << "only the owner releases";

    EXPECT_TRUE(plat_mutex_release(m));
    auto t0 = clock_type::now();
    std::atomic<double> waited{0};
    std::thread waiter([&] {
      other = plat_wait(m, (uint32_t)qx_test::load_scaled_ms(10000));
      waited = ms_since(t0);
      plat_mutex_release(m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(plat_mutex_release(m));
    waiter.join();
    EXPECT_EQ(other, PLAT_WAIT_OBJECT_0);
    EXPECT_LT(waited, 5000);
    EXPECT_GE(waited, 100);
    plat_close(m);
  }
}

TEST(PlatSync, WaitAnyReturnsTheLowestSignalledIndex) {
  qx_test::TempRoot root;
  plat_handle h[4] = {plat_event_create("", true, false, nullptr),
                      plat_event_create("named-1", true, false, nullptr),
                      plat_event_create("named-2", false, false, nullptr),
                      plat_event_create("", false, false, nullptr)};
  for (plat_handle x : h) ASSERT_NE(x, nullptr);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 30), PLAT_WAIT_TIMEOUT);
  plat_event_set(h[3]);
  plat_event_set(h[2]);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_OBJECT_0 + 2);
  // Automatic reset: each wait that sees one consumes it.
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_OBJECT_0 + 3);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_TIMEOUT);
  plat_event_set(h[1]);
  plat_event_set(h[0]);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_OBJECT_0) << "manual reset stays set";
  plat_event_reset(h[0]);
  EXPECT_EQ(plat_wait_multiple(4, h, false, 0), PLAT_WAIT_OBJECT_0 + 1);

  plat_handle bad[2] = {h[0], nullptr};
  EXPECT_EQ(plat_wait_multiple(2, bad, false, 0), PLAT_WAIT_FAILED);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_wait_multiple(0, h, false, 0), PLAT_WAIT_FAILED);
  for (plat_handle x : h) EXPECT_TRUE(plat_close(x));
  EXPECT_FALSE(plat_close(nullptr));
}

TEST(PlatSync, WaitAllTakesBothLocksOrNeither) {
  qx_test::TempRoot root;
  plat_handle locks[2] = {plat_mutex_create(nullptr, nullptr, nullptr),
                          plat_mutex_create("Global\\qel_lock", nullptr, nullptr)};
  ASSERT_NE(locks[0], nullptr);
  ASSERT_NE(locks[1], nullptr);
  // Another process holds the machine lock: the wait times out and leaves
  // the process lock free.
  child holder = spawn_helper({"hold", "Global\\qel_lock"});
  ASSERT_EQ(read_line(holder.out), "held");
  EXPECT_EQ(plat_wait_multiple(2, locks, true, 100), PLAT_WAIT_TIMEOUT);
  std::atomic<uint32_t> r{PLAT_WAIT_FAILED};
  std::thread([&] {
    r = plat_wait(locks[0], 0);
    plat_mutex_release(locks[0]);
  }).join();
  EXPECT_EQ(r, PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(finish(holder), 0);

  EXPECT_EQ(plat_wait_multiple(2, locks, true, (uint32_t)qx_test::load_scaled_ms(5000)), PLAT_WAIT_ABANDONED_0 + 1);
  for (int i = 0; i < 2; i++) plat_mutex_release(locks[i]);
  // The process lock held by another thread, the machine lock free: the
  // wait-all sleeps until the release, it does not look again and again.
  std::atomic<bool> held{false};
  std::thread owner([&] {
    held = plat_wait(locks[0], 0) == PLAT_WAIT_OBJECT_0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plat_mutex_release(locks[0]);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long woken = qx_test::thread_wakeups();
  EXPECT_EQ(plat_wait_multiple(2, locks, true, (uint32_t)qx_test::load_scaled_ms(5000)), PLAT_WAIT_OBJECT_0);
  EXPECT_LT(qx_test::thread_wakeups() - woken, 30) << "woken once by the release, not every millisecond";
  owner.join();
  for (int i = 0; i < 2; i++) plat_mutex_release(locks[i]);
  EXPECT_EQ(plat_wait_multiple(2, locks, true, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_multiple(2, locks, true, 0), PLAT_WAIT_OBJECT_0) << "recursive";
  EXPECT_EQ(run_helper({"try", "Global\\qel_lock", "0"}), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(plat_mutex_release(locks[1]));
    EXPECT_TRUE(plat_mutex_release(locks[0]));
  }
  EXPECT_EQ(run_helper({"try", "Global\\qel_lock", "0"}), 0);
  plat_close(locks[0]);
  plat_close(locks[1]);
}

TEST(PlatSync, MachineMutexRecordsItsAccessList) {
  qx_test::TempRoot root;
  plat_ace ace = {PLAT_SET_ACCESS, PLAT_MUTEX_ALL_ACCESS, PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                  PLAT_TRUSTEE_IS_SID, PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP, PLAT_SID_LOCAL_SYSTEM};
  plat_acl* acl = nullptr;
  ASSERT_EQ(plat_acl_build(&ace, 1, &acl), 0u);
  plat_security_descriptor sd = {1, true, false, acl};
  plat_handle m = plat_mutex_create("Global\\qel_lock", &sd, nullptr);
  ASSERT_NE(m, nullptr);
  char text[256];
  ASSERT_EQ(plat_mutex_get_dacl_text(m, text, sizeof text), 0u);
  EXPECT_STREQ(text, "S-1-5-18:001F0001:3");
  plat_close(m);
  plat_acl_free(acl);
}

TEST(PlatSync, ThreadHandleIsSignalledAtExitAndKeepsTheCode) {
  qx_test::TempRoot root;
  plat_handle go = plat_event_create(nullptr, true, false, nullptr);
  plat_handle t = nullptr;
  ASSERT_EQ(plat_thread_create(&t, [](void* arg) -> uint32_t {
              plat_wait((plat_handle)arg, PLAT_INFINITE);
              return 0xE0000009u;
            }, go), 0u);
  uint32_t code = 0;
  ASSERT_TRUE(plat_thread_exit_code(t, &code));
  EXPECT_EQ(code, PLAT_STILL_ACTIVE);
  EXPECT_EQ(plat_wait(t, 20), PLAT_WAIT_TIMEOUT);
  plat_event_set(go);
  EXPECT_EQ(plat_wait(t, (uint32_t)qx_test::load_scaled_ms(10000)), PLAT_WAIT_OBJECT_0);
  ASSERT_TRUE(plat_thread_exit_code(t, &code));
  EXPECT_EQ(code, 0xE0000009u);
  EXPECT_NE(plat_handle_id(t), 0u);
  plat_close(t);
  plat_close(go);
}

// Waits on named objects make no inotify instance: they work with
// inotify_init1 refused.
TEST(PlatSync, WaitsOnNamedObjectsMakeNoInotifyInstanceEach) {
  qx_test::TempRoot root;
  plat_handle ev = nullptr, m = nullptr;
  auto setup = [&] {
    ev = plat_event_create("qx-waits", true, false, nullptr);
    m = plat_mutex_create("Global\\qel_lock", nullptr, nullptr);
    if (!ev || !m || plat_wait(ev, 1) != PLAT_WAIT_TIMEOUT) _exit(10);
  };
  auto waits = [&] {
    for (int i = 0; i < 20; i++)
      if (plat_wait(ev, 1) != PLAT_WAIT_TIMEOUT) return 2;
    std::thread([&] { plat_event_set(ev); }).join();
    if (plat_wait(ev, (uint32_t)qx_test::load_scaled_ms(1000)) != PLAT_WAIT_OBJECT_0) return 3;
    plat_handle both[2] = {ev, m};
    if (plat_wait_multiple(2, both, true, (uint32_t)qx_test::load_scaled_ms(1000)) != PLAT_WAIT_OBJECT_0) return 4;
    return plat_mutex_release(m) ? 0 : 5;
  };
  int r = qx_test::run_without_syscalls({SYS_inotify_init1, SYS_inotify_init}, setup, waits);
  EXPECT_EQ(r, 0) << qx_test::child_outcome(r);
  plat_close(ev);
  plat_close(m);
}

// Many threads handing one mutex of each kind to each other: no wake-up is
// lost. After each release, while others wait, the releaser steps aside
// until one of them has taken the mutex: a lost wake-up leaves it free with
// every waiter asleep. Nothing else is timed: neither kind hands the mutex
// to its longest waiter, so a wait that the others outran (a loaded machine
// may keep a woken waiter off the processor until the mutex is taken again)
// waits on as long as they make progress.
TEST(PlatSync, MutexPassesBetweenManyThreadsWithoutLostWakeUps) {
  qx_test::TempRoot root;
  const int bound_ms = qx_test::load_scaled_ms(10000);
  for (const char* name : {"", "Global\\qel_lock"}) {
    SCOPED_TRACE(name);
    plat_handle m = plat_mutex_create(name, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    std::atomic<long> count{0};
    std::atomic<int> waiting{0};
    std::mutex failure_lock;
    std::string failure;
    auto fail = [&](const std::string& what) {
      std::lock_guard<std::mutex> guard(failure_lock);
      failure += what + "\n";
    };
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        std::string who = "thread " + std::to_string(t) + ", take ";
        started++;
        auto gate = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (started.load() < 4 && std::chrono::steady_clock::now() < gate) sched_yield();
        for (int i = 0; i < 300; i++) {
          uint32_t r;
          long seen;
          waiting++;
          do {
            seen = count.load();
            r = plat_wait(m, (uint32_t)bound_ms);
          } while (r == PLAT_WAIT_TIMEOUT && count.load() != seen);
          waiting--;
          if (r != PLAT_WAIT_OBJECT_0) {
            fail(who + std::to_string(i) + ": the wait returned " + std::to_string(r) +
                 (r == PLAT_WAIT_TIMEOUT ? " while no thread took the mutex" : ""));
            return;
          }
          long mine = ++count;
          if (i % 7 == 0) sched_yield();  // held a while: others come to wait
          bool others = waiting.load() > 0;
          plat_mutex_release(m);
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
          while (others && count.load() == mine && waiting.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          if (others && count.load() == mine && waiting.load() > 0)
            fail(who + std::to_string(i) + ": released with others waiting, and none took it in " +
                 std::to_string(bound_ms) + " ms (a lost wake-up)");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(count.load(), 1200);
    plat_close(m);
  }
}

// Many processes wait on named events at once, far more than the kernel
// grants any one user of per-waiter objects (128 inotify instances by
// default): each sees its own event set.
TEST(PlatSync, ManyProcessesWaitOnNamedEventsAtOnce) {
  qx_test::TempRoot root;
  const int n = 300;
  std::vector<pid_t> pids(n, -1);
  std::vector<plat_handle> events(n, nullptr);
  std::vector<int> status(n, -1);
  std::string path = qx_test::helper_path("plat_helper");
  for (int i = 0; i < n; i++) {
    std::string name = "qx-many-" + std::to_string(i);
    const char* argv[] = {path.c_str(), "wait", name.c_str(), "120000", nullptr};
    ASSERT_EQ(posix_spawn(&pids[i], path.c_str(), nullptr, nullptr, (char**)argv, environ), 0);
  }
  // Every helper waits before any event is set: its event exists while it runs.
  for (int i = 0; i < n; i++) {
    std::string name = "qx-many-" + std::to_string(i);
    while (!(events[i] = plat_event_open(name.c_str()))) {
      int st = 0;
      if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (plat_handle ev : events) {
    if (ev) {
      EXPECT_TRUE(plat_event_set(ev));
    }
  }
  std::vector<std::string> failed;
  for (int i = 0; i < n; i++) {
    if (status[i] < 0) {
      int st = 0;
      waitpid(pids[i], &st, 0);
      status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (status[i] != 0) failed.push_back(std::to_string(i) + ":" + std::to_string(status[i]));
    if (events[i]) plat_close(events[i]);
  }
  std::string list;
  for (size_t i = 0; i < failed.size() && i < 10; i++) list += failed[i] + " ";
  EXPECT_TRUE(failed.empty()) << failed.size() << " helpers did not see their event (index:exit) "
                              << list;
}

// A wait-all that times out changes none of its objects: an automatic-reset
// event stays set, an abandoned mutex keeps its mark for the next taker.
TEST(PlatSync, WaitAllThatTimesOutChangesNoObject) {
  qx_test::TempRoot root;
  // The last object is never free: a named mutex another process holds.
  child holder = spawn_helper({"hold", "qx-held"});
  ASSERT_EQ(read_line(holder.out), "held");
  plat_handle blocked = plat_mutex_create("qx-held", nullptr, nullptr);
  ASSERT_NE(blocked, nullptr);
  // A named mutex abandoned by a process that died holding it, an unnamed
  // one abandoned by a thread that ended holding it.
  plat_handle dead = plat_mutex_create("qx-dead", nullptr, nullptr);
  ASSERT_EQ(run_helper({"create-hold-die", "qx-dead"}), 0);
  struct table_case {
    const char* what;
    plat_handle object;
    uint32_t after;
  } cases[] = {
      {"unnamed automatic event", plat_event_create(nullptr, false, true, nullptr), PLAT_WAIT_OBJECT_0},
      {"named automatic event", plat_event_create("qx-auto", false, true, nullptr), PLAT_WAIT_OBJECT_0},
      {"abandoned named mutex", dead, PLAT_WAIT_ABANDONED_0},
      {"abandoned unnamed mutex", plat_mutex_create(nullptr, nullptr, nullptr), PLAT_WAIT_ABANDONED_0},
  };
  std::thread([&] { ASSERT_EQ(plat_wait(cases[3].object, 0), PLAT_WAIT_OBJECT_0); }).join();
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.object, nullptr);
    plat_handle both[2] = {c.object, blocked};
    EXPECT_EQ(plat_wait_multiple(2, both, true, 100), PLAT_WAIT_TIMEOUT);
    EXPECT_EQ(plat_wait_multiple(2, both, true, 0), PLAT_WAIT_TIMEOUT);
    std::atomic<uint32_t> r{PLAT_WAIT_FAILED};
    std::thread([&] {
      r = plat_wait(c.object, 0);
      if (r != PLAT_WAIT_TIMEOUT && std::string(c.what).find("mutex") != std::string::npos)
        plat_mutex_release(c.object);
    }).join();
    EXPECT_EQ(r, c.after);
    plat_close(c.object);
  }
  EXPECT_EQ(finish(holder), 0);
  plat_close(blocked);
}

// A mutex whose owning thread ended is abandoned: the next taker, a later
// thread or one already waiting, gets PLAT_WAIT_ABANDONED_0, and no later
// thread takes it as its own.
TEST(PlatSync, MutexOfAnEndedThreadIsAbandoned) {
  qx_test::TempRoot root;
  for (const char* name : {"", "Global\\qel_lock"}) {
    SCOPED_TRACE(name);
    plat_handle m = plat_mutex_create(name, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // The owner ends; threads that start after it (which may reuse its
    // stack and thread-local storage) find the mutex abandoned, once.
    std::thread([&] { ASSERT_EQ(plat_wait(m, 0), PLAT_WAIT_OBJECT_0); }).join();
    std::atomic<uint32_t> r{PLAT_WAIT_FAILED};
    std::thread([&] {
      r = plat_wait(m, 0);
      if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(m);
    }).join();
    EXPECT_EQ(r, PLAT_WAIT_ABANDONED_0);
    std::thread([&] {
      r = plat_wait(m, 0);
      if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(m);
    }).join();
    EXPECT_EQ(r, PLAT_WAIT_OBJECT_0) << "released cleanly by the taker";

    // A thread already waiting when the owner ends wakes abandoned.
    plat_handle go = plat_event_create(nullptr, true, false, nullptr);
    std::atomic<bool> taken{false};
    std::thread owner([&] {
      taken = plat_wait(m, 0) == PLAT_WAIT_OBJECT_0;
      plat_wait(go, PLAT_INFINITE);
    });
    while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread waiter([&] {
      r = plat_wait(m, (uint32_t)qx_test::load_scaled_ms(20000));
      if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = clock_type::now();
    plat_event_set(go);
    owner.join();
    waiter.join();
    EXPECT_EQ(r, PLAT_WAIT_ABANDONED_0);
    EXPECT_LT(ms_since(t0), qx_test::load_scaled_ms(10000)) << "woken by the owner's end";
    plat_close(go);
    plat_close(m);
  }
}

// A wait-all over a named mutex whose holder process died holding it and a
// mutex another thread of this process holds: the wait-all itself is the
// first to find the holder dead, takes the mutex abandoned, gives it back
// at the time-out, and the next taker still learns it was abandoned.
TEST(PlatSync, TimedOutWaitAllLeavesTheAbandonedMarkOfADeadHolder) {
  qx_test::TempRoot root;
  struct table_case {
    const char* what;
    const char* blocker;  // "" an unnamed mutex
    bool dies_during;     // the holder dies while the wait-all sleeps
  } cases[] = {
      {"unnamed blocker, holder dead before", "", false},
      {"unnamed blocker, holder dies during", "", true},
      {"named blocker, holder dead before", "qx-thread-blocker", false},
      {"named blocker, holder dies during", "qx-thread-blocker", true},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dead_name = std::string("qx-dead-") + std::to_string(&c - cases);
    child holder = spawn_helper({"hold", dead_name});
    ASSERT_EQ(read_line(holder.out), "held");
    plat_handle h[2] = {plat_mutex_create(dead_name.c_str(), nullptr, nullptr),
                        plat_mutex_create(c.blocker, nullptr, nullptr)};
    ASSERT_NE(h[0], nullptr);
    ASSERT_NE(h[1], nullptr);
    plat_handle release = plat_event_create(nullptr, true, false, nullptr);
    std::atomic<bool> held{false};
    std::thread blocker([&] {
      held = plat_wait(h[1], 0) == PLAT_WAIT_OBJECT_0;
      plat_wait(release, (uint32_t)qx_test::load_scaled_ms(60000));
      plat_mutex_release(h[1]);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread killer([&] {
      if (c.dies_during) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(finish(holder), 0);
    });
    if (!c.dies_during) killer.join();
    EXPECT_EQ(plat_wait_multiple(2, h, true, 600), PLAT_WAIT_TIMEOUT);
    if (c.dies_during) killer.join();
    EXPECT_EQ(plat_wait_multiple(2, h, true, 0), PLAT_WAIT_TIMEOUT);
    std::atomic<uint32_t> r{PLAT_WAIT_FAILED};
    std::thread([&] {
      r = plat_wait(h[0], 0);
      if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(h[0]);
    }).join();
    EXPECT_EQ(r, PLAT_WAIT_ABANDONED_0) << "the next taker after the timed-out wait-all (0 means taken clean)";
    plat_event_set(release);
    blocker.join();
    plat_close(release);
    plat_close(h[0]);
    plat_close(h[1]);
  }
}

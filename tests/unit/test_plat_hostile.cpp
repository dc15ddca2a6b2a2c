// Kernel objects of the platform stand-in on hostile hosts: futex calls
// refused by a seccomp filter, a full file system, a mutex holder whose
// end cannot be watched or whose page says nonsense, a system root that
// others can write; and the Windows semantics callers rely on under load:
// a set of a manual-reset event reset at once, a thread's end and its
// mutexes, a wait-all that times out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/plat_answer.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/helper_child.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/pids_limit.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double process_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs a timed wait in a child; 0 when it returned want, slept at least ms
// and used little CPU (all threads of the process), else code (code + 1:
// ended early, code + 2: spun) with the reason recorded.
int timed_wait(uint32_t count, plat_handle* h, uint32_t ms, uint32_t want, int code) {
  double cpu0 = process_cpu_ms();
  auto t0 = clock_type::now();
  uint32_t r = plat_wait_multiple(count, h, false, ms);
  double took = ms_since(t0), cpu = process_cpu_ms() - cpu0;
  if (r != want)
    return qx_test::child_fails(code, "a wait on %u objects for %u ms returned %u (error %u), not %u", count, ms,
                                r, plat_last_error(), want);
  if (took < ms)
    return qx_test::child_fails(code + 1, "a wait on %u objects for %u ms ended after %.1f ms", count, ms, took);
  if (cpu >= ms / 5.0)
    return qx_test::child_fails(code + 2, "a wait on %u objects for %u ms used %.1f ms of CPU", count, ms, cpu);
  return 0;
}

}  // namespace

// Container runtimes and units answer unlisted calls with EPERM (older
// kernels: ENOSYS). Waits on named objects then still sleep their time, use
// no CPU meanwhile and wake on a set; none fails or spins.
TEST(HostilePlatform, WaitsSleepWhenFutexCallsAreRefused) {
  qx_test::TempRoot root;
  struct table_case {
    const char* what;
    std::vector<qx_test::refusal> refused;
  } cases[] = {
      {"futex_waitv ENOSYS", {{SYS_futex_waitv, ENOSYS}}},
      {"futex_waitv EPERM", {{SYS_futex_waitv, EPERM}}},
      {"futex_waitv and FUTEX_WAIT EPERM",
       {{SYS_futex_waitv, EPERM}, {SYS_futex, EPERM, FUTEX_WAIT}, {SYS_futex, EPERM, FUTEX_WAIT_BITSET}}},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    int r = qx_test::run_in_subreaper(c.refused, [] {
      plat_handle named = plat_event_create("qx-refused", true, false, nullptr);
      plat_handle local = plat_event_create(nullptr, true, false, nullptr);
      if (!named || !local)
        return qx_test::child_fails(1, "the events could not be made: error %u, %s", plat_last_error(),
                                    plat_named_failure());
      plat_handle both[2] = {named, local};
      if (int e = timed_wait(1, both, 300, PLAT_WAIT_TIMEOUT, 10)) return e;
      if (int e = timed_wait(2, both, 300, PLAT_WAIT_TIMEOUT, 20)) return e;
      std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plat_event_set(named);
      });
      auto t0 = clock_type::now();
      uint32_t woke = plat_wait_multiple(2, both, false, (uint32_t)qx_test::load_scaled_ms(20000));
      double took = ms_since(t0);
      setter.join();
      if (woke != PLAT_WAIT_OBJECT_0)
        return qx_test::child_fails(30, "the wait for a set returned %u (error %u)", woke, plat_last_error());
      if (took >= 10000) return qx_test::child_fails(31, "the set was seen only after %.0f ms", took);
      return 0;
    }, 60000);
    EXPECT_EQ(r, 0) << qx_test::child_outcome(r);
  }
}

// The waits an idle program makes: on several words, on an fd and a word,
// on words of a named and an unnamed object, on one named object; the CPU
// time and the times the process slept and woke, over all its threads.
namespace {

struct idle_cost {
  double cpu_ms;
  long wakeups;
};

idle_cost idle_waits() {
  plat_handle quit = plat_event_create(nullptr, true, false, nullptr);
  plat_handle other = plat_event_create(nullptr, true, false, nullptr);
  plat_handle named = plat_event_create("qx-idle", true, false, nullptr);
  plat_handle thread = nullptr;
  plat_thread_create(&thread, [](void* q) -> uint32_t { return plat_wait((plat_handle)q, (uint32_t)qx_test::load_scaled_ms(60000)); }, quit);
  rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  double cpu0 = process_cpu_ms();
  plat_handle words[2] = {quit, other}, mixed[2] = {thread, other}, both[2] = {named, other};
  for (int round = 0; round < 2; round++) {
    plat_wait_multiple(2, words, false, 400);
    plat_wait_multiple(2, mixed, false, 400);
    plat_wait_multiple(2, both, false, 400);
    plat_wait(named, 400);
  }
  idle_cost cost{process_cpu_ms() - cpu0, 0};
  getrusage(RUSAGE_SELF, &ru1);
  cost.wakeups = ru1.ru_nvcsw - ru0.ru_nvcsw;
  plat_event_set(quit);
  plat_wait(thread, (uint32_t)qx_test::load_scaled_ms(60000));
  for (plat_handle h : {thread, quit, other, named}) plat_close(h);
  return cost;
}

}  // namespace

// Idle waits where a filter refuses futex_waitv, in any way a filter can
// answer (an error, or an answer at once that a sleep would give), cost at
// most about twice what the same waits cost without the filter, measured
// side by side in CPU time and wake-ups; the refusal is told once.
TEST(HostilePlatform, IdleWaitsCostAboutTheSameWhenFutexWaitvIsRefused) {
  qx_test::TempRoot root;
  std::string result = root.file("cost");
  auto measure = [&](const std::vector<qx_test::refusal>& refused, idle_cost* cost, std::string* note) {
    int r = qx_test::run_in_subreaper(refused, [&] {
      idle_cost c = idle_waits();
      char note[200];
      bool usable = plat_wait_check(note, sizeof note);
      qx_test::write_file(result, std::to_string(c.cpu_ms) + " " + std::to_string(c.wakeups) + "\n" +
                                      (usable ? "" : note));
      return 0;
    }, 120000);
    std::istringstream in(qx_test::read_file(result));
    in >> cost->cpu_ms >> cost->wakeups;
    in.ignore(1);
    std::getline(in, *note);
    return r;
  };
  idle_cost plain{};
  std::string note;
  ASSERT_EQ(measure({}, &plain, &note), 0);
  EXPECT_EQ(note, "") << "a refusal told where nothing is refused";
  struct table_case {
    int err;
    const char* told;
  } cases[] = {
      {EPERM, "futex_waitv refused (Operation not permitted)"},
      {ENOSYS, "futex_waitv refused (Function not implemented)"},
      {EAGAIN, "futex_waitv answered at once without sleeping (Resource temporarily unavailable)"},
      {EINTR, "futex_waitv answered at once without sleeping (Interrupted system call)"},
      {ETIMEDOUT, "futex_waitv answered at once without sleeping (Connection timed out)"},
  };
  for (const table_case& c : cases) {
    int err = c.err;
    SCOPED_TRACE(strerror(err));
    idle_cost refused{};
    // A burst of other work can land on one side of a pair only (a whole
    // test program run beside all the others): a pair over the bounds is
    // measured once more, plain again beside it. A road that spins is
    // over them every time, by far.
    for (int attempt = 0; attempt < 2; attempt++) {
      if (attempt) {
        ASSERT_EQ(measure({}, &plain, &note), 0);
      }
      ASSERT_EQ(measure({{SYS_futex_waitv, err}}, &refused, &note), 0);
      if (refused.cpu_ms <= 2 * plain.cpu_ms + 20 && refused.wakeups <= 2 * plain.wakeups + 30) break;
    }
    EXPECT_EQ(note, c.told);
    EXPECT_LE(refused.cpu_ms, 2 * plain.cpu_ms + 20)
        << "CPU ms of the idle waits with futex_waitv refused, against " << plain.cpu_ms << " without";
    EXPECT_LE(refused.wakeups, 2 * plain.wakeups + 30)
        << "wake-ups of the idle waits with futex_waitv refused, against " << plain.wakeups << " without";
  }
}

// A process limit reached (every thread counts against it): a thread that
// cannot start says so (89, not memory), and a wait over a word and an fd,
// which would sleep on the word in a thread of its own, still sleeps its
// time without spinning and wakes on a set made by another process.
TEST(HostilePlatform, ProcessLimitRefusesThreadsAndWaitsGoOn) {
  qx_test::TempRoot root;
  plat_handle ready = plat_event_create("qx-limited-ready", true, false, nullptr);
  plat_handle go = plat_event_create("qx-limited-go", true, false, nullptr);
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(go, nullptr);
  std::thread setter([&] {
    if (plat_wait(ready, (uint32_t)qx_test::load_scaled_ms(60000)) == PLAT_WAIT_OBJECT_0) plat_event_set(go);
  });
  int r = qx_test::run_under_pids_limit(0, [] {
    plat_handle t = nullptr;
    uint32_t err = plat_thread_create(&t, [](void*) -> uint32_t { return 0; }, nullptr);
    if (err != 89 || plat_last_error() != 89 || t) return 1;
    plat_handle named = plat_event_create("qx-limited-go", true, false, nullptr);
    plat_handle local = plat_event_create(nullptr, true, false, nullptr);
    plat_handle told = plat_event_open("qx-limited-ready");
    if (!named || !local || !told) return 2;
    plat_handle both[2] = {named, local};
    if (int e = timed_wait(2, both, 300, PLAT_WAIT_TIMEOUT, 10)) return e;
    plat_event_set(told);
    auto t0 = clock_type::now();
    if (plat_wait_multiple(2, both, false, (uint32_t)qx_test::load_scaled_ms(30000)) != PLAT_WAIT_OBJECT_0) return 20;
    return ms_since(t0) < 15000 ? 0 : 21;
  }, 90000);
  plat_event_set(ready);  // the setter ends whatever the child did
  setter.join();
  plat_close(ready);
  plat_close(go);
  if (r == qx_test::k_no_pids_cgroup) GTEST_SKIP() << "no pids cgroup can be made here";
  EXPECT_EQ(r, 0) << "1: the refused start was not told as 89; 10: wrong result, 11: ended early, 12: spun; "
                     "20, 21: the set was not seen";
}

// A full file system: making an object fails with the file and the reason
// (no SIGBUS), and works again once there is room.
TEST(HostilePlatform, FullFileSystemFailsObjectCreationWithoutABusError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  qx_test::TempRoot root;
  int r = qx_test::run_in_subreaper({}, [&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return qx_test::child_fails(1, "no private mount namespace: %s", strerror(errno));
    if (mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=64k") != 0)
      return qx_test::child_fails(2, "mounting a small tmpfs on the root: %s", strerror(errno));
    std::string filler = root.file("filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    static char block[4096];
    while (write(fd, block, sizeof block) == (ssize_t)sizeof block) {
    }
    close(fd);
    for (const char* name : {"qx-full", ""}) {
      plat_handle h = *name ? plat_event_create(name, true, false, nullptr)
                            : plat_mutex_create("Global\\qel_lock", nullptr, nullptr);
      const char* what = *name ? "the event" : "the machine mutex";
      if (h) return qx_test::child_fails(3, "%s was made on a full disk", what);
      if (plat_last_error() != 112)  // disk full
        return qx_test::child_fails(4, "%s failed with error %u, not 112", what, plat_last_error());
      std::string said = plat_named_failure();
      std::string file = root.file(*name ? "objects/qx-full.event" : "objects/Global%5Cqel_lock.mutex");
      if (said.find(file) == std::string::npos || said.find("No space left on device") == std::string::npos)
        return qx_test::child_fails(5, "%s failed saying \"%s\", not naming %s and the full disk", what,
                                    said.c_str(), file.c_str());
    }
    unlink(filler.c_str());
    plat_handle h = plat_event_create("qx-full", true, true, nullptr);
    if (!h) return qx_test::child_fails(6, "no event once there was room: %s", plat_named_failure());
    if (plat_wait(h, 0) != PLAT_WAIT_OBJECT_0) return qx_test::child_fails(7, "the event made set was not set");
    plat_close(h);
    return 0;
  }, 60000);
  EXPECT_EQ(r, 0) << qx_test::child_outcome(r) << " (a SIGBUS is the fault this looks for)";
}

// A holder whose end cannot be watched (pidfd_open refused or out of
// descriptors): a wait without time limit still ends when it dies.
TEST(HostilePlatform, DeadHolderIsFoundWhateverPidfdOpenSays) {
  qx_test::TempRoot root;
  for (int err : {EPERM, EMFILE}) {
    SCOPED_TRACE(strerror(err));
    int r = qx_test::run_in_subreaper(SYS_pidfd_open, err, [] {
      plat_handle m = plat_mutex_create("qx-held", nullptr, nullptr);
      qx_test::helper_child holder = qx_test::spawn_helper({"hold", "qx-held"});
      if (!m) return qx_test::child_fails(1, "no mutex: error %u", plat_last_error());
      if (qx_test::read_line(holder.out) != "held") return qx_test::child_fails(2, "the holder did not say it held it");
      std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        qx_test::finish(holder);
      });
      uint32_t got = plat_wait(m, PLAT_INFINITE);
      killer.join();
      if (got != PLAT_WAIT_ABANDONED_0)
        return qx_test::child_fails(3, "the wait returned %u (error %u), not abandoned", got, plat_last_error());
      return 0;
    }, 30000);
    EXPECT_EQ(r, 0) << qx_test::child_outcome(r) << " (still blocked: the wait did not end when the holder died)";
  }
}

// Whatever the page says about the holder, a wait sleeps (it does not
// wake every millisecond) and still ends when the real holder dies.
TEST(HostilePlatform, MutexPageContentMakesNoWaitSpin) {
  qx_test::TempRoot root;
  for (uint32_t holder_field : {0u, 0x3ffffff0u}) {
    SCOPED_TRACE(holder_field);
    plat_handle m = plat_mutex_create("qx-page", nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    qx_test::helper_child holder = qx_test::spawn_helper({"hold", "qx-page"});
    ASSERT_EQ(qx_test::read_line(holder.out), "held");
    int fd = open(root.file("objects/qx-page.mutex").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t* page = (uint32_t*)mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(page, MAP_FAILED);
    __atomic_store_n(&page[3], holder_field, __ATOMIC_SEQ_CST);
    long woken = qx_test::thread_wakeups();
    EXPECT_EQ(plat_wait(m, 500), PLAT_WAIT_TIMEOUT);
    EXPECT_LT(qx_test::thread_wakeups() - woken, 40) << "woke again and again";
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      qx_test::finish(holder);
    });
    auto t0 = clock_type::now();
    EXPECT_EQ(plat_wait(m, (uint32_t)qx_test::load_scaled_ms(20000)), PLAT_WAIT_ABANDONED_0);
    EXPECT_LT(ms_since(t0), qx_test::load_scaled_ms(10000)) << "the holder's end was seen late";
    killer.join();
    plat_mutex_release(m);
    munmap(page, 16);
    close(fd);
    plat_close(m);
  }
}

// Setting a manual-reset event releases every thread waiting at that
// moment, also when the event is reset right after.
TEST(HostilePlatform, SetReleasesEveryWaiterEvenWhenResetAtOnce) {
  qx_test::TempRoot root;
  for (const char* name : {"", "qx-pulse"}) {
    SCOPED_TRACE(name);
    plat_handle ev = plat_event_create(name, true, false, nullptr);
    ASSERT_NE(ev, nullptr);
    int missed = 0;
    for (int round = 0; round < 20; round++) {
      std::atomic<int> waiting{0}, released{0};
      std::atomic<pid_t> tids[3] = {};
      std::vector<std::thread> waiters;
      for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
          tids[i] = (pid_t)syscall(SYS_gettid);
          waiting++;
          if (plat_wait(ev, (uint32_t)qx_test::load_scaled_ms(3000)) == PLAT_WAIT_OBJECT_0) released++;
        });
      }
      // Asleep in the wait: each waiter's thread sleeps (on a loaded machine
      // a thread that has counted itself may not have reached its wait for
      // a while), and a few milliseconds more, stretched by the load, for
      // one that sleeps on the way in.
      auto asleep = [&](int i) {
        std::string stat = qx_test::read_file("/proc/self/task/" + std::to_string(tids[i].load()) + "/stat");
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
      };
      qx_test::wait_until([&] { return waiting == 3 && asleep(0) && asleep(1) && asleep(2); }, 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(qx_test::load_scaled_ms(30)));
      plat_event_set(ev);
      plat_event_reset(ev);
      for (auto& t : waiters) t.join();
      missed += 3 - released;
    }
    EXPECT_EQ(missed, 0) << "waiters of 60 that slept on through the set";
    plat_close(ev);
  }
}

// A thread's handle is signalled only once the mutexes it ended holding are
// abandoned: a wait right after finds them free.
TEST(HostilePlatform, ThreadHandleIsSignalledAfterItsMutexesAreAbandoned) {
  qx_test::TempRoot root;
  for (const char* name : {"", "qx-thread-held"}) {
    SCOPED_TRACE(name);
    plat_handle m = plat_mutex_create(name, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    int held = 0;
    for (int round = 0; round < 200; round++) {
      plat_handle t = nullptr;
      ASSERT_EQ(plat_thread_create(&t, [](void* arg) -> uint32_t {
                  return plat_wait((plat_handle)arg, 0);
                }, m), 0u);
      ASSERT_EQ(plat_wait(t, (uint32_t)qx_test::load_scaled_ms(10000)), PLAT_WAIT_OBJECT_0);
      uint32_t r = plat_wait(m, 0);
      if (r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(m);
      else held++;
      plat_close(t);
    }
    EXPECT_EQ(held, 0) << "rounds of 200 in which the ended thread's mutex was still held";
    plat_close(m);
  }
}

// A wait-all that finds a holder dead itself, takes the mutex abandoned
// and then times out on another object leaves the mark for the next taker.
TEST(HostilePlatform, WaitAllThatTimesOutKeepsAnAbandonedMarkItFound) {
  qx_test::TempRoot root;
  qx_test::helper_child blocker = qx_test::spawn_helper({"hold", "qx-blocker"});
  ASSERT_EQ(qx_test::read_line(blocker.out), "held");
  qx_test::helper_child dying = qx_test::spawn_helper({"hold", "qx-dying"});
  ASSERT_EQ(qx_test::read_line(dying.out), "held");
  plat_handle h[2] = {plat_mutex_create("qx-dying", nullptr, nullptr),
                      plat_mutex_create("qx-blocker", nullptr, nullptr)};
  ASSERT_NE(h[0], nullptr);
  ASSERT_NE(h[1], nullptr);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qx_test::finish(dying);
  });
  EXPECT_EQ(plat_wait_multiple(2, h, true, 1000), PLAT_WAIT_TIMEOUT);
  killer.join();
  std::atomic<uint32_t> r{PLAT_WAIT_FAILED};
  std::thread([&] {
    r = plat_wait(h[0], 0);
    if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(h[0]);
  }).join();
  EXPECT_EQ(r, PLAT_WAIT_ABANDONED_0);
  EXPECT_EQ(qx_test::finish(blocker), 0);
  plat_close(h[0]);
  plat_close(h[1]);
}

// A system root that others can write: object files that are symbolic
// links and an objects/ folder that is not ours alone are refused with the
// path and the reason, and nothing behind them is touched.
TEST(HostilePlatform, PlantedObjectFilesAndForeignObjectsFolderAreRefused) {
  qx_test::TempRoot root;
  std::string objects = root.file("objects");
  std::string victim = root.file("victim");
  qx_test::write_file(victim, "precious");
  struct table_case {
    const char* what;
    void (*plant)(const std::string& objects, const std::string& victim);
    const char* named;  // the path the error names, under the root
    const char* reason;
  } cases[] = {
      {"object file is a symlink",
       [](const std::string& o, const std::string& v) { symlink(v.c_str(), (o + "/qx-planted.event").c_str()); },
       "objects/qx-planted.event", "symbolic link"},
      {"lock file is a symlink",
       [](const std::string& o, const std::string& v) { symlink(v.c_str(), (o + "/.lock").c_str()); },
       "objects/.lock", "symbolic link"},
      {"objects is writable by all",
       [](const std::string& o, const std::string&) { chmod(o.c_str(), 0777); }, "objects", "writable by others"},
      {"objects belongs to another user",
       [](const std::string& o, const std::string&) { chown(o.c_str(), 65534, 65534); }, "objects",
       "owned by another user"},
      {"the root is writable by all",
       [](const std::string& o, const std::string&) { chmod(o.substr(0, o.rfind('/')).c_str(), 0777); }, "objects",
       "is writable by others"},
      {"objects is a symlink",
       [](const std::string& o, const std::string&) {
         std::filesystem::create_directory(o + ".elsewhere");
         symlink((o + ".elsewhere").c_str(), o.c_str());
       },
       "objects", "symbolic link"},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(objects);
    std::filesystem::remove_all(objects + ".elsewhere");
    chmod(root.path().c_str(), 0700);
    if (std::string(c.what) != "objects is a symlink") std::filesystem::create_directory(objects);
    if (geteuid() != 0 && std::string(c.what).find("another user") != std::string::npos) continue;
    c.plant(objects, victim);
    EXPECT_EQ(plat_event_create("qx-planted", true, false, nullptr), nullptr);
    EXPECT_EQ(plat_last_error(), 5u);  // access denied
    std::string said = plat_named_failure();
    EXPECT_NE(said.find(root.file(c.named) + ":"), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_EQ(qx_test::read_file(victim), "precious");
  }
  std::filesystem::remove_all(objects);
  std::filesystem::remove_all(objects + ".elsewhere");
  chmod(root.path().c_str(), 01777);  // sticky, as /tmp or a tmpfs: no fault
  plat_handle ev = plat_event_create("qx-planted", true, false, nullptr);
  EXPECT_NE(ev, nullptr) << "a folder of our own works again";
  plat_close(ev);
}

// A call that failed tells something of what it asked for only for the
// errno values that are sure answers; lack of resources and anything not
// listed is "not known now", which ends, deletes or resets nothing.
TEST(HostilePlatform, OnlySureErrnoValuesAreAnswers) {
  const struct {
    int err;
    plat_answer answer;
  } cases[] = {
      {ENOENT, PLAT_GONE},          {ESRCH, PLAT_GONE},           {ECONNRESET, PLAT_GONE},
      {EPIPE, PLAT_GONE},           {EACCES, PLAT_REFUSED},       {EPERM, PLAT_REFUSED},
      {ENOTDIR, PLAT_REFUSED},      {EISDIR, PLAT_REFUSED},       {ELOOP, PLAT_REFUSED},
      {EMFILE, PLAT_NOT_KNOWN_NOW}, {ENFILE, PLAT_NOT_KNOWN_NOW}, {ENOMEM, PLAT_NOT_KNOWN_NOW},
      {EINTR, PLAT_NOT_KNOWN_NOW},  {EAGAIN, PLAT_NOT_KNOWN_NOW}, {EIO, PLAT_NOT_KNOWN_NOW},
      {ENOBUFS, PLAT_NOT_KNOWN_NOW}, {0, PLAT_NOT_KNOWN_NOW},     {-1, PLAT_NOT_KNOWN_NOW},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat_errno_answer(c.err), c.answer) << "errno " << c.err;
    EXPECT_EQ(plat_errno_is_sure(c.err), c.answer != PLAT_NOT_KNOWN_NOW) << "errno " << c.err;
  }
}

// The process record on both roads (with and without pidfds): an end is
// seen by the next wait slice whatever its keeper does, every reader gets
// the same answer, a code once given never changes and the wait is
// signalled only with it, a record ends on a sure sign, terminate fails
// where nothing can act, and random sequences of signs keep all of that.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/frozen_process.h"
#include "tests/unit/support/full_table.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/pid_namespace.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/syscall_trap.h"
#include "tests/unit/support/test_root.h"

namespace {

using qx_test::child_fails;
using qx_test::freezer;

const std::string kChild = qx_test::helper_path("proc_child");
const uint32_t kKilled = 0xE0000009u;
const uint32_t kSlice = 3000;  // the supervisor's waiting slice
const uint32_t kNoCode = 0xFFFFFFFFu;

class ProcessRecord : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

// A created program, its keeper, and an event that is never set, so that
// waits go over two handles as the supervisor's do.
struct started {
  plat_process_information pi{};
  pid_t keeper = 0;
  plat_handle never = nullptr;
};

bool start(const std::string& line, started* s) {
  plat_startup_info si{};
  if (!plat_process_create(line.c_str(), false, 0, nullptr, &si, &s->pi)) return false;
  s->keeper = (pid_t)qx_test::parent_of((int)s->pi.pid);
  s->never = plat_event_create(nullptr, true, false, nullptr);
  return s->keeper > 1 && s->never;
}

void finish(started* s) {
  for (plat_handle h : {s->pi.process, s->pi.thread, s->never})
    if (h) plat_close(h);
  *s = started{};
}

// A wait over the process and the event, as one slice of the supervisor.
uint32_t wait_slice(const started& s, uint32_t ms) {
  plat_handle both[2] = {s.pi.process, s.never};
  return plat_wait_multiple(2, both, false, ms);
}

uint32_t code_of(const started& s) {
  uint32_t code = 0;
  return plat_process_exit_code(s.pi.process, &code) ? code : 0xDEADBEEFu;
}

// Waits (bounded by the load) until pred holds; its last answer.
template <typename F>
bool within(int ms, F pred) {
  for (int64_t left = qx_test::load_scaled_ms(ms); left > 0; left -= 2) {
    if (pred()) return true;
    usleep(2000);
  }
  return pred();
}

// Whether pid is a zombie or gone, read from /proc: unlike a pidfd, this
// also tells the truth where pidfd_open is refused.
bool zombie_or_gone(pid_t pid) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "re");
  if (!f) return errno == ENOENT || errno == ESRCH;
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* at = strrchr(line, ')');
  return at && (at[2] == 'Z' || at[2] == 'X');
}

// What holds a keeper: a stop, or a freezer of either version.
enum class hold { stop, freeze_v1, freeze_v2 };
const char* hold_name(hold h) { return h == hold::stop ? "stopped" : h == hold::freeze_v1 ? "frozen (v1)" : "frozen (v2)"; }
enum { k_no_freezer = 50 };

struct keeper_hold {
  std::unique_ptr<qx_test::FrozenProcess> frozen;
  pid_t keeper = 0;
  bool stopped = false;
  std::string why;
  bool on(pid_t k, hold h) {
    keeper = k;
    if (h == hold::stop) return stopped = kill(k, SIGSTOP) == 0;
    frozen = std::make_unique<qx_test::FrozenProcess>(k, h == hold::freeze_v1 ? freezer::v1 : freezer::v2);
    why = frozen->why();
    return frozen->ok();
  }
  void off() {
    if (stopped) kill(keeper, SIGCONT);
    stopped = false;
    if (frozen) frozen->thaw();
  }
  ~keeper_hold() { off(); }
};

// The program ends while its keeper does not run. The next slice sees it,
// and the readers agree at every moment, from before the first slice on.
int end_while_keeper_held(hold h) {
  started s;
  if (!start("\"" + kChild + "\" sleep 300000", &s)) return child_fails(1, "the creation failed");
  pid_t program = (pid_t)s.pi.pid;
  int rc = 0;
  keeper_hold held;  // thawed, then its group removed once the keeper has gone
  {
    if (!held.on(s.keeper, h)) {
      finish(&s);
      return child_fails(k_no_freezer, "%s", held.why.c_str());
    }
    kill(program, SIGKILL);
    // Ended before the first look: its keeper, held, leaves it a zombie.
    if (!within(10000, [&] { return zombie_or_gone(program); })) rc = child_fails(2, "the program did not end");
    // Both faults are told when both show.
    uint32_t now = rc ? 0 : wait_slice(s, 0), code = code_of(s);
    bool two = !rc && (now == PLAT_WAIT_OBJECT_0) != (code != PLAT_STILL_ACTIVE);
    uint32_t slice = rc ? 0 : wait_slice(s, kSlice);
    if (!rc && slice != PLAT_WAIT_OBJECT_0)
      rc = child_fails(two ? 3 : 4, "%sthe next %u ms slice did not see the end (it gave %u)",
                       two ? "two answers at one moment (the wait timed out, the exit code read it) and " : "",
                       kSlice, slice);
    else if (two)
      rc = child_fails(3, "two answers at one moment: the wait gave %u, the exit code 0x%08X", now, code);
    if (!rc && (code = code_of(s)) != 0x89u) rc = child_fails(5, "killed by SIGKILL, the code reads 0x%08X", code);
  }
  held.off();
  finish(&s);
  return rc;
}

TEST_F(ProcessRecord, EndWhileTheKeeperDoesNotRunIsSeenByTheNextSlice) {
  for (int err : {0, EPERM, EAGAIN}) {
    for (hold h : {hold::stop, hold::freeze_v1, hold::freeze_v2}) {
      std::string what = std::string("keeper ") + hold_name(h) + (err ? ", pidfd_open refused with " : "") +
                         (err ? strerrorname_np(err) : "");
      int rc = qx_test::run_in_subreaper(err ? SYS_pidfd_open : -1, err, [&] { return end_while_keeper_held(h); },
                                         120000);
      if (rc == k_no_freezer) {
        std::printf("%s: skipped (%s)\n", what.c_str(), qx_test::child_outcome(rc).c_str());
        continue;
      }
      EXPECT_EQ(rc, 0) << what << ": " << qx_test::child_outcome(rc);
    }
  }
}

// The keeper's status report held on its way (its send trapped) after the
// keeper reaped the program: until it arrives the code is not known, so
// the wait is not signalled and the exit code reads "still active"; then
// both give the program's own code, which stays.
int report_held() {
  std::atomic<pid_t> keeper{0};
  std::atomic<bool> holding{false}, release{false};
  bool trapped = qx_test::trap_calls({SYS_sendto}, [&](const qx_test::trapped_call& c) {
    if (c.pid != keeper || c.args[2] != 8) return 0;  // only the keeper's last packet
    holding = true;
    for (int64_t left = qx_test::load_scaled_ms(60000); left > 0 && !release; left -= 5) usleep(5000);
    return 0;
  });
  if (!trapped) return child_fails(1, "no user notification: %s", strerror(errno));
  started s;
  plat_startup_info si{};
  std::string line = "\"" + kChild + "\" sleep 300000";
  if (!plat_process_create(line.c_str(), false, PLAT_CREATE_SUSPENDED, nullptr, &si, &s.pi))
    return child_fails(2, "the creation failed");
  keeper = s.keeper = (pid_t)qx_test::parent_of((int)s.pi.pid);
  s.never = plat_event_create(nullptr, true, false, nullptr);
  plat_thread_resume(s.pi.thread);
  kill((pid_t)s.pi.pid, SIGTERM);
  int rc = 0;
  if (!within(10000, [&] { return holding.load(); })) rc = child_fails(3, "the keeper sent no report");
  std::vector<uint32_t> given;
  for (int i = 0; !rc && i < 3; i++) {
    uint32_t w = wait_slice(s, i == 0 ? 0 : 500), code = code_of(s);
    if (w == PLAT_WAIT_OBJECT_0 || code != PLAT_STILL_ACTIVE)
      rc = child_fails(4, "with the report held the wait gave %u and the exit code 0x%08X", w, code);
  }
  release = true;
  uint32_t w = rc ? 0 : wait_slice(s, (uint32_t)qx_test::load_scaled_ms(10000));
  if (!rc && w != PLAT_WAIT_OBJECT_0) rc = child_fails(5, "the report arrived, the wait gave %u", w);
  for (int i = 0; !rc && i < 3; i++) {
    uint32_t code = code_of(s);
    if (code != 128u + SIGTERM) rc = child_fails(6, "the code read 0x%08X, not 0x%08X", code, 128u + SIGTERM);
  }
  finish(&s);
  return rc;
}

TEST_F(ProcessRecord, CodeIsGivenOnlyOnceKnownAndNeverChanges) {
  for (int err : {0, EPERM}) {
    int rc = qx_test::run_in_subreaper(err ? SYS_pidfd_open : -1, err, report_held, 120000);
    EXPECT_EQ(rc, 0) << (err ? "pidfd_open refused: " : "with pidfds: ") << qx_test::child_outcome(rc);
  }
}

// Whether path is /proc/<digits>/stat.
bool is_stat_path(const std::string& path) {
  const char* p = path.c_str();
  if (strncmp(p, "/proc/", 6) != 0) return false;
  p += 6;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') p++;
  return p > digits && strcmp(p, "/stat") == 0;
}

// The start time of the program could not be read at its creation; its
// keeper is killed, the program ends with it, and another process takes
// its pid: the record ends (its code is not known: 0xFFFFFFFF), and
// nothing hits the process that took the pid.
int unpinned_pid_taken() {
  std::atomic<bool> refuse{true};
  bool trapped = qx_test::trap_calls({SYS_openat}, [&](const qx_test::trapped_call& c) {
    return refuse && is_stat_path(qx_test::text_of(c.pid, c.args[1])) ? EMFILE : 0;
  });
  if (!trapped) return child_fails(1, "no user notification: %s", strerror(errno));
  started s;
  plat_startup_info info{};
  std::string line = "\"" + kChild + "\" sleep 300000";
  bool ok = plat_process_create(line.c_str(), false, 0, nullptr, &info, &s.pi);
  refuse = false;
  if (!ok) return child_fails(2, "the creation failed");
  pid_t program = (pid_t)s.pi.pid;
  s.keeper = (pid_t)qx_test::parent_of((int)program);
  s.never = plat_event_create(nullptr, true, false, nullptr);
  siginfo_t si{};
  if (kill(s.keeper, SIGKILL) != 0 || waitid(P_PID, (id_t)s.keeper, &si, WEXITED | WNOWAIT) != 0 ||
      waitpid(program, nullptr, 0) != program)
    return child_fails(3, "the program did not end with its keeper: %s", strerror(errno));
  pid_t other = qx_test::fork_at(program);
  if (other < 0) return child_fails(4, "the pid %d was not given again", (int)program);
  int rc = 0;
  uint32_t w = wait_slice(s, kSlice), code = code_of(s);
  if (w != PLAT_WAIT_OBJECT_0) rc = child_fails(5, "the record says running for good (the wait gave %u)", w);
  else if (code != kNoCode) rc = child_fails(6, "the code of an end nothing told reads 0x%08X", code);
  else if (plat_process_terminate(s.pi.process, kKilled)) rc = child_fails(7, "terminate of the ended record said done");
  finish(&s);
  int status = 0;
  if (waitpid(other, &status, WNOHANG) == other) return child_fails(8, "the process that took the pid was hit");
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  return rc;
}

TEST_F(ProcessRecord, RecordWithoutAStartTimeEndsOnceItsPidIsTaken) {
  int rc = qx_test::run_in_pid_namespace(unpinned_pid_taken, 120000, {{SYS_pidfd_open, EPERM}});
  if (rc == qx_test::k_no_pid_namespace) GTEST_SKIP() << "no pid namespace with a /proc of its own here";
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

// Without pidfds, a program that changed its credentials (so the kernel
// dropped its keeper's death signal) outlives its killed keeper: nothing
// can signal it safely, so terminate fails; it still runs, and once it
// ends the record ends.
int nothing_can_act() {
  started s;
  std::string line = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"" + kChild + "\" sleep 300000";
  if (!start(line, &s)) return child_fails(1, "the creation failed");
  pid_t program = (pid_t)s.pi.pid;
  struct stat st {};
  std::string dir = "/proc/" + std::to_string(program);
  if (!within(10000, [&] { return stat(dir.c_str(), &st) == 0 && st.st_uid == 65534; }) ||
      kill(s.keeper, SIGKILL) != 0)
    return child_fails(2, "no keeper to kill");
  siginfo_t si{};
  waitid(P_PID, (id_t)s.keeper, &si, WEXITED | WNOWAIT);  // left for its reaper
  int rc = 0;
  if (!within(10000, [&] { return qx_test::parent_of((int)program) == getpid(); }))
    rc = child_fails(3, "the program did not come to us");
  if (!rc && plat_process_terminate(s.pi.process, kKilled)) rc = child_fails(4, "terminate said done with nothing to act");
  if (!rc && wait_slice(s, 0) != PLAT_WAIT_TIMEOUT) rc = child_fails(5, "the program runs, the record said ended");
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  uint32_t w = rc ? 0 : wait_slice(s, kSlice);
  if (!rc && w != PLAT_WAIT_OBJECT_0) rc = child_fails(6, "the program was reaped, the wait gave %u", w);
  finish(&s);
  return rc;
}

TEST_F(ProcessRecord, TerminateFailsWhereNothingCanAct) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the program's credentials";
  int rc = qx_test::run_in_subreaper(SYS_pidfd_open, EPERM, nothing_can_act, 120000);
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

}  // namespace

// ---- random sequences of signs ----

// The signs a record is driven through.
enum sign {
  S_STOP, S_CONT, S_FREEZE_V1, S_FREEZE_V2, S_THAW, S_HOLD_REPORT, S_RELEASE_REPORT, S_KILL_KEEPER,
  S_EXIT, S_CRASH, S_NO_DESCRIPTORS, S_TERMINATE, S_COUNT
};
const char* const kSignNames[] = {"stop keeper", "continue keeper", "freeze keeper (v1)", "freeze keeper (v2)",
                                  "thaw keeper", "hold report", "release report", "kill keeper",
                                  "program exits", "program crashes", "no descriptors", "terminate (thread)"};

// The keeper whose report the trap holds while g_hold_report is set.
std::atomic<pid_t> g_keeper{0};
std::atomic<bool> g_hold_report{false};

// One record under random signs and what it has answered so far.
struct driven {
  started s;
  keeper_hold held;
  uint32_t given = PLAT_STILL_ACTIVE;  // the first code given
  bool keeper_killed = false;
  std::string trail;
};

// The invariants at one moment: a code once given stays and the wait is
// signalled from then on; a wait that is signalled comes with a code.
int check(driven& d, const char* when) {
  uint32_t before = code_of(d.s), w = wait_slice(d.s, 0), after = code_of(d.s);
  if (d.given != PLAT_STILL_ACTIVE && (before != d.given || after != d.given))
    return child_fails(10, "%s: the code 0x%08X changed to 0x%08X/0x%08X after %s", when, d.given, before, after,
                       d.trail.c_str());
  if (before != PLAT_STILL_ACTIVE && w != PLAT_WAIT_OBJECT_0)
    return child_fails(11, "%s: a code was given (0x%08X), the wait gave %u after %s", when, before, w, d.trail.c_str());
  if (w == PLAT_WAIT_OBJECT_0 && (after == PLAT_STILL_ACTIVE || (before != PLAT_STILL_ACTIVE && after != before)))
    return child_fails(12, "%s: the wait was signalled, the code read 0x%08X then 0x%08X after %s", when, before,
                       after, d.trail.c_str());
  if (after != PLAT_STILL_ACTIVE) d.given = after;
  return 0;
}

int apply(driven& d, sign g) {
  pid_t program = (pid_t)d.s.pi.pid, keeper = d.s.keeper;
  switch (g) {
    case S_STOP:
      if (!d.held.frozen && !d.keeper_killed) d.held.on(keeper, hold::stop);
      return 0;
    case S_CONT:
    case S_THAW:
      d.held.off();  // a group stays until the round's end: removed once its keeper has gone
      return 0;
    case S_FREEZE_V1:
    case S_FREEZE_V2:
      // Once a round; where no freezer can be made the sign does nothing.
      if (!d.held.frozen && !d.held.stopped && !d.keeper_killed)
        d.held.on(keeper, g == S_FREEZE_V1 ? hold::freeze_v1 : hold::freeze_v2);
      return 0;
    case S_HOLD_REPORT:
    case S_RELEASE_REPORT:
      g_hold_report = g == S_HOLD_REPORT;
      return 0;
    case S_KILL_KEEPER:
      d.held.off();
      d.keeper_killed = kill(keeper, SIGKILL) == 0;
      return 0;
    case S_EXIT:
      kill(program, SIGUSR1);
      return 0;
    case S_CRASH:
      kill(program, SIGSEGV);
      return 0;
    case S_NO_DESCRIPTORS: {
      qx_test::FullTable table;
      return table.full() ? check(d, "without descriptors") : 0;
    }
    case S_TERMINATE: {
      std::thread t([&] { plat_process_terminate(d.s.pi.process, kKilled); });
      int rc = check(d, "beside a terminate");
      t.join();
      return rc;
    }
    default:
      return 0;
  }
}

// The codes an end may have: its own exit, the crash, a terminate, the
// keeper's death as its own, or not known where its keeper died unheard.
bool code_allowed(const driven& d, uint32_t code) {
  return code == 7 || code == 128u + SIGSEGV || code == kKilled || code == 128u + SIGKILL ||
         code == 128u + SIGUSR1 || (d.keeper_killed && code == kNoCode);
}

int drive_one(std::mt19937& rng, driven& d) {
  const char* line = "/bin/sh -c \"trap 'exit 7' USR1; while :; do sleep 0.05; done\"";
  if (!start(line, &d.s)) return child_fails(1, "the creation failed");
  g_keeper = d.s.keeper;
  // The shell sets its trap before its first sleep.
  within(10000, [&] { return qx_test::parent_of((int)d.s.pi.pid) == d.s.keeper; });
  usleep(20000);
  int steps = 1 + (int)(rng() % 8), rc = 0;
  for (int i = 0; i < steps && !rc; i++) {
    sign g = (sign)(rng() % S_COUNT);
    d.trail += std::string(d.trail.empty() ? "" : ", ") + kSignNames[g];
    rc = apply(d, g);
    if (!rc && rng() % 2) usleep(1000 * (rng() % 30));
    if (!rc) rc = check(d, kSignNames[g]);
  }
  // Everything let go and the program ended: the record reaches its end.
  d.held.off();
  g_hold_report = false;
  if (!rc) rc = check(d, "let go");
  plat_process_terminate(d.s.pi.process, kKilled);
  kill((pid_t)d.s.pi.pid, SIGKILL);  // also one that outlived a killed keeper
  uint32_t w = rc ? 0 : wait_slice(d.s, (uint32_t)qx_test::load_scaled_ms(30000));
  if (!rc && w != PLAT_WAIT_OBJECT_0) rc = child_fails(13, "the record did not end (%u) after %s", w, d.trail.c_str());
  if (!rc) rc = check(d, "ended");
  if (!rc && !code_allowed(d, d.given)) rc = child_fails(14, "the code 0x%08X after %s", d.given, d.trail.c_str());
  waitpid((pid_t)d.s.pi.pid, nullptr, WNOHANG);  // one that came to us
  finish(&d.s);
  return rc;
}

int drive_records(unsigned seed, int rounds) {
  bool trapped = qx_test::trap_calls({SYS_sendto}, [&](const qx_test::trapped_call& c) {
    if (c.pid != g_keeper || c.args[2] != 8) return 0;
    for (int64_t left = qx_test::load_scaled_ms(60000); left > 0 && g_hold_report; left -= 2) usleep(2000);
    return 0;
  });
  if (!trapped) return child_fails(2, "no user notification: %s", strerror(errno));
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; i++) {
    driven d;
    int rc = drive_one(rng, d);
    g_hold_report = false;
    g_keeper = 0;
    if (rc) return rc;
  }
  return 0;
}

TEST_F(ProcessRecord, RandomSignsKeepTheInvariants) {
  unsigned seed = (unsigned)std::random_device{}();
  for (int err : {0, EPERM}) {
    int rc = qx_test::run_in_subreaper(err ? SYS_pidfd_open : -1, err, [&] { return drive_records(seed, 24); },
                                       240000);
    EXPECT_EQ(rc, 0) << (err ? "pidfd_open refused" : "with pidfds") << ", seed " << seed << ": "
                     << qx_test::child_outcome(rc);
  }
}

// A job whose keeper is gone, and orders sent to a keeper just before its
// socket closes: every process the program started ends with its job, on
// the road with pidfds and on the road without, and no order is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_crt.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/helper_child.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/syscall_trap.h"
#include "tests/unit/support/test_root.h"

namespace {

class JobAfterKeeper : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

// The program leaves three processes and runs on: one in its process
// group, one in a session of its own, one forked twice into another
// session. Each prints its pid once it got there.
const char* const kLeaveThree =
    "sleep 300 & echo $!; "
    "setsid sh -c 'echo $$; exec sleep 300' & "
    "setsid sh -c 'sleep 300 & echo $!' & "
    "exec sleep 300";

// What /proc shows of pid: its state and start time (state 0: no such
// process). Read by /proc rather than a pidfd, which one road refuses.
struct seen {
  char state = 0;
  unsigned long long started = 0;
};

seen look(pid_t pid) {
  seen s;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return s;
  char line[1024] = {0};
  if (fgets(line, sizeof line, f)) {
    const char* at = strrchr(line, ')');
    unsigned long long skip;
    char state;
    if (at && sscanf(at + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                     &state, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                     &skip, &skip, &skip, &skip, &skip, &skip, &s.started) == 20)
      s.state = state;
  }
  fclose(f);
  return s;
}

// Whether the process first seen as was has ended (a zombie counts, so
// does a later process under its pid) within ms.
bool ended_within(pid_t pid, const seen& was, int ms) {
  for (;;) {
    seen now = look(pid);
    if (now.state == 0 || now.state == 'Z' || now.state == 'X' || now.started != was.started) return true;
    if (ms <= 0) return false;
    usleep(10 * 1000);
    ms -= 10;
  }
}

// Whether pid ends within a bound that grows with the machine's load.
bool ends(pid_t pid, const seen& was) { return ended_within(pid, was, qx_test::load_scaled_ms(3000)); }

// Starts kLeaveThree in a job that kills on close, kills its keeper,
// waits for the program to end with it, then ends the job (terminated,
// or its handle closed): 0 when every process it left has ended.
int keeper_killed_then_job_ended(bool by_close) {
  int out[2];
  if (pipe(out) != 0) return qx_test::child_fails(1, "no pipe");
  const char* args[] = {"-c", kLeaveThree};
  wnq_process p{};
  if (!wnq_system_create_process("/bin/sh", args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, out[1], -1, &p))
    return qx_test::child_fails(2, "the creation failed");
  close(out[1]);
  std::vector<pid_t> left;
  std::vector<seen> was;
  for (int i = 0; i < 3; i++) left.push_back((pid_t)atoi(qx_test::read_line(out[0]).c_str()));
  close(out[0]);
  pid_t keeper = (pid_t)qx_test::parent_of((int)p.pid);
  for (pid_t pid : left) {
    was.push_back(look(pid));
    if (pid <= 1 || was.back().state == 0) return qx_test::child_fails(3, "the program did not say what it left");
  }
  if (keeper <= 1 || kill(keeper, SIGKILL) != 0) return qx_test::child_fails(4, "no keeper to kill");
  if (plat_wait(p.process, qx_test::load_scaled_ms(30000)) != PLAT_WAIT_OBJECT_0)
    return qx_test::child_fails(5, "the program did not end with its keeper");
  for (size_t i = 0; i < left.size(); i++)
    if (ended_within(left[i], was[i], 0)) return qx_test::child_fails(6, "%d ended with the keeper", (int)left[i]);
  if (!by_close && !plat_job_terminate(p.job, 0xE0000009u)) return qx_test::child_fails(7, "terminate failed");
  plat_close(p.job);
  plat_close(p.process);
  const char* what[] = {"in the program's group", "in a session of its own", "forked twice into a session"};
  for (size_t i = 0; i < left.size(); i++)
    if (!ends(left[i], was[i]))
      return qx_test::child_fails(8, "the process %s (%d) runs on after the job was %s", what[i], (int)left[i],
                                  by_close ? "closed" : "terminated");
  return 0;
}

// Ending the job of a killed keeper ends all it left, on both roads; in
// the road with pidfds the test's own process is the creator (no child
// subreaper of its own), in the other a child where pidfd_open is refused.
TEST_F(JobAfterKeeper, EveryProcessEndsWithTheJobAfterItsKeeperWasKilled) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "job closed" : "job terminated");
    int rc = keeper_killed_then_job_ended(by_close);
    EXPECT_EQ(rc, 0) << "with pidfds: " << qx_test::child_outcome(rc);
    rc = qx_test::run_in_subreaper(SYS_pidfd_open, EPERM, [&] { return keeper_killed_then_job_ended(by_close); },
                                   qx_test::load_scaled_ms(120000));
    EXPECT_EQ(rc, 0) << "pidfd_open refused: " << qx_test::child_outcome(rc);
  }
}

// The program ends, leaving a process in a session of its own, in
// a job that does not kill on close. Its keeper reports the end; the
// creator terminates the job (an order to the keeper) and closes the
// keeper's socket with that report unread, while the trap holds the
// keeper's read of the order until the socket is closed. The order must
// be carried out all the same.
int order_before_the_close() {
  std::atomic<pid_t> keeper{0};
  std::atomic<bool> closed{false};
  std::atomic<int> held{0};
  bool trapped = qx_test::trap_calls({SYS_recvfrom}, [&](const qx_test::trapped_call& c) {
    if (keeper == 0 || c.pid != keeper || held > 0) return 0;
    held = 1;
    for (int ms = qx_test::load_scaled_ms(20000); !closed && ms > 0; ms--) usleep(1000);
    return 0;
  });
  if (!trapped) return qx_test::child_fails(1, "no user notification: %s", strerror(errno));
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return qx_test::child_fails(2, "no pipe");
  // The program ends once its standard input closes, after what it left
  // has said its pid from its own session.
  std::string line = "/bin/sh -c \"setsid sh -c 'echo $$; exec sleep 300' & read x; exit 0\"";
  plat_startup_info si{};
  si.flags = PLAT_STARTF_USESTDHANDLES;
  si.std_input = plat_get_osfhandle(in[0]);
  si.std_output = plat_get_osfhandle(out[1]);
  plat_process_information pi{};
  if (!plat_process_create(line.c_str(), false, PLAT_CREATE_SUSPENDED, nullptr, &si, &pi))
    return qx_test::child_fails(3, "the creation failed");
  plat_handle job = plat_job_create();
  if (!job || !plat_job_assign(job, pi.process)) return qx_test::child_fails(4, "no job");
  keeper = (pid_t)qx_test::parent_of((int)pi.pid);
  plat_thread_resume(pi.thread);
  close(in[0]);
  close(out[1]);
  pid_t left = (pid_t)atoi(qx_test::read_line(out[0]).c_str());
  seen was = look(left);
  close(out[0]);
  close(in[1]);
  if (left <= 1 || was.state == 0) return qx_test::child_fails(5, "the program did not say what it left");
  uint32_t code = 1;
  if (plat_wait(pi.process, qx_test::load_scaled_ms(30000)) != PLAT_WAIT_OBJECT_0 ||
      !plat_process_exit_code(pi.process, &code) || code != 0)
    return qx_test::child_fails(6, "the program did not end with 0 (0x%08X)", code);
  if (!plat_job_terminate(job, 0xE0000009u)) return qx_test::child_fails(7, "terminate failed");
  for (int ms = qx_test::load_scaled_ms(20000); held == 0 && ms > 0; ms--) usleep(1000);
  bool was_held = held > 0;
  plat_close(pi.thread);
  plat_close(pi.process);
  plat_close(job);  // the last reference: the keeper's socket closes
  closed = true;
  if (!was_held) return qx_test::child_fails(8, "the keeper never read its order");
  if (!ends(left, was)) return qx_test::child_fails(9, "the order was lost: %d runs on", (int)left);
  return 0;
}

TEST_F(JobAfterKeeper, OrderSentJustBeforeTheSocketClosesIsCarriedOut) {
  int rc = qx_test::run_in_subreaper(-1, 0, order_before_the_close, qx_test::load_scaled_ms(120000));
  EXPECT_EQ(rc, 0) << qx_test::child_outcome(rc);
}

}  // namespace

// A program is taken for ended only on a sure sign: a look at the system
// that fails for lack of resources ends nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libqel/windows/wnq_process.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"

namespace {

const std::string kChild = qx_test::helper_path("proc_child");
const uint32_t kKilled = 0xE0000009u;

class ProcessSigns : public ::testing::Test {
 protected:
  void SetUp() override { qx_test::log_debug_to_stderr(); }
  qx_test::TempRoot root_;
};

// A program that sleeps until it is ended, in a job of its own.
bool start_sleeper(wnq_process* p) {
  const char* args[] = {"sleep", "300000"};
  return wnq_system_create_process(kChild.c_str(), args, 2, nullptr, WNQ_PRIORITY_NONE, true, -1, -1, -1, p);
}

void close_process(wnq_process* p) {
  if (p->process) plat_close(p->process);
  if (p->job) plat_close(p->job);
  *p = wnq_process{};
}

// Every descriptor this process may still open, taken (the soft limit
// lowered to just above what is open), and given back.
class FullTable {
 public:
  FullTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256 < saved_.rlim_cur ? 256 : saved_.rlim_cur;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(2)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~FullTable() { release(); }
  bool full() const { return full_; }
  void release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

// With pidfd_open refused, the descriptor table full for a while: the
// program that runs on is not taken for ended then or later, its code
// reads "still active", and it can be terminated.
int full_table_steps(wnq_process* p) {
  uint32_t code = 0;
  {
    FullTable table;
    if (!table.full()) return qx_test::child_fails(2, "the table could not be filled");
    if (plat_wait(p->process, 100) != PLAT_WAIT_TIMEOUT)
      return qx_test::child_fails(3, "the wait said ended while the table was full");
    if (!plat_process_exit_code(p->process, &code) || code != PLAT_STILL_ACTIVE)
      return qx_test::child_fails(4, "the exit code read 0x%08X while the table was full", code);
    if (wnq_system_process_status_timed(0, p, &code)) return qx_test::child_fails(5, "the status query said ended");
  }
  if (plat_wait(p->process, 100) != PLAT_WAIT_TIMEOUT)
    return qx_test::child_fails(6, "the wait said ended once the table was back");
  if (!plat_process_exit_code(p->process, &code) || code != PLAT_STILL_ACTIVE)
    return qx_test::child_fails(7, "the exit code read 0x%08X once the table was back", code);
  wnq_system_kill_process(p);
  if (!wnq_system_process_status_timed(30, p, &code) || code != kKilled)
    return qx_test::child_fails(8, "terminated, the status is 0x%08X", code);
  return 0;
}

int full_table_during_a_wait() {
  wnq_process p{};
  if (!start_sleeper(&p)) return qx_test::child_fails(1, "the creation failed");
  pid_t pid = (pid_t)p.pid;
  int rc = full_table_steps(&p);
  close_process(&p);  // its job ends it, whatever failed
  if (rc == 0 && !qx_test::pid_ends_within(pid, qx_test::load_scaled_ms(10000)))
    return qx_test::child_fails(9, "the program runs on");
  return rc;
}

TEST_F(ProcessSigns, LookThatFailsForLackOfDescriptorsEndsNothing) {
  for (int err : {EPERM, EAGAIN}) {
    int rc = qx_test::run_in_subreaper(SYS_pidfd_open, err, full_table_during_a_wait, 120000);
    EXPECT_EQ(rc, 0) << "pidfd_open refused with " << strerrorname_np(err) << ": " << qx_test::child_outcome(rc);
  }
}

}  // namespace

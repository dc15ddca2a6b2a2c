// The process lock and the machine lock, within and across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/test_root.h"

namespace {

struct holder {
  pid_t pid;
  FILE* to_child;
};

// Starts lock_holder and waits until it holds both locks.
holder start_holder(const char* arg) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::string path = qx_test::helper_path("lock_holder");
    execl(path.c_str(), path.c_str(), arg, (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char line[16] = {};
  FILE* from_child = fdopen(out[0], "r");
  EXPECT_TRUE(fgets(line, sizeof line, from_child));
  EXPECT_STREQ(line, "locked\n");
  fclose(from_child);
  return {pid, fdopen(in[1], "w")};
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t try_lock_other_thread(void* arg) {
  qel_lock_process();
  ((std::atomic<bool>*)arg)->store(true);
  qel_unlock_process();
  return 7;
}

}  // namespace

TEST(Lock, ProcessLockIsRecursiveAndExcludesOtherThreads) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  qel_lock_process();
  qel_lock_process();
  std::atomic<bool> taken{false};
  qel_thread t = qel_thread_create(try_lock_other_thread, &taken);
  usleep(100 * 1000);
  EXPECT_FALSE(taken.load());
  qel_unlock_process();
  usleep(50 * 1000);
  EXPECT_FALSE(taken.load()) << "released once of twice: still held";
  qel_unlock_process();
  EXPECT_EQ(qel_thread_join(t), 7u);
  EXPECT_TRUE(taken.load());
}

TEST(Lock, MachineLockExcludesOtherProcesses) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  holder h = start_holder("wait");
  EXPECT_EQ(plat_wait(wnq_system_machine_lock(), 200), PLAT_WAIT_TIMEOUT);
  fputs("go\n", h.to_child);
  fclose(h.to_child);
  EXPECT_EQ(wait_exit(h.pid), 0);
  qel_lock_process_and_global();
  qel_unlock_process_and_global();
}

TEST(Lock, LockOfDeadHolderCountsAsTaken) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  holder h = start_holder("exit");
  EXPECT_EQ(wait_exit(h.pid), 0);
  fclose(h.to_child);
  qel_lock_process_and_global();  // must not hang
  qel_unlock_process_and_global();
}

TEST(Lock, LockingBeforeInitIsHarmless) {
  // The logger may run before the Windows layer exists.
  qel_lock_process();
  qel_lock_process_and_global();
  qel_unlock_process_and_global();
  qel_unlock_process();
}

// The process lock and the machine lock, within and across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/test_root.h"
#include "test_log_support.h"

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

// Taken by one thread with nobody else waiting, the process lock costs no
// system call, and a log line (which takes it) reads no process id: with
// reads, writes, polls and getpid refused, locking and logging still work
// and the line carries the right id.
TEST(Lock, UncontendedProcessLockAndLogLineMakeNoSystemCall) {
  qx_test::TempRoot root;
  int pid = 0;
  auto setup = [&] {
    pid = (int)getpid();
    if (!wnq_system_init()) _exit(10);
    log_test::configure(log_test::Config().level(QEL_LOG_INFO).use_stderr(0));
    qel_log_write(__func__, QEL_LOG_INFO, "QEL00001", 0, false, "warm-up");
  };
  auto locked = [&] {
    for (int i = 0; i < 1000; i++) {
      qel_lock_process();
      qel_lock_process();
      qel_unlock_process();
      qel_unlock_process();
    }
    for (int i = 0; i < 100; i++)
      qel_log_write(__func__, QEL_LOG_INFO, "QEL00001", 0, false, "line %d", i);
    std::vector<std::string> texts = log_test::ring_texts();
    std::string want = "[" + std::to_string(pid) + "]: QEL00001I";
    if (texts.empty() || texts.back().find(want) == std::string::npos) return 2;
    return texts.back().find("line 99") == std::string::npos ? 3 : 0;
  };
  int r = qx_test::run_without_syscalls({SYS_read, SYS_write, SYS_poll, SYS_ppoll, SYS_getpid}, setup, locked);
  EXPECT_EQ(r, 0) << qx_test::child_outcome(r);
}

// Taking both locks never holds the process lock while blocked on the
// machine lock: a thread that holds the machine lock and then wants the
// process lock gets it while another thread waits for both.
TEST(Lock, WaitForBothHoldsNeitherWhileBlocked) {
  qx_test::TempRoot root;
  ASSERT_TRUE(wnq_system_init());
  plat_handle machine = wnq_system_machine_lock(), process = wnq_system_process_lock();
  ASSERT_EQ(plat_wait(machine, 0), PLAT_WAIT_OBJECT_0);
  std::atomic<bool> both{false};
  std::thread other([&] {
    qel_lock_process_and_global();
    both = true;
    qel_unlock_process_and_global();
  });
  usleep(200 * 1000);  // the other thread is now waiting for the machine lock
  EXPECT_FALSE(both.load());
  EXPECT_EQ(plat_wait(process, (uint32_t)qx_test::load_scaled_ms(3000)), PLAT_WAIT_OBJECT_0) << "the waiter held the process lock";
  plat_mutex_release(process);
  plat_mutex_release(machine);
  other.join();
  EXPECT_TRUE(both.load());
}

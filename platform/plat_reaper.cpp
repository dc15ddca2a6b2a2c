// Reaping keepers, which are our children, once they have ended: at once
// when a keeper has ended by the time its last handle closes, else by one
// reaper thread that sleeps on the keepers' pidfds (looking at those
// without one every 100 ms) and ends once none has been left for a second.
//
// The list lives on the heap and is never freed: exit() destroys static
// objects while the detached reaper may still run, and a program exits at
// once whatever the reaper is doing. The reaper is woken through an eventfd
// (no condition variable: its destruction at exit would wait for the
// reaper, and a forked copy would wait for a reaper it does not have).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_orphans.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_time.h"

namespace {

struct reap_entry {
  pid_t pid;
  int pidfd;  // -1: looked at by pid
};

struct reap_list {
  std::mutex lock;
  std::vector<reap_entry> entries;
  bool running = false;  // a reaper thread serves the list
  int wake_fd = -1;      // eventfd that wakes it; -1: it looks on its own
};

reap_list& reaps() {
  static reap_list* list = new reap_list();  // never freed: see above
  return *list;
}

// True when the keeper has been reaped (or is no child of ours any more):
// its pidfd is closed then.
bool reap_now(const reap_entry& e) {
  int status = 0;
  if (plat_child_ended_within(e.pid, e.pidfd, 0) == false) return false;
  pid_t got;
  while ((got = waitpid(e.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  plat_started_reaped(e.pid);
  if (e.pidfd >= 0) close(e.pidfd);
  return true;
}

void drain(int fd) {
  uint64_t n;
  while (fd >= 0 && read(fd, &n, sizeof n) > 0) {
  }
}

// Sleeps until a keeper of the list ends or one is added, reaps what
// ended, and ends once none has been left for a second.
void* reaper_main(void*) {
  reap_list& l = reaps();
  std::unique_lock<std::mutex> guard(l.lock);
  int64_t idle_since = -1;
  for (;;) {
    std::erase_if(l.entries, reap_now);
    if (!l.entries.empty()) idle_since = -1;
    else if (idle_since < 0) idle_since = plat_perf_counter_ms();
    else if (plat_perf_counter_ms() - idle_since >= 1000) break;
    std::vector<pollfd> fds;
    int step = l.wake_fd >= 0 ? 1000 : 100;
    for (const reap_entry& e : l.entries) {
      if (e.pidfd >= 0) fds.push_back({e.pidfd, POLLIN, 0});
      else step = 100;
    }
    int wake = l.wake_fd;
    if (wake >= 0) fds.push_back({wake, POLLIN, 0});
    guard.unlock();
    poll(fds.data(), fds.size(), step);
    drain(wake);
    guard.lock();
  }
  l.running = false;
  if (l.wake_fd >= 0) close(l.wake_fd);  // made again with the next reaper: nothing stays open while idle
  l.wake_fd = -1;
  return nullptr;
}

// Starts the reaper thread with every signal blocked; call under the lock.
// Where no thread can be started (a pids limit), the keepers stay listed
// and the next call tries again.
void start_reaper(reap_list& l) {
  if (l.wake_fd < 0) l.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  l.running = pthread_create(&t, &attr, reaper_main, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The list is held across a fork; the forked copy of a creator has no
// reaper thread, and the keepers listed are not its children.
void reap_list_hold() { reaps().lock.lock(); }
void reap_list_let_go() { reaps().lock.unlock(); }
void reap_list_forked() {
  reap_list& l = reaps();
  for (const reap_entry& e : l.entries)
    if (e.pidfd >= 0) close(e.pidfd);
  l.entries.clear();
  if (l.wake_fd >= 0) close(l.wake_fd);
  l.wake_fd = -1;
  l.running = false;
  l.lock.unlock();
}

}  // namespace

void keeper_reap_later(pid_t keeper, int keeper_pidfd) {
  static const int registered = pthread_atfork(reap_list_hold, reap_list_let_go, reap_list_forked);
  (void)registered;
  reap_entry e = {keeper, keeper_pidfd};
  reap_list& l = reaps();
  std::lock_guard<std::mutex> guard(l.lock);
  std::erase_if(l.entries, reap_now);  // also when no thread could be started
  if (keeper <= 0 || reap_now(e)) return;
  l.entries.push_back(e);
  if (!l.running) {
    start_reaper(l);
  } else if (l.wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t w = write(l.wake_fd, &one, sizeof one);
    (void)w;
  }
}

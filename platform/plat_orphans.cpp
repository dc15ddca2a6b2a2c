// The processes of jobs whose keeper is gone (plat_orphans.h): the creator
// as their subreaper, the list of the children the platform started, and
// the sweep that ends every other child, round after round.
#include "platform/plat_orphans.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_children.h"
#include "platform/plat_time.h"

namespace {

// How long a sweep goes on while children it killed have not ended.
const int k_sweep_ms = 1000;

struct started_list {
  std::mutex lock;
  std::vector<pid_t> pids;  // children the platform started, not reaped yet
};

// On the heap and never freed: a reaper thread may use it while static
// objects are destroyed at exit.
started_list& started() {
  static started_list* list = new started_list();
  return *list;
}

// Held across a fork; the forked copy has none of these children.
void started_hold() { started().lock.lock(); }
void started_let_go() { started().lock.unlock(); }
void started_forked() {
  started().pids.clear();
  started().lock.unlock();
}

void register_fork_handlers() {
  static const int registered = pthread_atfork(started_hold, started_let_go, started_forked);
  (void)registered;
}

// Appends the pids that one /proc/self/task/<tid>/children lists.
void read_children(int task_dir, const char* tid, std::vector<pid_t>* out) {
  char path[64];
  int n = 0;
  for (const char* s = tid; *s && n < 40; s++) path[n++] = *s;
  const char tail[] = "/children";
  for (size_t i = 0; i < sizeof tail; i++) path[n++] = tail[i];
  int fd = openat(task_dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  plat_each_child(fd, [&](pid_t pid) { out->push_back(pid); });
  close(fd);
}

// The children of every thread of this process that the platform did not
// start; call under the list's lock.
std::vector<pid_t> orphans(const started_list& l) {
  std::vector<pid_t> all;
  DIR* d = opendir("/proc/self/task");
  if (!d) return all;  // nothing can be told now: a later sweep looks again
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') read_children(dirfd(d), e->d_name, &all);
  closedir(d);
  std::erase_if(all, [&](pid_t pid) { return std::find(l.pids.begin(), l.pids.end(), pid) != l.pids.end(); });
  return all;
}

}  // namespace

int plat_spawn_listed(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  register_fork_handlers();
  started_list& l = started();
  std::lock_guard<std::mutex> guard(l.lock);
  int rc = posix_spawn(pid, path, actions, attr, argv, envp);
  if (rc == 0) l.pids.push_back(*pid);
  return rc;
}

void plat_started_reaped(pid_t pid) {
  started_list& l = started();
  std::lock_guard<std::mutex> guard(l.lock);
  auto at = std::find(l.pids.begin(), l.pids.end(), pid);
  if (at != l.pids.end()) l.pids.erase(at);
}

void plat_orphans_adopt() {
  static pid_t adopted_in = 0;  // the process that made itself subreaper
  pid_t self = getpid();
  if (__atomic_load_n(&adopted_in, __ATOMIC_RELAXED) == self) return;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) __atomic_store_n(&adopted_in, self, __ATOMIC_RELAXED);
}

// Each round kills the orphans (our children, not reaped: their pids are
// theirs) and reaps those that ended; what they had comes to us when they
// end and is listed in the next round, until a round finds none.
void plat_orphans_end() {
  register_fork_handlers();
  started_list& l = started();
  int64_t until = plat_perf_counter_ms() + k_sweep_ms;
  for (;;) {
    size_t found;
    {
      std::lock_guard<std::mutex> guard(l.lock);
      std::vector<pid_t> pids = orphans(l);
      found = pids.size();
      for (pid_t pid : pids) kill(pid, SIGKILL);
      for (pid_t pid : pids) waitpid(pid, nullptr, WNOHANG);
    }
    if (found == 0 || plat_perf_counter_ms() >= until) return;
    struct timespec pause = {0, 5 * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// Job objects: one process group per job, led by a guard process forked at
// creation. The guard holds the group open (so its number is never reused
// while the job exists) and waits on a pipe whose write end only the job's
// handle holds: when the handle closes, also by the creator's death, the
// guard kills the whole group if the job was set to kill on close.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_sync.h"

struct job_rec {
  std::mutex lock;
  pid_t guard;
  int guard_fd;
  std::vector<plat_proc*> members;
};

static uint32_t job_try(plat_handle) { return PLAT_WAIT_TIMEOUT; }
static void job_close(plat_handle h);
static const plat_object_ops k_job_ops = {"job", job_try, nullptr, job_close};

// The guard: system calls only. 'K' arms the kill on close, 'D' disarms it.
[[noreturn]] static void guard_main(int fd) {
  setpgid(0, 0);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  if (fd > 0) close_range(0, (unsigned)fd - 1, 0);
  close_range((unsigned)fd + 1, ~0u, 0);
  bool armed = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      armed = c == 'K';
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (armed) kill(-getpid(), SIGKILL);
  _exit(0);
}

plat_handle plat_job_create() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) guard_main(fds[0]);
  int err = errno;
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    plat_set_last_error(plat_error_from_errno(err));
    return nullptr;
  }
  setpgid(pid, pid);  // also done by the guard; whichever comes first
  job_rec* j = new job_rec();
  j->guard = pid;
  j->guard_fd = fds[1];
  plat_handle h = plat_object_new(&k_job_ops, -1, nullptr, j);
  if (!h) {
    close(j->guard_fd);
    waitpid(j->guard, nullptr, 0);
    delete j;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return h;
}

static job_rec* job_of(plat_handle job) {
  job_rec* j = (job_rec*)plat_object_data(job, &k_job_ops);
  if (!j) plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
  return j;
}

static void job_close(plat_handle h) {
  job_rec* j = (job_rec*)plat_object_data(h, &k_job_ops);
  close(j->guard_fd);
  while (waitpid(j->guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (plat_proc* p : j->members) plat_proc_unref(p);
  delete j;
}

bool plat_job_set_limits(plat_handle job, uint32_t limit_flags) {
  job_rec* j = job_of(job);
  if (!j) return false;
  char c = (limit_flags & PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) ? 'K' : 'D';
  std::lock_guard<std::mutex> guard(j->lock);
  if (write(j->guard_fd, &c, 1) != 1) {
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  return true;
}

bool plat_job_assign(plat_handle job, plat_handle process) {
  job_rec* j = job_of(job);
  plat_proc* p = plat_proc_of(process);
  if (!j || !p) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> guard(j->lock);
  if (std::find(j->members.begin(), j->members.end(), p) != j->members.end()) return true;
  {
    std::lock_guard<std::mutex> pl(p->lock);
    // Only a child still at its gate can change its group.
    if (p->gate_fd < 0 || setpgid(p->pid, j->guard) != 0) {
      plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
      return false;
    }
  }
  plat_proc_ref(p);
  j->members.push_back(p);
  return true;
}

// Kills every process of the group but its guard, found through /proc.
static void kill_group_members(pid_t group, pid_t guard) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || pid == guard) continue;
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = 0;
    const char* rest = strrchr(stat, ')');
    char state;
    int ppid, pgrp;
    if (rest && sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X')
      kill((pid_t)pid, SIGKILL);
  }
  closedir(d);
}

bool plat_job_terminate(plat_handle job, uint32_t code) {
  job_rec* j = job_of(job);
  if (!j) return false;
  std::lock_guard<std::mutex> guard(j->lock);
  for (plat_proc* p : j->members) plat_proc_kill(p, code);
  kill_group_members(j->guard, j->guard);
  return true;
}

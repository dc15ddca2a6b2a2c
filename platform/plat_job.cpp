// Job objects. A job is the list of its processes and whether it kills on
// close. Ending a job ends each member's program and its process group
// through the program's pidfd, which needs no keeper (one that is stopped
// or was killed); each member's keeper (qx-keeper), the reaper of all that
// the program leaves behind, is asked as well to end every descendant,
// wherever it went (setsid, double fork). A keeper also ends them when the
// creator dies, if armed. A creator that puts a process in a job becomes a
// child subreaper, so that what a killed keeper leaves comes to it; ending
// a job whose keeper is gone ends those (plat_orphans.h), with pidfds or
// without.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/plat_orphans.h"
#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"
#include "platform/plat_sync.h"

struct job_rec {
  std::mutex lock;
  bool kill_on_close;
  std::vector<plat_proc*> members;
};

static uint32_t job_try(plat_handle) { return PLAT_WAIT_TIMEOUT; }
static void job_close(plat_handle h);
static const plat_object_ops k_job_ops = {"job", job_try, nullptr, job_close, nullptr};

static uint32_t g_create_error;  // for tests: plat_job_create fails with it

void plat_job_fail_creation(uint32_t error) { g_create_error = error; }

plat_handle plat_job_create() {
  if (g_create_error) {
    plat_set_last_error(g_create_error);
    return nullptr;
  }
  job_rec* j = new (std::nothrow) job_rec();
  plat_handle h = j ? plat_object_new(&k_job_ops, -1, nullptr, j) : nullptr;
  if (!h) {
    delete j;
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

static job_rec* job_of(plat_handle job) {
  job_rec* j = (job_rec*)plat_object_data(job, &k_job_ops);
  if (!j) plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
  return j;
}

// How long a keeper whose socket is closed may take to end: it is in its
// exit then, which only a stopped machine makes last.
static const int k_keeper_ending_ms = 1000;

// Whether the keeper of a member has ended: it is our child, and not
// reaped while the job holds the record, so its pid is still its own. A
// killed keeper's program can end before the keeper's own exit is done;
// one whose socket is closed is ending, and is waited for, so that what it
// left has come to us before the job ends it.
static bool keeper_ended(plat_proc* p) {
  std::unique_lock<std::mutex> guard(p->lock);
  if (plat_child_ended_within(p->keeper.pid, p->keeper.pidfd, 0)) return true;
  if (!keeper_hung_up(p->keeper_fd)) return false;
  pid_t pid = p->keeper.pid;
  int pidfd = p->keeper.pidfd;  // the record's, kept while the job holds it
  guard.unlock();
  return plat_child_ended_within(pid, pidfd, k_keeper_ending_ms);
}

// Ends the members' programs and what they left: each keeper ends its
// own; what a keeper that is gone left has come to us.
static void end_members(const std::vector<plat_proc*>& members) {
  bool orphans = false;
  for (plat_proc* p : members) {
    plat_proc_end_job(p);
    orphans = orphans || keeper_ended(p);
  }
  if (orphans) plat_orphans_end();
}

static void job_close(plat_handle h) {
  job_rec* j = (job_rec*)plat_object_data(h, &k_job_ops);
  if (j->kill_on_close) end_members(j->members);
  for (plat_proc* p : j->members) plat_proc_unref(p);
  delete j;
}

bool plat_job_set_limits(plat_handle job, uint32_t limit_flags) {
  job_rec* j = job_of(job);
  if (!j) return false;
  std::lock_guard<std::mutex> guard(j->lock);
  j->kill_on_close = (limit_flags & PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
  for (plat_proc* p : j->members) plat_proc_tell_keeper(p, j->kill_on_close ? KEEPER_ARM : KEEPER_DISARM);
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
    // Only a child still at its gate can join: it has started nothing yet.
    std::lock_guard<std::mutex> pl(p->lock);
    if (p->gate_fd < 0) {
      plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
      return false;
    }
  }
  plat_orphans_adopt();
  plat_proc_ref(p);
  j->members.push_back(p);
  if (j->kill_on_close) plat_proc_tell_keeper(p, KEEPER_ARM);
  return true;
}

bool plat_job_terminate(plat_handle job, uint32_t code) {
  job_rec* j = job_of(job);
  if (!j) return false;
  std::lock_guard<std::mutex> guard(j->lock);
  for (plat_proc* p : j->members) plat_proc_kill(p, code);
  end_members(j->members);
  return true;
}

// Instances kept as ending until their terminated process has ended.
#include "master/ending.h"

#include <cstring>
#include <string>
#include <vector>

#include "libqel/health.h"
#include "libqel/log.h"
#include "master/child.h"

namespace {

struct ending_instance {
  std::string instance_id;
  wnq_process process;
};

// Entries stay in the order they were added; master_ending_keep does not check whether an id is
// already kept.
std::vector<ending_instance> s_ending;

}  // namespace

void master_ending_keep(const char* instance_id, wnq_process* p) {
  qel_log_write(__func__, QEL_LOG_WARNING, "QMS00342", 0, false,
                "Instance %s is kept as ending until process %u has ended", instance_id, p->pid);
  // The handles move into the list, and zeroing the caller's record leaves the list as their only
  // owner; only reaping closes them.
  s_ending.push_back({instance_id, *p});
  *p = wnq_process{};
}

void master_ending_reap() {
  for (size_t i = 0; i < s_ending.size();) {
    ending_instance& e = s_ending[i];
    // A 0 ms wait only probes; i advances only past entries that are still running, because
    // erasing shifts the next entry into slot i.
    if (!master_child_wait_ms(&e.process, 0)) {
      i++;
      continue;
    }
    qel_log_write(__func__, QEL_LOG_INFO, "QMS00344", 0, false, "Process %u of instance %s has ended",
                  e.process.pid, e.instance_id.c_str());
    // The process has already ended, so a 0 ms release succeeds and closes both handles.
    master_child_release(&e.process, 0);
    s_ending.erase(s_ending.begin() + (long)i);
  }
}

void master_ending_add_handles(std::vector<plat_handle>* handles) {
  // Only the process handle goes on the wait list, not the job handle.
  for (const ending_instance& e : s_ending) handles->push_back(e.process.process);
}

bool master_ending_blocks(const char* instance_id) {
  // Reaping first keeps a process that ended since the last slice from blocking its instance.
  master_ending_reap();
  for (const ending_instance& e : s_ending) {
    if (e.instance_id != instance_id) continue;
    qel_health_report("start_instance", QEL_HEALTH_ERROR, "QMS00343", 0, false,
                      "Instance %s is not started: its process %u is still ending", instance_id, e.process.pid);
    return true;
  }
  return false;
}

// The host metadata cache: one record per process, stale after 300 seconds or
// when a refresh is forced, read under the process lock.
#include "libqel/host.h"

#include <ctime>

#include "libqel/config.h"
#include "libqel/lock.h"
#include "qel-proto/host_metadata.piqi.pb.h"

enum { METADATA_MAX_AGE = 300 };

static host_metadata::metadata* g_record;
static bool g_force = true;
static qel_host_collect_fn g_collect;

void qel_host_set_collector(qel_host_collect_fn collect) { g_collect = collect; }

static host_metadata::metadata* record() {
  if (!g_record) g_record = new host_metadata::metadata();
  return g_record;
}

bool qel_host_metadata_is_stale() {
  qel_lock_process();
  bool stale = g_force || (int64_t) time(nullptr) - (int64_t) record()->timestamp() > METADATA_MAX_AGE;
  qel_unlock_process();
  return stale;
}

void qel_host_force_metadata_refresh() {
  qel_lock_process();
  g_force = true;
  qel_unlock_process();
}

bool qel_host_fetch_metadata() {
  if (!g_collect) return false;
  host_metadata::metadata fresh;
  if (!g_collect(&fresh) || !fresh.IsInitialized()) return false;
  qel_lock_process();
  fresh.set_timestamp((uint64_t) time(nullptr));
  record()->Swap(&fresh);
  g_force = false;
  qel_unlock_process();
  return true;
}

host_metadata::metadata* qel_host_get_metadata() {
  if (!qel_cfg || (qel_cfg->mode != QEL_MODE_AGENT && qel_cfg->mode != QEL_MODE_REMOTE))
    return nullptr;
  qel_lock_process();
  if (record()->IsInitialized() && !qel_host_metadata_is_stale()) return record();
  if (qel_host_fetch_metadata() && record()->IsInitialized()) return record();
  qel_unlock_process();
  return nullptr;
}

bool qel_host_upload_metadata(const host_metadata::metadata* record) { return false; }

// The host metadata cache: one record per process, the collection driver
// with the keys it writes itself, the change digest and the supervisor's
// upload decision.
#include "libqel/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <utility>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/dict.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_sysinfo.h"
#include "platform/plat_sysinfo.h"
#include "qel-proto/host_metadata.piqi.pb.h"

// Caches one host metadata record per process, built by qel_host_fetch_metadata from this module's
// own keys, the source chosen by the host type and system counts. A SHA-1 digest of each
// collection decides whether it replaces the cached record; either way the record's timestamp is
// renewed, which drives the 300 s staleness test. qel_host_get_metadata hands out the record with
// the process lock held. qel_host_upload_metadata sends it through the installed transport when
// its checksum differs from the last upload or the randomised next upload time has passed.
// Sources, transport, clock and random source are replaceable function pointers.
enum { METADATA_MAX_AGE = 300, UPLOAD_MIN_WAIT = 3600, UPLOAD_SPREAD = 7200, DIGEST_SIZE = 20 };

// Guarded by the process lock. A collected record lives on an arena of
// its own (g_record_arena), which goes with it when a changed collection
// replaces it.
static host_metadata::metadata* g_record;
static google::protobuf::Arena* g_record_arena;
// Starts true so the first staleness check asks for a collection; a forced refresh sets it again
// and each stored collection clears it.
static bool g_force = true;
// g_collected_digest is the digest of the collection now in the cache; g_uploaded_digest is the
// checksum of the last record sent.
static uint8_t g_collected_digest[DIGEST_SIZE];
static uint8_t g_uploaded_digest[DIGEST_SIZE];
// 0 until the first upload, so the first upload is always due.
static int64_t g_next_upload;

// Only the local collection is built in; every other member stays NULL until a module installs it.
static qel_host_sources g_sources = {nullptr, nullptr, nullptr, nullptr,
                                     qel_host_fetch_local_metadata, nullptr};
static qel_host_transport g_transport;

static int64_t system_now() { return (int64_t)time(nullptr); }
static int system_random() { return rand(); }
static int64_t (*g_now)() = system_now;
static int (*g_random)() = system_random;

void qel_host_set_clock(int64_t (*now)()) { g_now = now ? now : system_now; }
void qel_host_set_random(int (*random)()) { g_random = random ? random : system_random; }
void qel_host_set_sources(const qel_host_sources* sources) { g_sources = *sources; }
const qel_host_sources* qel_host_get_sources() { return &g_sources; }

void qel_host_set_transport(const qel_host_transport* transport) {
  // A NULL transport zeroes both members, which leaves uploads disabled.
  g_transport = transport ? *transport : qel_host_transport{};
}

// Frees a record and the arena it lives on, when it has one.
static void free_record(host_metadata::metadata* rec, google::protobuf::Arena* arena) {
  // Deleting the arena frees a record created on it; a record made by record() has no arena and is
  // deleted directly.
  if (arena) delete arena;
  else delete rec;
}

static void drop_record() {
  free_record(g_record, g_record_arena);
  g_record = nullptr;
  g_record_arena = nullptr;
}

void qel_host_reset_state() {
  qel_lock_process();
  drop_record();
  g_force = true;
  memset(g_collected_digest, 0, sizeof g_collected_digest);
  memset(g_uploaded_digest, 0, sizeof g_uploaded_digest);
  g_next_upload = 0;
  qel_unlock_process();
}

int64_t qel_host_next_upload_time() {
  qel_lock_process();
  int64_t t = g_next_upload;
  qel_unlock_process();
  return t;
}

static host_metadata::metadata* record() {
  // Creates an empty heap record with no arena, so callers always get a record to read; it carries
  // timestamp 0 until a collection is stored.
  if (!g_record) g_record = new host_metadata::metadata();
  return g_record;
}

static bool collecting_mode() {
  // False while no configuration is loaded.
  return qel_cfg && (qel_cfg->mode == QEL_MODE_AGENT || qel_cfg->mode == QEL_MODE_REMOTE);
}

bool qel_host_metadata_is_stale() {
  qel_lock_process();
  // Example: a timestamp of 1000 is fresh at now 1300 and stale at 1301.
  bool stale = g_force || g_now() - (int64_t)record()->timestamp() > METADATA_MAX_AGE;
  qel_unlock_process();
  return stale;
}

void qel_host_force_metadata_refresh() {
  qel_lock_process();
  g_force = true;
  qel_unlock_process();
}

bool qel_host_fetch_local_metadata(qel_dict::dict* d) {
  // The lists own nothing; on success qel_host_add_addresses frees each bound buffer, and the
  // error path frees them here.
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  uint32_t err = qel_host_collect_local_addrs(&lists);
  if (err) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00704", (int)err, true,
                  "Could not extract local metadata");
    for (qel_buffer& b : bufs) qel_buffer_free(&b);
    return false;
  }
  // The inventory runs before the lists are written so that container addresses join them.
  if (g_sources.container_inventory) g_sources.container_inventory(d, &lists);
  qel_host_add_addresses(d, &lists, true, true);
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00705", 0, false, "Local metadata extracted successfully");
  return true;
}

// Tries each candidate server in order; the first that answers is cached.
// Each server collects into a dictionary of its own, so that what a failing
// server wrote before it failed never reaches the record.
static bool fetch_cloudstack(qel_dict::dict* d) {
  sockaddr_storage* servers = nullptr;
  // count stays 0 without a candidate source, and with no fetch_api no server is tried.
  uint32_t count = g_sources.cloudstack_candidates ? g_sources.cloudstack_candidates(&servers) : 0;
  bool ok = false;
  for (uint32_t i = 0; i < count && !ok && g_sources.fetch_api; i++) {
    char host[QEL_HOST_NAME_SIZE];
    if (!qel_host_ip_ntoa(&servers[i], host, sizeof host)) continue;
    qel_dict::dict own;
    ok = g_sources.fetch_api(host, QEL_HOST_TYPE_CLOUDSTACK, &own);
    if (!ok) continue;
    // Only a server that succeeded moves its elements into d, by swapping rather than copying.
    for (qel_dict::elem& e : *own.mutable_elem()) d->add_elem()->Swap(&e);
    if (g_sources.cache_cloudstack_server) g_sources.cache_cloudstack_server(&servers[i]);
  }
  qel_xfree(servers);
  if (ok) return true;
  qel_log_write("qel_host_fetch_metadata", QEL_LOG_ERROR, "QEL00716", 0, false,
                "Could not extract Cloudstack metadata (%lld DHCP servers)", (long long)count);
  // Forgetting the cached server makes the next collection start again from whatever candidates
  // the source then gives.
  qel_lock_process();
  if (g_sources.cache_cloudstack_server) g_sources.cache_cloudstack_server(nullptr);
  qel_unlock_process();
  return false;
}

static bool fetch_source(uint32_t host_type, qel_dict::dict* d) {
  switch (host_type) {
    case QEL_HOST_TYPE_AMAZON_EC2:
    case QEL_HOST_TYPE_MS_AZURE:
      // EC2 and Azure use the link-local instance metadata address; a NULL fetch_api fails the
      // collection.
      return g_sources.fetch_api && g_sources.fetch_api("169.254.169.254", host_type, d);
    case QEL_HOST_TYPE_CLOUDSTACK:
      return fetch_cloudstack(d);
    case QEL_HOST_TYPE_AMAZON_ECS:
      return g_sources.fetch_ecs && g_sources.fetch_ecs(d);
    default:
      // Standalone and any unlisted host type use the local collection.
      return g_sources.fetch_local && g_sources.fetch_local(d);
  }
}

static void write_own_keys(qel_dict::dict* d) {
  qel_dict_add_string(d, "version", "1");
  qel_dict_add_string(d, "os_type", "windows");
  const char* os = wnq_system_get_os_version_info();
  if (os) qel_dict_add_string(d, "os_details", os);
  qel_dict_add_string(d, "host_type", qel_config_host_type_name(qel_config_get_host_type()));
  // is_role is written only in agent mode with a host UUID, true when a role instance UUID is
  // configured.
  if (qel_cfg->mode == QEL_MODE_AGENT && qel_cfg->host_uuid)
    qel_dict_add_bool(d, "is_role", qel_cfg->role_instance_uuid != nullptr);
}

static void write_system_keys(qel_dict::dict* d) {
  uint64_t bytes;
  // Memory is reported in MiB, e.g. 17179869184 bytes give 16384; the key is left out when the
  // query fails.
  if (plat_sysinfo_total_memory(&bytes)) qel_dict_add_int(d, "total_mem_mb", (int32_t)(bytes / 1048576));
  qel_dict_add_int(d, "num_logical_processors", (int32_t)plat_sysinfo_processor_count());
}

// SHA-1 of the record as it stands (no checksum yet: serialised partially).
static bool digest_of(const host_metadata::metadata& m, uint8_t out[DIGEST_SIZE]) {
  std::string bytes;
  unsigned int len = 0;
  // A failed serialisation, a failed digest or a length other than 20 each give false.
  return m.SerializePartialToString(&bytes) &&
         EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr) == 1 &&
         len == DIGEST_SIZE;
}

// Takes a new collection in with its arena: the record is replaced only
// when it changed, else the collection is freed with its arena. What goes
// is freed after the lock is released.
static void store_collection(host_metadata::metadata* fresh, std::unique_ptr<google::protobuf::Arena> arena,
                             const uint8_t digest[DIGEST_SIZE]) {
  host_metadata::metadata* old_record = nullptr;
  google::protobuf::Arena* old_arena = nullptr;
  qel_lock_process();
  // A digest equal to the cached one leaves fresh in its arena, which the unique_ptr frees when
  // this function returns.
  if (memcmp(digest, g_collected_digest, DIGEST_SIZE) != 0) {
    old_record = g_record;
    old_arena = g_record_arena;
    g_record = fresh;
    g_record_arena = arena.release();
    memcpy(g_collected_digest, digest, DIGEST_SIZE);
  }
  // The checksum and timestamp are set after the digest, so a collection that differs only in time
  // keeps the same digest; an unchanged collection still renews the timestamp and so resets the
  // 300 s age.
  record()->set_data_checksum(digest, DIGEST_SIZE);
  record()->set_timestamp((uint64_t)g_now());
  g_force = false;
  qel_unlock_process();
  // The replaced record and its arena are freed outside the lock.
  free_record(old_record, old_arena);
}

bool qel_host_fetch_metadata() {
  if (!collecting_mode()) return false;
  // The collection is built on its own arena without the process lock; every early return frees
  // the arena and everything collected on it, leaving the cache untouched.
  std::unique_ptr<google::protobuf::Arena> arena = qel_dict_new_arena();
  host_metadata::metadata& fresh = *google::protobuf::Arena::CreateMessage<host_metadata::metadata>(arena.get());
  qel_dict::dict* d = fresh.mutable_data();
  write_own_keys(d);
  // A failing source discards the keys already written.
  if (!fetch_source(qel_config_get_host_type(), d)) return false;
  write_system_keys(d);
  if (qel_cfg->host_uuid) fresh.set_host_uuid(qel_cfg->host_uuid);
  uint8_t digest[DIGEST_SIZE];
  if (!digest_of(fresh, digest)) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00748", 0, false,
                  "Could not compute the host metadata digest");
    return false;
  }
  store_collection(&fresh, std::move(arena), digest);
  return true;
}

host_metadata::metadata* qel_host_get_metadata() {
  if (!collecting_mode()) return nullptr;
  qel_lock_process();
  // valid tells whether the cached record has all its required fields.
  bool valid = record()->IsInitialized();
  if (valid && !qel_host_metadata_is_stale()) return record();
  if (valid) qel_unlock_process();  // network requests run without the lock
  qel_host_fetch_metadata();
  if (valid) qel_lock_process();
  // On success the lock stays held for the caller, which must unlock after reading.
  if (record()->IsInitialized()) return record();
  qel_unlock_process();
  return nullptr;
}

bool qel_host_upload_metadata(host_metadata::metadata* rec) {
  // No record, no configuration or a non-master process counts as nothing to do.
  if (!rec || !qel_cfg || !qel_cfg->is_master) return true;
  int64_t now = g_now();
  const std::string& sum = rec->data_checksum();
  bool due = now >= g_next_upload;
  // Not yet due and unchanged: nothing is sent. A changed checksum is uploaded before its time.
  if (!due && sum.size() == DIGEST_SIZE && memcmp(sum.data(), g_uploaded_digest, DIGEST_SIZE) == 0)
    return true;
  // The previous attempt's status is cleared so that only this attempt's outcome remains.
  rec->clear_transport_status();
  // Without an enabled transport g_next_upload stays put, so the next call tries again.
  if (!g_transport.enabled || !g_transport.send || !g_transport.enabled()) return true;
  std::string bytes;
  if (!rec->SerializePartialToString(&bytes)) return false;
  if (!g_transport.send(bytes.data(), (int32_t)bytes.size(), qel_cfg->compression_level,
                        rec->mutable_transport_status()))
    return false;
  // Example: an upload at 10000 with random 5000 gives 10000 + 3600 + 5000 = 18600; with rand()
  // the wait is 3600 to 10799 s.
  g_next_upload = now + UPLOAD_MIN_WAIT + g_random() % UPLOAD_SPREAD;
  // A checksum shorter than 20 bytes is stored zero-padded.
  memset(g_uploaded_digest, 0, DIGEST_SIZE);
  memcpy(g_uploaded_digest, sum.data(), std::min(sum.size(), (size_t)DIGEST_SIZE));
  return true;
}

void qel_host_print_metadata() {
  qel_lock_process();
  // The text is taken under the lock and written after releasing it; record() creates an empty
  // record when none exists.
  std::string text = record()->DebugString();
  qel_unlock_process();
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// The host metadata record of this process: collected on demand (at most
// every 300 s unless a refresh is forced, agent and remote mode only), sent
// with check-ins and "qel_get_host_metadata", and uploaded by the supervisor
// through the data transport when it changed or its next upload time passed.
#pragma once
#include <cstdint>

#include "libqel/host_addr.h"
#include "platform/plat_winsock.h"

namespace host_metadata {
class metadata;
}
namespace transport {
class status;
}

// The cached record, or NULL (outside agent and remote mode, or when no
// valid collection exists). Collects first when the record is stale. When it
// gives a record the process lock is held: the caller reads or copies it and
// then calls qel_unlock_process.
host_metadata::metadata* qel_host_get_metadata();
// True when a refresh was forced or the record is more than 300 s old.
bool qel_host_metadata_is_stale();
void qel_host_force_metadata_refresh();
// One collection; true when the cache now holds it. A failed collection
// leaves the cache as it was.
bool qel_host_fetch_metadata();
// The supervisor's upload decision for a record from qel_host_get_metadata
// (called with the lock held). False only when an upload was tried and
// failed; the record's transport_status then tells the outcome.
bool qel_host_upload_metadata(host_metadata::metadata* record);
// Prints the cached record in the protobuf text format on standard output.
void qel_host_print_metadata();

// Where the dictionary's host-type keys come from. Each module that
// collects a source installs its member; a member left NULL gives nothing
// (a NULL fetch fails the collection, no containers, no CloudStack server).
struct qel_host_sources {
  // Instance metadata service of the host type (2 EC2, 5 CloudStack,
  // 6 Azure) at the address text; true when the collection succeeded.
  bool (*fetch_api)(const char* host, uint32_t host_type, qel_dict::dict* d);
  // CloudStack metadata server candidates: the cached server, else the
  // DHCP servers; a new array (qel_xfree) and its count.
  uint32_t (*cloudstack_candidates)(struct sockaddr_storage** servers);
  // Remembers the server that answered; NULL forgets it.
  void (*cache_cloudstack_server)(const struct sockaddr_storage* server);
  // ECS task metadata (host type 7).
  bool (*fetch_ecs)(qel_dict::dict* d);
  // Local collection (standalone and unknown host types). The built-in one
  // takes the adapter addresses, the containers and the host names.
  bool (*fetch_local)(qel_dict::dict* d);
  // Container inventory: writes "container_metadata" and adds container
  // addresses to the lists.
  void (*container_inventory)(qel_dict::dict* d, const qel_host_addr_lists* lists);
};
// Replaces the whole set; copy qel_host_get_sources, change a member, set.
void qel_host_set_sources(const qel_host_sources* sources);
const qel_host_sources* qel_host_get_sources();
// The built-in local collection (logs QEL00704/QEL00705).
bool qel_host_fetch_local_metadata(qel_dict::dict* d);

// The upload path into the data transport (its "hostmeta" data type),
// shaped as the transport's qel_transport_enabled and qel_transport_send_ex.
// Not installed: the data type is not enabled and nothing is sent.
struct qel_host_transport {
  bool (*enabled)();
  // Sends the document with the compression level; fills status with the
  // outcome; true on success.
  bool (*send)(const void* document, int32_t size, int32_t level, transport::status* status);
};
void qel_host_set_transport(const qel_host_transport* transport);

// Test seams: the clock (seconds since 1970) and the random source of the
// upload time; NULL restores time() and rand(). Reset forgets the cache, the
// digests and the upload time as at process start.
void qel_host_set_clock(int64_t (*now)());
void qel_host_set_random(int (*random)());
void qel_host_reset_state();
// The next upload time (seconds since 1970; 0 before the first upload).
int64_t qel_host_next_upload_time();

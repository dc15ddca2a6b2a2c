// Cloud instance metadata: finding out which cloud the host runs in (EC2,
// Azure, CloudStack, ECS/Fargate, else standalone), the per-cloud item lists
// and the collection of instance metadata into the host metadata
// dictionary, and the single-item fetch that the provisioning identity
// documents use. Every metadata service is reached over plain HTTP without
// a proxy; EC2 session tokens never reach a log line.
#pragma once

#include <cstdint>
#include <ctime>

#include "libqel/buffer.h"
#include "libqel/socket.h"
#include "platform/plat_winsock.h"

namespace qel_dict { class dict; }

enum {
  QEL_CLOUD_ITEMS = 16,
  QEL_CLOUD_IFACE_ITEMS = 8,
  QEL_CLOUD_PATH_MAX = 255,          // longest formatted item path
  QEL_CLOUD_BUDGET_MS = 120000,      // time budget of one collection or document
  QEL_CLOUD_MAX_ITEM = 1024 * 1024,  // largest item answer taken
};

// The item lists of one cloud, built per collection. header holds the one
// extra request header line (NUL-terminated, length without the NUL) or is
// empty; an EC2 session token lands there once obtained.
struct qel_cloud_profile {
  uint32_t type;
  qel_buffer header;
  const char* items[QEL_CLOUD_ITEMS];              // NULL: index skipped
  const char* iface_items[QEL_CLOUD_IFACE_ITEMS];  // one "%s": the interface
  const char* ipv4_items[2];  // "%s" interface, "%s" address index; [0] public, [1] private
  const char* ipv6_items[2];
  uint8_t identity[QEL_CLOUD_ITEMS];  // answers that are identity values: never logged
};

// Installs the host-type detection in the settings' hooks and the instance
// metadata collection in the host metadata sources.
void qel_cloud_init();

// Probes EC2, Azure, CloudStack and ECS/Fargate in that order; 1, 2, 5, 6
// or 7, never 0.
uint32_t qel_host_detect_type();

void qel_host_init_cloud_profile(uint32_t type, qel_cloud_profile* profile);
void qel_host_free_cloud_profile(qel_cloud_profile* profile);

// The instance metadata of an EC2, Azure or CloudStack host (host: the
// metadata service's address text) with the local addresses and the
// container inventory, into d. False after logging; d then holds a partial
// collection the caller discards. (Other hosts: qel_host_fetch_local_metadata.)
bool fetch_api_metadata(const char* host, qel_cloud_profile* profile, qel_dict::dict* d);

// The session of the API collection and the identity documents: plain
// HTTP to host (NULL or "169.254.169.254": the instance metadata address), no proxy, Accept
// "text/plain", HTTP errors left to the caller. NULL when it cannot open.
qel_socket* qel_host_open_metadata_session(const char* host);
// "169.254.169.254", or the test endpoint's host.
const char* qel_host_metadata_address();

// One item: GET of the formatted path within budget_ms counted from start,
// the answer appended at answer's length and NUL-terminated (the NUL not
// counted). 404 gives an empty answer. On EC2 (type 2) a 401 without a token
// fetches one into header and repeats. identity: the answer is never logged.
bool qel_host_fetch_api_meta_item(qel_socket* s, qel_buffer* header, time_t start,
                                  uint32_t budget_ms, uint32_t type, qel_buffer* answer,
                                  bool identity, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));
// An EC2 session token (time-to-live budget_ms / 1000 s) into header as
// "X-AWS-EC2-Metadata-Token: <token>"; false leaves header empty.
bool fetch_ec2_meta_token(qel_socket* s, qel_buffer* header, uint32_t budget_ms);

// CloudStack metadata server candidates: the cached server alone, else the
// DHCP servers of the adapters. A new array (qel_xfree) or none.
bool get_cloudstack_dhcp(uint32_t* count, sockaddr_storage** servers);
void cache_cloudstack_dhcp(const sockaddr_storage* server);
void qel_host_forget_cloudstack_dhcp();

// The first line of text, cut in place: leading CR and LF skipped, cut at
// the next CR or LF; NULL when nothing is left. With upper_uuid a line of
// the form 8-4-4-4-12 hexadecimal digits is upper-cased.
char* qel_host_first_line(char* text, bool upper_uuid);

// Tests only: serve every metadata service from host:port instead of the
// real addresses on port 80 (CloudStack keeps its DHCP server's address but
// takes the port). NULL host and port 0 restore the real ones. The probe
// time-outs become connect_ms and transfer_ms when they are not 0.
struct qel_cloud_test_endpoint {
  const char* host;
  uint16_t port;
  int32_t connect_ms;
  int32_t transfer_ms;
};
void qel_cloud_set_test_endpoint(const qel_cloud_test_endpoint* endpoint);

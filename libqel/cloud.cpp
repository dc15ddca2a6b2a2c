// Host-type detection: the EC2 instance metadata service (with a session
// token when it asks for one), the Azure instance metadata service, the
// CloudStack metadata server at a DHCP server of the host, then the ECS
// task metadata service (Fargate only); else the host is standalone. Also
// the cache of the CloudStack server that answered.

#include <cstring>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/cloud_priv.h"
#include "libqel/config.h"
#include "libqel/ecs.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/unreachable.h"
#include "libqel/windows/wnq_net.h"
#include "platform/plat_winsock.h"

static const char* const FN = "qel_host_detect_type";
static const char* const METADATA_HOST = nullptr;  // the metadata address

// Guarded by the process lock; family 0 while nothing is cached.
static sockaddr_storage g_cloudstack;

void qel_cloud_init() {
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.detect_host_type = qel_host_detect_type;
  qel_config_set_hooks(&hooks);
  cloud_install_sources();
}

static bool addr_text(const sockaddr_storage* a, char* out, size_t size) {
  if (a->ss_family != AF_INET) return false;
  return inet_ntop(AF_INET, &((const sockaddr_in*)a)->sin_addr, out, (socklen_t)size) != nullptr;
}

bool get_cloudstack_dhcp(uint32_t* count, sockaddr_storage** servers) {
  *count = 0;
  *servers = nullptr;
  qel_lock_process();
  sockaddr_storage cached = g_cloudstack;
  qel_unlock_process();
  char text[INET_ADDRSTRLEN];
  if (cached.ss_family != 0 && addr_text(&cached, text, sizeof text)) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00721", 0, false, "Using cached Cloudstack metadata server %s", text);
    *servers = (sockaddr_storage*)qel_xmalloc(sizeof **servers);
    **servers = cached;
    *count = 1;
    return true;
  }
  wnq_dhcp_srv* srvs = nullptr;
  uint32_t n = 0;
  if (!wnq_system_get_dhcp_srvs(&srvs, &n)) return false;
  if (n) {
    *servers = (sockaddr_storage*)qel_xcalloc(n, sizeof **servers);
    for (uint32_t i = 0; i < n; i++) memcpy(&(*servers)[i], srvs[i].addr, sizeof(sockaddr_in));
  }
  *count = n;
  qel_xfree(srvs);
  return true;
}

void cache_cloudstack_dhcp(const sockaddr_storage* server) {
  char text[INET_ADDRSTRLEN];
  if (!addr_text(server, text, sizeof text)) return;
  qel_lock_process();
  bool same = g_cloudstack.ss_family == AF_INET &&
              ((const sockaddr_in*)&g_cloudstack)->sin_addr.s_addr ==
                  ((const sockaddr_in*)server)->sin_addr.s_addr;
  if (!same) {
    memset(&g_cloudstack, 0, sizeof g_cloudstack);
    memcpy(&g_cloudstack, server, sizeof(sockaddr_in));
  }
  qel_unlock_process();
  if (!same)
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00720", 0, false, "Caching Cloudstack metadata server %s", text);
}

void qel_host_forget_cloudstack_dhcp() {
  qel_lock_process();
  memset(&g_cloudstack, 0, sizeof g_cloudstack);
  qel_unlock_process();
}

// One probe GET; true when it succeeded and no proxy answered. An endpoint
// that does not accept the connection is recorded, so no later probe of
// this detection dials it again.
static bool probe(qel_socket* s, const char* host, const char* path, const qel_buffer* header) {
  if (cloud_get(s, path, header, 0) == 0) return !cloud_proxy_seen(s);
  qel_unreachable_note(s, cloud_endpoint_host(host), cloud_endpoint_port());
  return false;
}

// A probe session to host, or NULL when it cannot be opened or the host
// did not accept a connection earlier in this detection.
static qel_socket* open_probe(const char* host) {
  if (qel_unreachable_known(cloud_endpoint_host(host), cloud_endpoint_port())) return nullptr;
  return cloud_open_probe_session(host);
}

static bool probe_ec2() {
  qel_socket* s = open_probe(METADATA_HOST);
  if (!s) return false;
  qel_buffer header = {};
  bool found = probe(s, METADATA_HOST, "/latest/meta-data/", &header);
  if (found) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00709", 0, false, "Local host appears to be in Amazon EC2 environment");
  } else if (s->last_status == 401 && fetch_ec2_meta_token(s, &header, 30000) &&
             probe(s, METADATA_HOST, "/latest/meta-data/", &header)) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00744", 0, false, "Local host appears to be in Amazon EC2 environment");
    found = true;
  }
  if (header.data) memset(header.data, 0, header.capacity);
  qel_buffer_free(&header);
  qel_socket_close(s, false);
  return found;
}

static bool probe_azure() {
  qel_socket* s = open_probe(METADATA_HOST);
  if (!s) return false;
  static const char line[] = "Metadata: true";
  qel_buffer header = {(uint8_t*)line, sizeof line - 1, 0};  // read only: never grown
  bool found = probe(s, METADATA_HOST, "/metadata/instance/?api-version=2017-08-01&format=text", &header);
  qel_socket_close(s, false);
  if (found)
    qel_log_write(FN, QEL_LOG_INFO, "QEL00740", 0, false, "Local host appears to be in Microsoft Azure environment");
  return found;
}

static bool probe_cloudstack() {
  uint32_t count = 0;
  sockaddr_storage* servers = nullptr;
  bool found = false;
  if (!get_cloudstack_dhcp(&count, &servers)) return false;
  for (uint32_t i = 0; i < count && !found; i++) {
    char text[INET_ADDRSTRLEN];
    if (!addr_text(&servers[i], text, sizeof text)) continue;
    qel_socket* s = open_probe(text);
    if (!s) continue;
    qel_buffer none = {};
    found = probe(s, text, "/latest/meta-data/", &none);
    qel_socket_close(s, false);
    if (found) {
      qel_log_write(FN, QEL_LOG_INFO, "QEL00719", 0, false, "Local host appears to be in Cloudstack environment");
      cache_cloudstack_dhcp(&servers[i]);
    }
  }
  qel_xfree(servers);
  return found;
}

static uint32_t probe_in_order() {
  if (probe_ec2()) return QEL_HOST_TYPE_AMAZON_EC2;
  if (probe_azure()) return QEL_HOST_TYPE_MS_AZURE;
  if (probe_cloudstack()) return QEL_HOST_TYPE_CLOUDSTACK;
  if (qel_container_is_fargate()) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00747", 0, false, "Local host appears to be in Amazon ECS environment");
    return QEL_HOST_TYPE_AMAZON_ECS;
  }
  qel_log_write(FN, QEL_LOG_INFO, "QEL00710", 0, false,
                "No known VM environments detected; local host appears to be standalone");
  return QEL_HOST_TYPE_STANDALONE;
}

uint32_t qel_host_detect_type() {
  qel_unreachable_begin();
  qel_container_predial_fixed_ecs();
  uint32_t type = probe_in_order();
  // Whatever was found, the pre-dial ends here and the endpoints that did
  // not answer are forgotten: the next detection dials them again.
  qel_unreachable_end();
  return type;
}

// Network queries of the Windows layer: the adapter list, the local
// addresses with their prefix lengths, and the DHCP servers.
#pragma once
#include <cstdint>

#include "platform/plat_net.h"
#include "platform/plat_winsock.h"

struct wnq_local_addr {
  alignas(8) uint8_t addr[128];  // socket address, IPv4 (16 bytes) or IPv6 (28 bytes)
  char adapter[256];
  char description[128];
  uint8_t prefix_len;     // 64 for IPv6; 0 when unknown
};

// The adapter list of all families in a new buffer (the caller frees it
// with qel_xfree); 0 or the Windows error of the query.
uint32_t wnq_system_get_adapters(plat_net_adapter** out);
// 0 with a new array (the caller frees it) and its count, or the error of
// the adapter query with count 0 and no array.
uint32_t wnq_system_get_local_addrs(uint32_t* count, wnq_local_addr** addrs);

// One DHCP server: a 128-byte socket address holding an IPv4 address.
struct wnq_dhcp_srv {
  alignas(8) uint8_t addr[128];
};
// True with a new array (or none) and its count; false after
// "Could not query network interfaces".
bool wnq_system_get_dhcp_srvs(wnq_dhcp_srv** srvs, uint32_t* count);

// Network adapters, their unicast addresses and DHCP servers, and the IPv4
// address table, laid out in the caller's buffer as the system's adapter
// query does (a linked list inside one block).
//
// Source: the fixture file net/adapters under the system root when it
// exists, else getifaddrs and /sys/class/net, with DHCP servers from the
// fixture files net/dhcp/<adapter> under the root, else the DHCP client's
// lease files. Fixture format, one item per line, '#' starts a comment:
//   adapter <name> up|down [description...]
//   inet <IPv4>[/<prefix>]     address of the last adapter (prefix: 32)
//   inet6 <IPv6>
//   dhcp <IPv4>                the adapter's DHCPv4 server
//   netmask <IPv4> <mask>      a row of the IPv4 address table
//   legacy                     entries of an older system: no on-link prefix
//                              lengths and no DHCPv4 server field
//   error <code>               the adapter query fails with this error
//   table-error <code>         the address table query fails with this error
#pragma once
#include <sys/socket.h>

#include "platform/plat_types.h"

enum : uint32_t {
  PLAT_ERROR_BUFFER_OVERFLOW = 111,
  PLAT_IF_OPER_STATUS_UP = 1,
  PLAT_IF_OPER_STATUS_DOWN = 2,
  // Entry lengths: an address entry carries its on-link prefix length from
  // 45 bytes up; an adapter entry carries the DHCPv4 server from
  // PLAT_NET_ADAPTER_LENGTH_DHCP up.
  PLAT_NET_UNICAST_LENGTH_OLD = 40,
  PLAT_NET_UNICAST_LENGTH = 48,
  PLAT_NET_ADAPTER_LENGTH_OLD = 144,
  PLAT_NET_ADAPTER_LENGTH_DHCP = 376,
};

struct plat_net_unicast {
  uint32_t length;
  plat_net_unicast* next;
  struct sockaddr* address;
  int32_t address_length;
  uint8_t on_link_prefix_length;  // valid when length >= 45
};

struct plat_net_adapter {
  uint32_t length;
  plat_net_adapter* next;
  const char* adapter_name;
  const char* description;  // UTF-8
  uint32_t oper_status;
  plat_net_unicast* first_unicast;
  struct sockaddr* dhcpv4_server;  // valid when length >= PLAT_NET_ADAPTER_LENGTH_DHCP
  int32_t dhcpv4_server_length;    // 0: no server
};

// Fills buf (*size bytes) with the adapters of the family (AF_UNSPEC, AF_INET
// or AF_INET6). PLAT_ERROR_BUFFER_OVERFLOW with *size set to the size needed
// when it does not fit. The flags are accepted and ignored.
uint32_t plat_net_get_adapters(uint32_t family, uint32_t flags, void* buf, uint32_t* size);

struct plat_net_ip_row {
  uint32_t addr;   // network byte order
  uint32_t index;
  uint32_t mask;   // network byte order
  uint32_t bcast_addr;
  uint32_t reasm_size;
  uint16_t unused;
  uint16_t type;
};
struct plat_net_ip_table {
  uint32_t num_entries;
  plat_net_ip_row table[1];
};
// The IPv4 address table; PLAT_ERROR_INSUFFICIENT_BUFFER with *size set when
// it does not fit.
uint32_t plat_net_get_ip_addr_table(plat_net_ip_table* table, uint32_t* size, bool sort);

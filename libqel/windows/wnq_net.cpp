// Adapter list, local addresses with prefix lengths, and DHCP servers.
#include "libqel/windows/wnq_net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/host_addr.h"
#include "libqel/log.h"
#include "platform/plat_registry.h"
#include "platform/plat_winsock.h"

// Start size for both the adapter and the address-table buffers; the flags are passed unchanged to
// the adapter query.
enum { ADAPTER_BUF_SIZE = 0x4000, ADAPTER_FLAGS = 0x2e, PREFIX_ENTRY_LENGTH = 45 };

// Retries once. After an overflow, size holds the needed size and the buffer is grown to it. A
// second failure is returned as is. On any error *out is null and nothing is left allocated;
// otherwise the caller frees the list with qel_xfree.
uint32_t wnq_system_get_adapters(plat_net_adapter** out) {
  uint32_t size = ADAPTER_BUF_SIZE;
  void* buf = qel_xmalloc(size);
  uint32_t err = plat_net_get_adapters(AF_UNSPEC, ADAPTER_FLAGS, buf, &size);
  if (err == PLAT_ERROR_BUFFER_OVERFLOW) {
    buf = qel_xrealloc(buf, size);
    err = plat_net_get_adapters(AF_UNSPEC, ADAPTER_FLAGS, buf, &size);
  }
  if (err) {
    qel_xfree(buf);
    buf = nullptr;
  }
  *out = (plat_net_adapter*)buf;
  return err;
}

// The text of an IPv4 or IPv6 socket address; copies only the bytes of
// its family (a DHCP server entry holds 16).
static void addr_text(const void* sa, char* out, size_t size) {
  sockaddr_storage ss{};
  // The family is read first so that only that family's bytes are copied: sockaddr_in for IPv4,
  // sockaddr_in6 for IPv6.
  memcpy(&ss, sa, sizeof(sa_family_t));
  memcpy(&ss, sa, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  const void* a = ss.ss_family == AF_INET ? (const void*)&((const sockaddr_in*)&ss)->sin_addr
                                          : (const void*)&((const sockaddr_in6*)&ss)->sin6_addr;
  // A failed conversion writes "?" instead.
  if (!inet_ntop(ss.ss_family, a, out, (socklen_t)size)) qel_snprintf(out, size, "?");
}

static void log_no_prefix(const wnq_local_addr* r) {
  char text[64];
  addr_text(r->addr, text, sizeof text);
  qel_log_write("wnq_system_get_local_addrs", QEL_LOG_WARNING, "WNQ00265", 0, false,
                "Network prefix length not found for IP address %s", text);
}

static int compare_ip_addr_rows(const void* a, const void* b) {
  // Compares in host byte order, so rows sort by numeric address; the result is -1, 0 or 1.
  uint32_t x = ntohl(((const plat_net_ip_row*)a)->addr), y = ntohl(((const plat_net_ip_row*)b)->addr);
  return x < y ? -1 : x > y;
}

// The IPv4 address table in a new buffer, or NULL after WNQ00264.
static plat_net_ip_table* read_ip_addr_table() {
  uint32_t size = ADAPTER_BUF_SIZE;
  auto* t = (plat_net_ip_table*)qel_xmalloc(size);
  // The same single retry as for adapters; the table is asked for unsorted and sorted by the
  // caller.
  uint32_t err = plat_net_get_ip_addr_table(t, &size, false);
  if (err == PLAT_ERROR_INSUFFICIENT_BUFFER) {
    t = (plat_net_ip_table*)qel_xrealloc(t, size);
    err = plat_net_get_ip_addr_table(t, &size, false);
  }
  if (err) {
    qel_log_write("wnq_system_get_local_addrs", QEL_LOG_WARNING, "WNQ00264", (int)err, true,
                  "GetIpAddrTable() failed");
    qel_xfree(t);
    return nullptr;
  }
  return t;
}

// Prefix lengths from netmasks for the records marked in need.
static void apply_netmasks(wnq_local_addr* addrs, const bool* need, uint32_t count) {
  qel_log_write("wnq_system_get_local_addrs", QEL_LOG_TRACE, "WNQ00266", 0, false,
                "Retrieving netmasks with GetIpAddrTable()");
  plat_net_ip_table* t = read_ip_addr_table();
  uint32_t rows = t ? t->num_entries : 0;
  // Sorted once, then each needed address is found by binary search with the same comparator.
  if (rows) qsort(t->table, rows, sizeof(plat_net_ip_row), compare_ip_addr_rows);
  for (uint32_t i = 0; i < count; i++) {
    if (!need[i]) continue;
    plat_net_ip_row key{};
    // fill_record marks only IPv4 records as needing a netmask, so reading sin_addr is valid here.
    key.addr = ((const sockaddr_in*)addrs[i].addr)->sin_addr.s_addr;
    auto* row = rows ? (const plat_net_ip_row*)bsearch(&key, t->table, rows,
                                                       sizeof(plat_net_ip_row), compare_ip_addr_rows)
                     : nullptr;
    // Without a row or with a zero mask, a warning is logged and the prefix stays 0 from the
    // zeroed record.
    if (!row || !row->mask) {
      log_no_prefix(&addrs[i]);
      continue;
    }
    uint8_t bits = 0;
    for (uint32_t m = ntohl(row->mask); m; m <<= 1) bits++;
    addrs[i].prefix_len = bits;
  }
  qel_xfree(t);
}

// Fills one record; true when its prefix must come from the netmask table.
static bool fill_record(wnq_local_addr* r, const plat_net_adapter* a, const plat_net_unicast* u) {
  int family = u->address->sa_family;
  size_t n = (size_t)u->address_length;
  // At most 16 bytes for IPv4 and 28 for IPv6, or fewer when the record is shorter; the rest stays
  // zero.
  size_t cap = family == AF_INET ? 16 : 28;
  memcpy(r->addr, u->address, n < cap ? n : cap);
  qel_snprintf(r->adapter, sizeof r->adapter, "%s", a->adapter_name);
  qel_snprintf(r->description, sizeof r->description, "%s", a->description);
  if (family == AF_INET6) {
    // IPv6 prefixes are always set to 64, not read from the record.
    r->prefix_len = 64;
  } else if (u->length >= PREFIX_ENTRY_LENGTH) {
    // Values above 32 are rejected with a warning and leave the prefix at 0.
    if (u->on_link_prefix_length <= 32) r->prefix_len = u->on_link_prefix_length;
    else log_no_prefix(r);
  } else {
    // Records shorter than PREFIX_ENTRY_LENGTH have no on-link prefix to read, so the netmask
    // table supplies it.
    return true;
  }
  return false;
}

// Collects every IPv4 and IPv6 unicast address of adapters that are up. It returns 0 with the
// records, which the caller frees, or the adapter error with count 0 and a null array. A failed
// netmask lookup does not fail the call.
uint32_t wnq_system_get_local_addrs(uint32_t* count, wnq_local_addr** addrs) {
  *count = 0;
  *addrs = nullptr;
  plat_net_adapter* list;
  uint32_t err = wnq_system_get_adapters(&list);
  if (err) return err;
  wnq_local_addr* out = nullptr;
  bool* need = nullptr;
  bool any_need = false;
  uint32_t n = 0;
  for (const plat_net_adapter* a = list; a; a = a->next) {
    if (a->oper_status != PLAT_IF_OPER_STATUS_UP) continue;
    for (const plat_net_unicast* u = a->first_unicast; u; u = u->next) {
      // A length of 2 or less cannot hold anything beyond the family.
      if (u->address_length <= 2) continue;
      if (u->address->sa_family != AF_INET && u->address->sa_family != AF_INET6) continue;
      // Both arrays grow by one entry at a time and stay parallel; need is freed before returning.
      out = (wnq_local_addr*)qel_xrealloc(out, (n + 1) * sizeof *out);
      need = (bool*)qel_xrealloc(need, (n + 1) * sizeof *need);
      memset(&out[n], 0, sizeof *out);
      need[n] = fill_record(&out[n], a, u);
      any_need = any_need || need[n];
      n++;
    }
  }
  if (any_need) apply_netmasks(out, need, n);
  qel_xfree(need);
  qel_xfree(list);
  *count = n;
  *addrs = out;
  return 0;
}

static void append_srv(wnq_dhcp_srv** srvs, uint32_t* count, const void* sa, size_t len) {
  *srvs = (wnq_dhcp_srv*)qel_xrealloc(*srvs, (*count + 1) * sizeof **srvs);
  // Each record is zeroed before len bytes are copied, so a shorter address leaves the rest zero.
  memset(&(*srvs)[*count], 0, sizeof **srvs);
  memcpy((*srvs)[*count].addr, sa, len);
  (*count)++;
}

static bool usable_server(const sockaddr_in* s) {
  return s->sin_family == AF_INET && s->sin_addr.s_addr != htonl(INADDR_ANY) &&
         s->sin_addr.s_addr != htonl(INADDR_BROADCAST);
}

static void dhcp_from_entry(const plat_net_adapter* a, wnq_dhcp_srv** srvs, uint32_t* count) {
  const sockaddr_in* s = (const sockaddr_in*)a->dhcpv4_server;
  // The record's server is used only when it holds at least 16 bytes, a full sockaddr_in.
  if (s && a->dhcpv4_server_length >= 16 && usable_server(s)) {
    char text[64];
    addr_text(s, text, sizeof text);
    append_srv(srvs, count, s, sizeof *s);
    qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_TRACE, "WNQ00215", 0, false,
                  "Adapter %s (API): DHCP server %s", a->adapter_name, text);
    return;
  }
  qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_DEBUG, "WNQ00216", 0, false,
                "Adapter %s (API): DHCP disabled or no lease", a->adapter_name);
}

// The DHCP server of an older system's interface key; 0 or an open error.
static uint32_t dhcp_from_registry(const char* name, wnq_dhcp_srv** srvs, uint32_t* count) {
  char path[512];
  int len = qel_snprintf(path, sizeof path,
                         "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\%s",
                         name);
  plat_hkey key;
  // A path that does not fit is treated as a missing key, giving "No information" rather than an
  // error.
  uint32_t err = len >= 0 && (size_t)len < sizeof path
                     ? plat_reg_open_key(PLAT_HKLM, path, PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &key)
                     : PLAT_ERROR_FILE_NOT_FOUND;
  if (err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND) {
    qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_TRACE, "WNQ00220", 0, false,
                  "Adapter %s (Reg): No information", name);
    return 0;
  }
  if (err) return err;
  uint32_t enabled = 0, type = 0, size = sizeof enabled;
  char server[128] = "";
  // One byte is kept back so the server text stays terminated even when the value fills the
  // buffer.
  uint32_t ssize = sizeof server - 1;
  sockaddr_storage ss;
  // A value shorter than 4 bytes, or a value of 0, counts as DHCP disabled.
  if (plat_reg_query_value(key, "EnableDHCP", &type, &enabled, &size) != 0 || size < 4 || !enabled) {
    qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_DEBUG, "WNQ00219", 0, false,
                  "Adapter %s (Reg): DHCP disabled", name);
  } else if (plat_reg_query_value(key, "DhcpServer", &type, server, &ssize) != 0 || !server[0] ||
             !qel_host_ip_aton(server, &ss) || !usable_server((const sockaddr_in*)&ss)) {
    qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_DEBUG, "WNQ00218", 0, false,
                  "Adapter %s (Reg): No DHCP lease", name);
  } else {
    append_srv(srvs, count, &ss, sizeof(sockaddr_in));
    qel_log_write("wnq_system_get_dhcp_srvs", QEL_LOG_TRACE, "WNQ00217", 0, false,
                  "Adapter %s (Reg): DHCP server %s", name, server);
  }
  plat_reg_close_key(key);
  return 0;
}

// Up adapters with long enough records are read from the record itself; older ones are read from
// their registry key. It stops at the first registry error other than a missing key, or when the
// adapter list fails. It then frees what was collected and returns false with a null array and
// count 0.
bool wnq_system_get_dhcp_srvs(wnq_dhcp_srv** srvs, uint32_t* count) {
  *srvs = nullptr;
  *count = 0;
  qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00212", 0, false, "Querying network interfaces");
  plat_net_adapter* list;
  uint32_t err = wnq_system_get_adapters(&list);
  // With a failed adapter list the loop never runs; a registry error ends it midway.
  for (const plat_net_adapter* a = err ? nullptr : list; a && !err; a = a->next) {
    if (a->oper_status != PLAT_IF_OPER_STATUS_UP)
      qel_log_write(__func__, QEL_LOG_DEBUG, "WNQ00214", 0, false, "Adapter %s: Down",
                    a->adapter_name);
    else if (a->length >= PLAT_NET_ADAPTER_LENGTH_DHCP)
      dhcp_from_entry(a, srvs, count);
    else
      err = dhcp_from_registry(a->adapter_name, srvs, count);
  }
  // Safe on error as well, because wnq_system_get_adapters leaves list null then.
  qel_xfree(list);
  if (!err) return true;
  qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00213", (int)err, true,
                "Could not query network interfaces");
  qel_xfree(*srvs);
  *srvs = nullptr;
  *count = 0;
  return false;
}

// Adapter and address queries: a fixture table under the system root, or
// the live interfaces from getifaddrs and the DHCP client's lease files.
#include "platform/plat_net.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <vector>

#include "platform/plat_root.h"

namespace {

// The address as its socket structure; len is the size of that family's struct, and that many
// bytes are copied out verbatim. prefix is the on-link prefix length in bits.
struct net_addr {
  sockaddr_storage ss;
  socklen_t len;
  uint8_t prefix;
};

// dhcp is meaningful only when has_dhcp is true.
struct net_adapter {
  std::string name, description;
  bool up = false;
  std::vector<net_addr> addrs;
  sockaddr_in dhcp{};
  bool has_dhcp = false;
};

// Loaded afresh on every query. A nonzero error or table_error makes the adapter query or the
// table query return that code.
struct net_model {
  std::vector<net_adapter> adapters;
  std::vector<std::pair<uint32_t, uint32_t>> netmasks;  // address, mask (network order)
  bool legacy = false;
  uint32_t error = 0, table_error = 0;
};

uint8_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b;
  size_t n;
  if (mask->sa_family == AF_INET) {
    b = (const uint8_t*)&((const sockaddr_in*)mask)->sin_addr;
    n = 4;
  } else {
    b = (const uint8_t*)&((const sockaddr_in6*)mask)->sin6_addr;
    n = 16;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; i++) bits += (uint8_t)__builtin_popcount(b[i]);
  return bits;
}

// Tries IPv4 first, then IPv6. out is zeroed first, so port and scope stay 0, and len tells
// callers which struct size to copy.
bool parse_addr(const std::string& text, net_addr* out) {
  memset(out, 0, sizeof *out);
  auto* v4 = (sockaddr_in*)&out->ss;
  auto* v6 = (sockaddr_in6*)&out->ss;
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    out->len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Handles one fixture line. Unknown words are ignored, and so are address lines that come before
// any adapter line.
void fixture_line(net_model* m, const std::string& line) {
  std::istringstream in(line);
  std::string word, arg;
  in >> word;
  if (word.empty() || word[0] == '#') return;
  if (word == "adapter") {
    net_adapter a;
    std::string state;
    in >> a.name >> state;
    a.up = state == "up";
    // The rest of the line, after skipped whitespace, is the description. An adapter without one
    // is described by its name.
    std::getline(in >> std::ws, a.description);
    if (a.description.empty()) a.description = a.name;
    m->adapters.push_back(a);
  } else if (word == "legacy") {
    m->legacy = true;
  } else if (word == "error" || word == "table-error") {
    uint32_t code = 0;
    in >> code;
    (word == "error" ? m->error : m->table_error) = code;
  } else if (word == "netmask") {
    std::string a, k;
    in >> a >> k;
    in_addr ia{}, ik{};
    if (inet_pton(AF_INET, a.c_str(), &ia) == 1 && inet_pton(AF_INET, k.c_str(), &ik) == 1)
      m->netmasks.push_back({ia.s_addr, ik.s_addr});
  } else if (!m->adapters.empty() && (word == "inet" || word == "inet6" || word == "dhcp")) {
    in >> arg;
    size_t slash = arg.find('/');
    net_addr a;
    if (!parse_addr(arg.substr(0, slash), &a)) return;
    a.prefix = slash == std::string::npos ? (word == "inet" ? 32 : 64)
                                          : (uint8_t)std::stoul(arg.substr(slash + 1));
    net_adapter& ad = m->adapters.back();
    if (word == "dhcp") {
      // Only an IPv4 server is kept, because the output field holds a sockaddr_in.
      if (a.ss.ss_family != AF_INET) return;
      memcpy(&ad.dhcp, &a.ss, sizeof ad.dhcp);
      ad.has_dhcp = true;
    } else {
      ad.addrs.push_back(a);
    }
  }
}

// Returns the first line with its trailing whitespace removed. A missing file gives an empty
// string.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && isspace((unsigned char)line.back())) line.pop_back();
  return line;
}

// The server of the adapter's newest lease from systemd-networkd or dhclient.
bool lease_server(const std::string& ifname, sockaddr_in* out) {
  std::string text;
  // The systemd-networkd lease is kept under the interface index. When several SERVER_ADDRESS=
  // lines appear, the last one wins.
  unsigned index = if_nametoindex(ifname.c_str());
  if (index) {
    std::ifstream in("/run/systemd/netif/leases/" + std::to_string(index));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SERVER_ADDRESS=", 0) == 0) text = line.substr(15);
  }
  // The dhclient lease files are searched only when networkd gave no server.
  if (DIR* d = text.empty() ? opendir("/var/lib/dhcp") : nullptr) {
    while (dirent* e = readdir(d)) {
      if (!strstr(e->d_name, ".lease")) continue;
      std::ifstream in(std::string("/var/lib/dhcp/") + e->d_name);
      std::string line, server;
      bool mine = false;
      while (std::getline(in, line)) {
        // Each "lease {" starts a fresh block. A block counts once it has named this interface and
        // a server identifier by its closing brace, and the last such block read, across all
        // files, wins.
        if (line.find("lease {") != std::string::npos) mine = false, server.clear();
        if (line.find("interface \"" + ifname + "\"") != std::string::npos) mine = true;
        size_t p = line.find("dhcp-server-identifier ");
        // 23 is the length of "dhcp-server-identifier "; the value runs from there up to the first
        // semicolon.
        if (p != std::string::npos) server = line.substr(p + 23, line.find(';') - p - 23);
        if (line.find('}') != std::string::npos && mine && !server.empty()) text = server;
      }
    }
    closedir(d);
  }
  // The family is set even when no server is found, so the caller's struct is always tagged IPv4.
  out->sin_family = AF_INET;
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

// getifaddrs yields several entries per interface (link and each address), so adapters are merged
// by name. An adapter counts as up when any of its entries has both IFF_UP and IFF_RUNNING.
void load_system(net_model* m) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    m->error = plat_error_from_errno(errno);
    return;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto it = std::find_if(m->adapters.begin(), m->adapters.end(),
                           [&](const net_adapter& a) { return a.name == i->ifa_name; });
    if (it == m->adapters.end()) {
      net_adapter a;
      a.name = i->ifa_name;
      a.description = read_first_line("/sys/class/net/" + a.name + "/ifalias");
      if (a.description.empty()) a.description = a.name;
      m->adapters.push_back(a);
      it = m->adapters.end() - 1;
    }
    it->up = it->up || ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING));
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    net_addr a{};
    a.len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    memcpy(&a.ss, i->ifa_addr, a.len);
    a.prefix = prefix_of(i->ifa_netmask);
    it->addrs.push_back(a);
    // Only IPv4 entries that carry a mask become rows of the address table.
    if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask)
      m->netmasks.push_back({((sockaddr_in*)i->ifa_addr)->sin_addr.s_addr,
                             ((sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr});
  }
  freeifaddrs(list);
  for (net_adapter& a : m->adapters) {
    char rel[512];
    snprintf(rel, sizeof rel, "net/dhcp/%s", a.name.c_str());
    char path[4096];
    // A file net/dhcp/<name> under the root overrides the lease files. If that file holds text
    // that is not an IPv4 address, the adapter gets no server and the lease files are not
    // consulted.
    std::string fixed = plat_root_path(path, sizeof path, rel) == 0 ? read_first_line(path) : "";
    a.dhcp.sin_family = AF_INET;
    if (!fixed.empty()) a.has_dhcp = inet_pton(AF_INET, fixed.c_str(), &a.dhcp.sin_addr) == 1;
    else a.has_dhcp = lease_server(a.name, &a.dhcp);
  }
}

// Once the fixture file opens, it replaces the live system entirely, including its error lines.
void load_model(net_model* m) {
  char path[4096];
  if (plat_root_path(path, sizeof path, "net/adapters") == 0) {
    std::ifstream in(path);
    if (in) {
      for (std::string line; std::getline(in, line);) fixture_line(m, line);
      return;
    }
  }
  load_system(m);
}

// Rounds up to a multiple of 8 (13 gives 16, 16 stays 16), so every block keeps its pointers
// 8-byte aligned.
size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

bool wanted(uint32_t family, const net_addr& a) {
  return family == AF_UNSPEC || family == a.ss.ss_family;
}

// This must match layout's take calls one for one. Each adapter takes its struct, two strings and
// one sockaddr_in, even when it has no server. Each address of the wanted family takes an entry
// and its sockaddr.
size_t layout_size(const net_model& m, uint32_t family) {
  size_t n = 0;
  for (const net_adapter& a : m.adapters) {
    n += align8(sizeof(plat_net_adapter)) + align8(a.name.size() + 1) +
         align8(a.description.size() + 1) + align8(sizeof(sockaddr_in));
    for (const net_addr& ad : a.addrs)
      if (wanted(family, ad)) n += align8(sizeof(plat_net_unicast)) + align8(ad.len);
  }
  return n;
}

// A bump allocator over the caller's buffer. It checks no bounds and relies on layout_size having
// been compared with the buffer size. Each block is zeroed, padding included.
struct arena {
  uint8_t* p;
  void* take(size_t n) {
    void* r = p;
    memset(r, 0, align8(n));
    p += align8(n);
    return r;
  }
  const char* text(const std::string& s) {
    char* r = (char*)take(s.size() + 1);
    memcpy(r, s.c_str(), s.size() + 1);
    return r;
  }
};

// link points at the previous adapter's next field, so each new entry is chained on. The last next
// stays null because take zeroed it.
void layout(const net_model& m, uint32_t family, void* buf) {
  arena ar{(uint8_t*)buf};
  plat_net_adapter** link = nullptr;
  for (const net_adapter& a : m.adapters) {
    auto* out = (plat_net_adapter*)ar.take(sizeof(plat_net_adapter));
    if (link) *link = out;
    link = &out->next;
    // The legacy lengths tell readers that the prefix and DHCP server fields are absent.
    out->length = m.legacy ? PLAT_NET_ADAPTER_LENGTH_OLD : PLAT_NET_ADAPTER_LENGTH_DHCP;
    out->adapter_name = ar.text(a.name);
    out->description = ar.text(a.description);
    out->oper_status = a.up ? PLAT_IF_OPER_STATUS_UP : PLAT_IF_OPER_STATUS_DOWN;
    // The server block is always reserved. With no server, or in legacy mode, it stays zeroed and
    // dhcpv4_server_length stays 0.
    out->dhcpv4_server = (sockaddr*)ar.take(sizeof(sockaddr_in));
    if (a.has_dhcp && !m.legacy) {
      memcpy(out->dhcpv4_server, &a.dhcp, sizeof a.dhcp);
      out->dhcpv4_server_length = sizeof a.dhcp;
    }
    plat_net_unicast** ulink = &out->first_unicast;
    for (const net_addr& ad : a.addrs) {
      if (!wanted(family, ad)) continue;
      auto* u = (plat_net_unicast*)ar.take(sizeof(plat_net_unicast));
      u->length = m.legacy ? PLAT_NET_UNICAST_LENGTH_OLD : PLAT_NET_UNICAST_LENGTH;
      u->address = (sockaddr*)ar.take(ad.len);
      memcpy(u->address, &ad.ss, ad.len);
      u->address_length = (int32_t)ad.len;
      u->on_link_prefix_length = m.legacy ? 0 : ad.prefix;
      *ulink = u;
      ulink = &u->next;
    }
  }
}

}  // namespace

// Checks run in order: the parameters, then load errors, then no adapters, then size. The size
// needed counts only addresses of the requested family. A null buf serves as a size probe.
uint32_t plat_net_get_adapters(uint32_t family, uint32_t flags, void* buf, uint32_t* size) {
  if (!size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
    return PLAT_ERROR_INVALID_PARAMETER;
  net_model m;
  load_model(&m);
  if (m.error) return m.error;
  if (m.adapters.empty()) return 232;  // ERROR_NO_DATA
  size_t need = layout_size(m, family);
  if (!buf || need > *size) {
    *size = (uint32_t)need;
    return PLAT_ERROR_BUFFER_OVERFLOW;
  }
  layout(m, family, buf);
  return 0;
}

uint32_t plat_net_get_ip_addr_table(plat_net_ip_table* table, uint32_t* size, bool sort) {
  if (!size) return PLAT_ERROR_INVALID_PARAMETER;
  net_model m;
  load_model(&m);
  if (m.table_error) return m.table_error;
  if (sort)
    std::sort(m.netmasks.begin(), m.netmasks.end(),
              [](auto& a, auto& b) { return ntohl(a.first) < ntohl(b.first); });
  size_t need = offsetof(plat_net_ip_table, table) + m.netmasks.size() * sizeof(plat_net_ip_row);
  // table[1] declares one row, so even an empty table needs the full struct: 4 bytes of count plus
  // one 24-byte row.
  if (need < sizeof(plat_net_ip_table)) need = sizeof(plat_net_ip_table);
  if (!table || need > *size) {
    *size = (uint32_t)need;
    return PLAT_ERROR_INSUFFICIENT_BUFFER;
  }
  // Zeroing leaves bcast_addr, reasm_size, unused and type at 0 in every row.
  memset(table, 0, need);
  table->num_entries = (uint32_t)m.netmasks.size();
  for (size_t i = 0; i < m.netmasks.size(); i++) {
    table->table[i].addr = m.netmasks[i].first;
    table->table[i].mask = m.netmasks[i].second;
    table->table[i].index = (uint32_t)i + 1;
  }
  return 0;
}

// Address texts and classes, the eight address lists of the host metadata,
// reverse lookup of a public host name and MAC address texts.
#include "libqel/host_addr.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "libqel/alloc.h"
#include "libqel/dict.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_net.h"
#include "libqel/windows/wnq_sysinfo.h"
#include "platform/plat_winsock.h"

// A persistent "try again" from the resolver must not hang the caller.
enum { RESOLVER_TRIES = 10, ADDR_TEXT_SIZE = 256 };

// Turns socket addresses into the metadata's address lists. Each address is classified by the
// first matching range in a fixed table; then its text, and its network when a prefix length is
// known, is appended as a line to one of eight caller-owned buffers. Address texts are parsed and
// formatted by direct paths, with the resolver as fallback. Public addresses can be
// reverse-resolved into a host name that must end in a known top-level domain, and MAC texts are
// normalised to lower-case colon form. qel_host_add_addresses finally writes each list into the
// dictionary under its name and frees the buffers.
static const char* const k_list_names[QEL_HOST_LIST_COUNT] = {
    "public_ipv4",     "public_ipv6",     "local_ipv4",     "local_ipv6",
    "public_ipv4_net", "public_ipv6_net", "local_ipv4_net", "local_ipv6_net"};

void qel_host_addr_lists_bind(qel_host_addr_lists* lists, qel_buffer bufs[QEL_HOST_LIST_COUNT]) {
  // The lists only point at the caller's buffers; a NULL slot makes every writer skip that list.
  for (int i = 0; i < QEL_HOST_LIST_COUNT; i++) lists->list[i] = &bufs[i];
}

const char* qel_host_addr_list_name(int index) {
  // Out-of-range indexes give NULL.
  return index >= 0 && index < QEL_HOST_LIST_COUNT ? k_list_names[index] : nullptr;
}

struct addr_range {
  int family;
  const char* net;
  unsigned bits;
  int cls;
};

// First match wins.
static const addr_range k_ranges[] = {
    {AF_INET, "0.0.0.0", 32, QEL_ADDR_UNREPORTED},
    {AF_INET, "224.0.0.0", 4, QEL_ADDR_UNREPORTED},
    {AF_INET, "255.255.255.255", 32, QEL_ADDR_UNREPORTED},
    {AF_INET, "127.0.0.0", 8, QEL_ADDR_LOOPBACK},
    {AF_INET, "10.0.0.0", 8, QEL_ADDR_PRIVATE},
    {AF_INET, "100.64.0.0", 10, QEL_ADDR_PRIVATE},
    {AF_INET, "172.16.0.0", 12, QEL_ADDR_PRIVATE},
    {AF_INET, "192.0.0.0", 29, QEL_ADDR_PRIVATE},
    {AF_INET, "192.168.0.0", 16, QEL_ADDR_PRIVATE},
    {AF_INET, "198.18.0.0", 15, QEL_ADDR_PRIVATE},
    {AF_INET, "0.0.0.0", 8, QEL_ADDR_SPECIAL},
    {AF_INET, "169.254.0.0", 16, QEL_ADDR_SPECIAL},
    {AF_INET, "192.0.0.0", 24, QEL_ADDR_SPECIAL},
    {AF_INET, "192.0.2.0", 24, QEL_ADDR_SPECIAL},
    {AF_INET, "198.51.100.0", 24, QEL_ADDR_SPECIAL},
    {AF_INET, "203.0.113.0", 24, QEL_ADDR_SPECIAL},
    {AF_INET6, "::", 128, QEL_ADDR_UNREPORTED},
    {AF_INET6, "ff00::", 8, QEL_ADDR_UNREPORTED},
    {AF_INET6, "::1", 128, QEL_ADDR_LOOPBACK},
    {AF_INET6, "100::", 64, QEL_ADDR_PRIVATE},
    {AF_INET6, "2001:2::", 48, QEL_ADDR_PRIVATE},
    {AF_INET6, "fc00::", 7, QEL_ADDR_PRIVATE},
    {AF_INET6, "2001::", 32, QEL_ADDR_PUBLIC},
    {AF_INET6, "::ffff:0:0", 96, QEL_ADDR_SPECIAL},
    {AF_INET6, "2001::", 23, QEL_ADDR_SPECIAL},
    {AF_INET6, "2001:db8::", 32, QEL_ADDR_SPECIAL},
    {AF_INET6, "fe80::", 10, QEL_ADDR_SPECIAL},
};

// The address bytes of an IPv4 or IPv6 socket address and their count.
static uint8_t* addr_bytes(struct sockaddr_storage* ss, size_t* len) {
  // Points into ss itself, which is why callers pass a copy they may change; any other family
  // gives NULL and length 0.
  if (ss->ss_family == AF_INET) {
    *len = 4;
    return (uint8_t*)&((sockaddr_in*)ss)->sin_addr;
  }
  if (ss->ss_family == AF_INET6) {
    *len = 16;
    return (uint8_t*)&((sockaddr_in6*)ss)->sin6_addr;
  }
  *len = 0;
  return nullptr;
}

static bool prefix_matches(const uint8_t* a, const uint8_t* net, unsigned bits) {
  size_t whole = bits / 8;
  if (memcmp(a, net, whole) != 0) return false;
  unsigned rest = bits % 8;
  // A multiple of 8 stops here, so /32 and /128 never read past the address.
  if (!rest) return true;
  uint8_t mask = (uint8_t)(0xFF << (8 - rest));
  return (a[whole] & mask) == (net[whole] & mask);
}

// The networks of k_ranges as bytes, parsed once.
struct parsed_ranges {
  // net[i] holds the bytes of k_ranges[i]; ok[i] is false when its text did not parse, and that
  // rule is then skipped.
  uint8_t net[sizeof k_ranges / sizeof k_ranges[0]][16];
  bool ok[sizeof k_ranges / sizeof k_ranges[0]];
  parsed_ranges() {
    for (size_t i = 0; i < sizeof k_ranges / sizeof k_ranges[0]; i++)
      ok[i] = inet_pton(k_ranges[i].family, k_ranges[i].net, net[i]) == 1;
  }
};

int qel_host_classify_addr(const struct sockaddr_storage* addr) {
  // Function-local static: the table is parsed on the first call only.
  static const parsed_ranges parsed;
  sockaddr_storage copy = *addr;
  size_t len;
  const uint8_t* a = addr_bytes(&copy, &len);
  // Non-IP families are OTHER; an IP address that no rule matches is PUBLIC.
  if (!a) return QEL_ADDR_OTHER;
  for (size_t i = 0; i < sizeof k_ranges / sizeof k_ranges[0]; i++) {
    const addr_range& r = k_ranges[i];
    if (r.family != copy.ss_family || !parsed.ok[i]) continue;
    if (prefix_matches(a, parsed.net[i], r.bits)) return r.cls;
  }
  return QEL_ADDR_PUBLIC;
}

bool qel_host_is_valid_hostname(const char* text) {
  // Rejects NULL, empty text, a leading or trailing dot and an empty label such as "a..b".
  if (!text || !*text || text[0] == '.' || text[strlen(text) - 1] == '.' || strstr(text, ".."))
    return false;
  for (const char* p = text; *p; p++)
    if (!isascii((unsigned char)*p) || !(isalnum((unsigned char)*p) || strchr("-._", *p)))
      return false;
  return true;
}

const char* qel_host_format_error(int errnum) {
  static char text[1024];
  // Negative codes go to gai_strerror, others to strerror.
  const char* msg = errnum < 0 ? gai_strerror(errnum) : strerror(errnum);
  size_t n = 0;
  for (const char* p = msg; *p && n + 1 < sizeof text; p++)
    if (*p != '\r' && *p != '\n') text[n++] = *p;
  text[n] = '\0';
  return text;
}

// The numeric resolver call shared by parsing and reverse lookup.
static int numeric_lookup(const char* text, addrinfo** res) {
  addrinfo hints{};
  // AI_NUMERICHOST keeps the call from querying any name service.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  int rc = EAI_AGAIN;
  // EAI_AGAIN is retried at most 10 times; the last code is returned, and *res is meaningful only
  // when it is 0.
  for (int i = 0; i < RESOLVER_TRIES && rc == EAI_AGAIN; i++)
    rc = plat_ws_getaddrinfo(text, nullptr, &hints, res);
  return rc;
}

// Copies an IPv4 or IPv6 result (16 or 28 bytes, zero-padded); false for others.
static bool copy_result(const addrinfo* r, struct sockaddr_storage* addr) {
  size_t full = r->ai_family == AF_INET ? sizeof(sockaddr_in)
                : r->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
  if (!full) return false;
  // Example: an IPv4 result of 16 bytes is copied whole; a shorter one leaves the rest of the 16
  // bytes zero.
  size_t n = r->ai_addrlen < full ? r->ai_addrlen : full;
  memset(addr, 0, full);
  memcpy(addr, r->ai_addr, n);
  return true;
}

// The plain forms (dotted IPv4, IPv6 without a zone) read directly, as the
// numeric resolver reads them, without its cost: a container inventory reads
// thousands. Other forms go to the resolver.
static bool plain_numeric(const char* text, struct sockaddr_storage* addr) {
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    // The port and every other field stay zero.
    memset(addr, 0, sizeof(sockaddr_in));
    ((sockaddr_in*)addr)->sin_family = AF_INET;
    ((sockaddr_in*)addr)->sin_addr = v4;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    memset(addr, 0, sizeof(sockaddr_in6));
    ((sockaddr_in6*)addr)->sin6_family = AF_INET6;
    ((sockaddr_in6*)addr)->sin6_addr = v6;
    return true;
  }
  return false;
}

bool qel_host_ip_aton(const char* text, struct sockaddr_storage* addr) {
  if (!addr) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00722", 0, false,
                  "Could not parse IP %s: No buffer space", text ? text : "");
    return false;
  }
  // The family is cleared first so a failed parse does not leave an earlier family behind.
  addr->ss_family = 0;
  // The local-host names are refused outright; only numeric texts are accepted.
  if (!text || !*text || strcasecmp(text, "localhost") == 0 ||
      strcasecmp(text, "..localmachine") == 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00723", 0, false,
                  "Could not parse IP %s: Empty or invalid input", text ? text : "");
    return false;
  }
  if (plain_numeric(text, addr)) return true;
  addrinfo* res = nullptr;
  int rc = numeric_lookup(text, &res);
  if (rc != 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00713", 0, false, "Could not parse IP %s: (%d) %s",
                  text, rc, qel_host_format_error(rc));
    return false;
  }
  bool found = false;
  // The first IPv4 or IPv6 result wins; other families are passed over.
  for (addrinfo* r = res; r && !found; r = r->ai_next) found = copy_result(r, addr);
  plat_ws_freeaddrinfo(res);
  if (!found)
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00714", 0, false, "Could not parse IP %s", text);
  return found;
}

// Dotted decimal, as inet_ntop writes it (which formats through printf);
// false when it does not fit.
static bool ipv4_text(const uint8_t a[4], char* buf, size_t size) {
  char text[16];
  char* p = text;
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    // Leading zeros are never written: 105 gives "105", 7 gives "7".
    if (a[i] >= 100) *p++ = (char)('0' + a[i] / 100);
    if (a[i] >= 10) *p++ = (char)('0' + a[i] / 10 % 10);
    *p++ = (char)('0' + a[i] % 10);
  }
  *p = '\0';
  if ((size_t)(p - text) >= size) return false;
  memcpy(buf, text, (size_t)(p - text) + 1);
  return true;
}

bool qel_host_ip_ntoa(const struct sockaddr_storage* addr, char* buf, size_t size) {
  if (!buf || !size) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00717", 0, false,
                  "Could not format IP address: No buffer space");
    return false;
  }
  // From here every failure leaves buf empty.
  buf[0] = '\0';
  // The numeric text without a zone, as the name service gives it for a
  // numeric host, at a fraction of its cost.
  const void* bytes;
  if (addr->ss_family == AF_INET) {
    bytes = &((const sockaddr_in*)addr)->sin_addr;
  } else if (addr->ss_family == AF_INET6) {
    bytes = &((const sockaddr_in6*)addr)->sin6_addr;
  } else {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00718", 0, false,
                  "Could not format IP address: Unsupported family %d", (int)addr->ss_family);
    return false;
  }
  // The size is capped at 65536 before the cast to socklen_t.
  bool written = addr->ss_family == AF_INET
                     ? ipv4_text((const uint8_t*)bytes, buf, size)
                     : inet_ntop(AF_INET6, bytes, buf, (socklen_t)(size < 65536 ? size : 65536)) != nullptr;
  // A failed write is logged as EAI_OVERFLOW, the resolver's code for a buffer too small.
  int rc = written ? 0 : EAI_OVERFLOW;
  if (rc != 0) {
    buf[0] = '\0';
    qel_log_write(__func__, QEL_LOG_WARNING, "QEL00715", 0, false,
                  "Could not format IP address: (%d) %s", rc, qel_host_format_error(rc));
    return false;
  }
  // IPv6 hex digits are lowered, so the same address always gives the same text.
  for (char* p = buf; *p; p++) *p = (char)tolower((unsigned char)*p);
  return true;
}

static int system_nameinfo(const struct sockaddr* sa, socklen_t len, char* host, size_t size) {
  // NI_NAMEREQD makes a missing name an error instead of a numeric text.
  return getnameinfo(sa, len, host, (socklen_t)size, nullptr, 0, NI_NAMEREQD | NI_NUMERICSERV);
}

static qel_host_nameinfo_fn g_nameinfo = system_nameinfo;

// NULL restores getnameinfo.
void qel_host_set_nameinfo(qel_host_nameinfo_fn fn) { g_nameinfo = fn ? fn : system_nameinfo; }

// Lower-cases the name; true when it is one to report.
static bool acceptable_name(char* name) {
  for (char* p = name; *p; p++) *p = (char)tolower((unsigned char)*p);
  const char* dot = strrchr(name, '.');
  // The name needs a dot and a known last label, e.g. "host.example.com" is checked for "com"; a
  // name without a dot is refused.
  return qel_host_is_valid_hostname(name) && dot && qel_host_is_known_tld(dot + 1);
}

// name must hold QEL_HOST_NAME_SIZE bytes; each IPv4 or IPv6 result is tried until one gives an
// acceptable name.
bool qel_host_resolve_ip(char* name, const char* text) {
  name[0] = '\0';
  addrinfo* res = nullptr;
  int rc = numeric_lookup(text, &res);
  if (rc != 0) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00707", 0, false, "Could not resolve IP %s: (%d) %s",
                  text, rc, qel_host_format_error(rc));
    return false;
  }
  bool found = false;
  for (addrinfo* r = res; r && !found; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    rc = g_nameinfo(r->ai_addr, r->ai_addrlen, name, QEL_HOST_NAME_SIZE);
    if (rc != 0) {
      name[0] = '\0';
      qel_log_write(__func__, QEL_LOG_TRACE, "QEL00708", 0, false,
                    "Could not resolve IP %s: (%d) %s", text, rc, qel_host_format_error(rc));
      continue;
    }
    // Termination is forced in case the lookup filled the buffer.
    name[QEL_HOST_NAME_SIZE - 1] = '\0';
    found = acceptable_name(name);
  }
  plat_ws_freeaddrinfo(res);
  // A name that was looked up but refused is cleared, so false always leaves "" in name.
  if (!found) name[0] = '\0';
  return found;
}

static void append_line(qel_buffer* list, const char* text) {
  // Each entry is a line ending in a newline.
  qel_buffer_append(list, (uint32_t)strlen(text), text);
  qel_buffer_append(list, 1, "\n");
}

// Clears every address bit after the first prefix_len and appends
// "<network>/<prefix_len>".
static void append_network(const struct sockaddr_storage* addr, uint32_t prefix_len,
                           qel_buffer* list) {
  sockaddr_storage net = *addr;
  size_t len;
  uint8_t* a = addr_bytes(&net, &len);
  for (size_t bit = prefix_len; bit < len * 8; bit++) a[bit / 8] &= (uint8_t) ~(0x80 >> (bit % 8));
  // The 8 extra bytes hold the "/<prefix>" suffix, since the address text itself is limited to
  // ADDR_TEXT_SIZE.
  char text[ADDR_TEXT_SIZE + 8];
  if (!qel_host_ip_ntoa(&net, text, ADDR_TEXT_SIZE)) return;
  size_t n = strlen(text);
  qel_snprintf(text + n, sizeof text - n, "/%u", prefix_len);
  append_line(list, text);
}

void qel_host_add_sockaddr(const struct sockaddr_storage* addr, uint32_t prefix_len,
                           const qel_host_addr_lists* lists) {
  int cls = qel_host_classify_addr(addr);
  // Loopback, unreported and other addresses are dropped; private and special ones go to the local
  // lists.
  if (cls != QEL_ADDR_PUBLIC && cls != QEL_ADDR_PRIVATE && cls != QEL_ADDR_SPECIAL) return;
  bool v6 = addr->ss_family == AF_INET6;
  int index = cls == QEL_ADDR_PUBLIC ? (v6 ? QEL_HOST_PUBLIC_IPV6 : QEL_HOST_PUBLIC_IPV4)
                                     : (v6 ? QEL_HOST_LOCAL_IPV6 : QEL_HOST_LOCAL_IPV4);
  char text[ADDR_TEXT_SIZE];
  if (!qel_host_ip_ntoa(addr, text, sizeof text)) return;
  if (lists->list[index]) append_line(lists->list[index], text);
  // The network list of an address list lies QEL_HOST_PUBLIC_IPV4_NET entries after it; prefix 0
  // means none is known, so no network line is written.
  qel_buffer* nets = lists->list[index + QEL_HOST_PUBLIC_IPV4_NET];
  if (nets && prefix_len) append_network(addr, prefix_len, nets);
}

// A prefix text of digits only, within the family's bits.
static bool parse_prefix(const char* text, int family, uint32_t* out) {
  // The bound is checked after each digit, so the value cannot overflow: "33" fails for IPv4 while
  // "024" gives 24.
  uint32_t max = family == AF_INET6 ? 128 : 32, v = 0;
  for (const char* p = text; *p; p++) {
    if (!isdigit((unsigned char)*p)) return false;
    v = v * 10 + (uint32_t)(*p - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

void qel_host_add_metadata_text_addr(const char* text, const char* prefix,
                                     const qel_host_addr_lists* lists) {
  sockaddr_storage addr;
  if (!text || !*text || !qel_host_ip_aton(text, &addr)) return;
  uint32_t prefix_len = 0;
  // A bad prefix is logged and the address is still added, without a network.
  if (prefix && *prefix && !parse_prefix(prefix, addr.ss_family, &prefix_len)) {
    qel_log_write(__func__, QEL_LOG_WARNING, "QEL00741", 0, false,
                  "Invalid network prefix length '%s' for IP address '%s'", prefix, text);
    prefix_len = 0;
  }
  qel_host_add_sockaddr(&addr, prefix_len, lists);
}

uint32_t qel_host_collect_local_addrs(const qel_host_addr_lists* lists) {
  uint32_t count = 0;
  wnq_local_addr* addrs = nullptr;
  // Whatever count the call gives is added even when it reports an error; the error is returned
  // after the array is freed.
  uint32_t err = wnq_system_get_local_addrs(&count, &addrs);
  for (uint32_t i = 0; i < count; i++) {
    sockaddr_storage ss;
    static_assert(sizeof ss == sizeof addrs[i].addr, "address storage is 128 bytes");
    memcpy(&ss, addrs[i].addr, sizeof ss);
    qel_host_add_sockaddr(&ss, addrs[i].prefix_len, lists);
  }
  qel_xfree(addrs);
  return err;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)tolower((unsigned char)c);
  // Letters are lowered first; anything not hex gives -1.
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads up to max_digits hex digits (at least one) into *out.
static const char* read_hex_group(const char* p, int max_digits, unsigned* out) {
  int n = 0;
  *out = 0;
  // Example: "0a:" with max 2 gives 10 and stops at ':'; no digit at all gives NULL.
  for (; n < max_digits && hex_value(*p) >= 0; n++, p++) *out = *out * 16 + (unsigned)hex_value(*p);
  return n ? p : nullptr;
}

// The six octets of a MAC text, or NULL.
static const char* parse_mac(const char* p, unsigned octets[6]) {
  size_t digits = strspn(p, "0123456789abcdefABCDEF");
  // Exactly 12 leading hex digits is the bare form, read as six pairs.
  if (digits == 12) {
    for (int i = 0; i < 6; i++, p += 2) octets[i] = (unsigned)(hex_value(p[0]) * 16 + hex_value(p[1]));
    return p;
  }
  char sep = 0;
  for (int i = 0; i < 6; i++) {
    if (i) {
      if (*p != ':' && *p != '-') return nullptr;
      // The first separator, ':' or '-', fixes it for the rest, so "00:1a-..." is refused. Groups
      // may have one digit, so "0:1a:..." reads 0x00 first.
      if (sep && *p != sep) return nullptr;
      sep = *p++;
    }
    if (!(p = read_hex_group(p, 2, &octets[i]))) return nullptr;
  }
  return p;
}

void qel_host_add_mac_text(const char* text, qel_buffer* list) {
  unsigned o[6];
  const char* end = text ? parse_mac(text, o) : nullptr;
  if (!end) return;
  while (isspace((unsigned char)*end)) end++;
  if (*end) return;
  char mac[18];
  // Output is always lower-case hex with colons, e.g. "00-1A-2B-3C-4D-5E" becomes
  // "00:1a:2b:3c:4d:5e".
  qel_snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
  append_line(list, mac);
}

static void add_local_hostname(qel_dict::dict* d) {
  char name[WNQ_COMPUTER_NAME_SIZE];
  uint32_t err = wnq_system_get_computer_name(name);
  // On failure only a warning with the Windows error is logged and no key is written.
  if (err) {
    qel_log_write("qel_host_add_addresses", QEL_LOG_WARNING, "QEL00706", (int)err, true,
                  "Could not retrieve local hostname");
    return;
  }
  for (char* p = name; *p; p++) *p = (char)tolower((unsigned char)*p);
  qel_dict_add_string(d, "local_hostname", name);
}

void qel_host_add_addresses(qel_dict::dict* d, const qel_host_addr_lists* lists,
                            bool resolve_public, bool add_local_name) {
  char public_name[QEL_HOST_NAME_SIZE] = "";
  for (int i = 0; i < QEL_HOST_LIST_COUNT; i++) {
    qel_buffer* buf = lists->list[i];
    if (!buf) continue;
    qel_dict_str_set lines;
    // Each bound list is written under its name and then freed, so the buffers are consumed here.
    qel_dict_add_lines(d, k_list_names[i], buf, &lines);
    bool is_public = i == QEL_HOST_PUBLIC_IPV4 || i == QEL_HOST_PUBLIC_IPV6;
    // Only the public lists are resolved, IPv4 before IPv6, and lookup stops at the first address
    // that yields a name.
    for (auto it = lines.begin(); is_public && resolve_public && !public_name[0] && it != lines.end(); ++it)
      qel_host_resolve_ip(public_name, *it);
    qel_buffer_free(buf);
  }
  // public_hostname appears only when some public address resolved.
  if (resolve_public && public_name[0]) qel_dict_add_string(d, "public_hostname", public_name);
  if (add_local_name) add_local_hostname(d);
}

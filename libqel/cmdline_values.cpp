// The values of the command-line options that "configure" stores and the
// sessions use as they are: controller hosts and ports, the provisioning
// key and the proxy. A value that could not be used as given is refused
// here, with a line that names the option and its rule, before anything is
// stored; keys and proxy passwords are never echoed.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libqel/alloc.h"
#include "libqel/cmdline.h"
#include "libqel/cmdline_priv.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "platform/plat_winsock.h"

// An IPv6 address as written bare: an address that parses as one (at most
// one "::", eight groups, an IPv4 address only at the end), and for a
// scoped (link-local) address a zone after "%": an interface name or
// number.
static bool ipv6_literal(const char* text, size_t len) {
  const char* zone = (const char*)memchr(text, '%', len);
  size_t addr_len = zone ? (size_t)(zone - text) : len;
  char addr[64];
  if (addr_len >= sizeof addr) return false;
  memcpy(addr, text, addr_len);
  addr[addr_len] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, addr, bytes) != 1) return false;
  if (zone) {
    size_t zone_len = len - addr_len - 1;
    if (zone_len == 0) return false;
    for (size_t i = 1; i <= zone_len; i++)
      if (!isalnum((unsigned char)zone[i]) && !strchr("-._~", zone[i])) return false;
  }
  return true;
}

// A DNS name (an IPv4 address is one as well): labels of 1 to 63 letters,
// digits, '-' and '_' that neither begin nor end with '-', at most 253
// characters, a last dot allowed.
static bool dns_name(const char* text, size_t len) {
  if (len && text[len - 1] == '.') len--;
  if (len == 0 || len > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= len; i++) {
    char c = i < len ? text[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63 || text[i - label] == '-' || text[i - 1] == '-') return false;
      label = 0;
    } else if (isalnum((unsigned char)c) || c == '-' || c == '_') {
      label++;
    } else {
      return false;
    }
  }
  return true;
}

// A port as len characters of text: decimal digits only, 1 to 65535; 0
// when it is not one.
static unsigned port_number(const char* text, size_t len) {
  if (len == 0 || len > 5 || strspn(text, "0123456789") < len) return 0;
  unsigned long v = strtoul(text, nullptr, 10);
  return v <= 65535 ? (unsigned)v : 0;
}

// "name:port", "a.b.c.d:port" or "[address]:port": a host with a port.
static bool names_a_port(const char* arg) {
  const char* colon = strrchr(arg, ':');
  if (!colon[1] || strspn(colon + 1, "0123456789") != strlen(colon + 1)) return false;
  return arg[0] == '[' ? colon > arg && colon[-1] == ']' : strchr(arg, ':') == colon;
}

void cmdline_check_host(const char* opt, const char* arg) {
  size_t len = strlen(arg);
  if (len == 0) cmdline_refuse("Controller host must not be empty (%s takes a host name or address)\n", opt);
  if (strstr(arg, "://"))
    cmdline_refuse("Controller host must be a host name or address, not a URL: %s (the port goes to -P)\n",
                   arg);
  for (const char* p = arg; *p; p++)
    if (*p == '/' || *p == '@' || (unsigned char)*p <= ' ' || *p == 127)
      cmdline_refuse("Controller host must be a host name or address: %s\n", arg);
  if (!strchr(arg, ':')) {
    if (!dns_name(arg, len)) cmdline_refuse("Controller host must be a host name or address: %s\n", arg);
    return;
  }
  bool bracketed = arg[0] == '[' && len > 2 && arg[len - 1] == ']';
  if (bracketed ? ipv6_literal(arg + 1, len - 2) : ipv6_literal(arg, len)) return;
  if (!names_a_port(arg)) cmdline_refuse("Controller host must be a host name or address: %s\n", arg);
  cmdline_refuse("%s takes a host name or address without a port: %s (the port goes to %s)\n", opt, arg,
                 opt[1] == 'B' || opt[2] == 'b' ? "-BP" : "-P");
}

uint16_t cmdline_port(const char* opt, const char* arg) {
  unsigned port = port_number(arg, strlen(arg));
  if (!port)
    cmdline_refuse("Controller port must be a whole number between 1 and 65535 inclusive: %s %s\n", opt, arg);
  return (uint16_t)port;
}

// The key goes into a header line as it is: blanks alone would make the
// line carry no key, CR or LF would end it, and a longer key does not fit.
void cmdline_check_key(const char* arg) {
  if (arg[strspn(arg, " \t")] == '\0') cmdline_refuse("Provisioning key must not be blank (--key)\n");
  for (const char* p = arg; *p; p++)
    if ((unsigned char)*p < ' ' || *p == 127)
      cmdline_refuse("Provisioning key must not hold a control character such as CR or LF (--key)\n");
  size_t len = strlen(arg), max = qel_config_api_key_max();
  if (len > max)
    cmdline_refuse("Provisioning key must be at most %zu characters, as its header line holds no more (--key: "
                   "%zu given)\n",
                   max, len);
}

// The proxy types the sessions can use; a proxy named without one is an
// HTTP proxy.
static bool proxy_type(const char* text, size_t len) {
  static const char* const types[] = {"http", "socks4", "socks4a", "socks5", "socks5h"};
  for (const char* t : types)
    if (strlen(t) == len && strncasecmp(text, t, len) == 0) return true;
  return false;
}

// [user[:password]@]host[:port][/]: a host name or IPv4 address, or an IPv6
// address in brackets, with a port of 1 to 65535 when one is written.
static bool proxy_authority(const char* text) {
  size_t len = strlen(text);
  if (len && text[len - 1] == '/') len--;
  if (memchr(text, '/', len)) return false;
  const char* at = (const char*)memrchr(text, '@', len);
  const char* host = at ? at + 1 : text;
  len -= (size_t)(host - text);
  const char* close = host[0] == '[' ? (const char*)memchr(host, ']', len) : nullptr;
  const char* from = close ? close : host;
  const char* colon = (const char*)memchr(from, ':', len - (size_t)(from - host));
  size_t host_len = colon ? (size_t)(colon - host) : len;
  if (colon && !port_number(colon + 1, len - host_len - 1)) return false;
  if (host[0] == '[') return close && close == host + host_len - 1 && ipv6_literal(host + 1, host_len - 2);
  return dns_name(host, host_len);
}

void cmdline_check_proxy(const char* arg) {
  char* parsed = qel_config_parse_proxy(arg);
  bool own = parsed && *parsed;  // 0 and 1 (and the empty text) name no proxy of their own
  qel_xfree(parsed);
  if (!own) return;
  char shown[QEL_SOCKET_TEXT];
  qel_socket_safe_url(arg, shown, sizeof shown);
  const char* sep = strstr(arg, "://");
  if (sep && !proxy_type(arg, (size_t)(sep - arg)))
    cmdline_refuse("Proxy type must be http:// (the default), socks4://, socks4a://, socks5:// or socks5h://: "
                   "--proxy %s\n",
                   shown);
  bool printable = true;
  for (const char* p = arg; *p; p++) printable = printable && (unsigned char)*p > ' ' && *p != 127;
  if (!printable || !proxy_authority(sep ? sep + 3 : arg))
    cmdline_refuse("Proxy must be 0 (direct), 1 (the system proxy) or a proxy URL "
                   "[type://][user[:password]@]host[:port]: --proxy %s\n",
                   shown);
}

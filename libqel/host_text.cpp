// The resolver's text of a configured host; see host_text.h.
#include "libqel/host_text.h"

#include <cstring>

bool qel_host_resolver_text(const char* host, char* out, size_t size) {
  if (!size) return false;
  out[0] = '\0';
  if (!host) host = "";
  size_t n = strlen(host);
  if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
    host++;
    n -= 2;
  }
  const char* zone = (const char*)memchr(host, '%', n);
  // "%25" followed by a zone is the URL encoding of "%".
  size_t skip = zone && (size_t)(host + n - zone) > 3 && zone[1] == '2' && zone[2] == '5' ? 2 : 0;
  size_t head = zone ? (size_t)(zone - host) + 1 : n;
  if (n - skip >= size) return false;
  memcpy(out, host, head);
  memcpy(out + head, host + head + skip, n - head - skip);
  out[n - skip] = '\0';
  return true;
}

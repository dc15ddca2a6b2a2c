// Numeric address parsing through the resolver with numeric-only flags, so
// that no name is ever looked up.
#include "libqel/host_ip.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include "libqel/log.h"

bool qel_host_ip_aton(const char* text, struct sockaddr_storage* addr) {
  if (!addr) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00722", 0, false,
                  "Could not parse IP %s: No buffer space", text ? text : "");
    return false;
  }
  // The family is cleared before any check, so every later refusal, including a failed or empty
  // resolver answer, leaves family 0 as the header promises.
  addr->ss_family = 0;
  if (!text || !*text || strcasecmp(text, "localhost") == 0 ||
      strcasecmp(text, "..localmachine") == 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00723", 0, false,
                  "Could not parse IP %s: Empty or invalid input", text ? text : "");
    return false;
  }
  addrinfo hints{};
  // AI_NUMERICHOST makes getaddrinfo refuse any text that is not a numeric address instead of
  // looking up a name; the fixed socket type and protocol give one result per address rather than
  // one per socket type.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc;
  // A temporary resolver failure is retried at once until another result comes back.
  while ((rc = getaddrinfo(text, nullptr, &hints, &res)) == EAI_AGAIN) {
  }
  if (rc != 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00713", 0, false, "Could not parse IP %s: (%d) %s",
                  text, rc, gai_strerror(rc));
    return false;
  }
  bool found = false;
  // Only the first IPv4 or IPv6 result is kept; results of other families are skipped.
  for (addrinfo* r = res; r && !found; r = r->ai_next) {
    size_t full = r->ai_family == AF_INET ? sizeof(sockaddr_in)
                  : r->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (!full) continue;
    // The copy is bounded by the family's structure size, and the memset zeroes that whole size
    // first, so a shorter ai_addrlen leaves the rest zero.
    size_t n = r->ai_addrlen < full ? r->ai_addrlen : full;
    memset(addr, 0, full);
    memcpy(addr, r->ai_addr, n);
    found = true;
  }
  freeaddrinfo(res);
  if (!found)
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL00714", 0, false, "Could not parse IP %s", text);
  return found;
}

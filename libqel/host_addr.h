// Host addresses for the metadata: parsing and formatting address texts,
// classifying addresses as public or local by fixed ranges, collecting them
// (and their networks) in eight LF-separated lists, reverse lookup of a
// public host name, MAC texts, and writing the lists into the dictionary.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libqel/buffer.h"
#include "platform/plat_winsock.h"

namespace qel_dict {
class dict;
}

// Address classes.
enum {
  QEL_ADDR_PUBLIC = 0,
  QEL_ADDR_PRIVATE = 1,
  QEL_ADDR_SPECIAL = 2,
  QEL_ADDR_LOOPBACK = 3,
  QEL_ADDR_UNREPORTED = 4,  // unspecified, multicast, broadcast
  QEL_ADDR_OTHER = 5,       // not IPv4 or IPv6
};

// The eight lists, in the order their dictionary keys are written.
enum {
  QEL_HOST_PUBLIC_IPV4,
  QEL_HOST_PUBLIC_IPV6,
  QEL_HOST_LOCAL_IPV4,
  QEL_HOST_LOCAL_IPV6,
  QEL_HOST_PUBLIC_IPV4_NET,
  QEL_HOST_PUBLIC_IPV6_NET,
  QEL_HOST_LOCAL_IPV4_NET,
  QEL_HOST_LOCAL_IPV6_NET,
  QEL_HOST_LIST_COUNT
};
// Texts each followed by LF. A NULL entry is a list the caller does not
// want; it is skipped.
struct qel_host_addr_lists {
  qel_buffer* list[QEL_HOST_LIST_COUNT];
};
// Points all eight entries at bufs[0..7].
void qel_host_addr_lists_bind(qel_host_addr_lists* lists, qel_buffer bufs[QEL_HOST_LIST_COUNT]);
// The dictionary key of a list ("public_ipv4", ...).
const char* qel_host_addr_list_name(int index);

enum { QEL_HOST_NAME_SIZE = 256 };

int qel_host_classify_addr(const struct sockaddr_storage* addr);
// Not empty; only "-", ".", "_", digits and ASCII letters; no leading or
// trailing "." and no "..".
bool qel_host_is_valid_hostname(const char* text);
// Parses a numeric IPv4 or IPv6 address (no name lookup). The storage's
// family is 0 when the text is refused: NULL storage, an empty text,
// "localhost" and "..localmachine" (any case), or anything not numeric.
bool qel_host_ip_aton(const char* text, struct sockaddr_storage* addr);
// Numeric text of an IPv4 or IPv6 address, lower case, without scope; the
// buffer is empty on failure.
bool qel_host_ip_ntoa(const struct sockaddr_storage* addr, char* buf, size_t size);
// The system's text of a resolver or system error number, in one static
// buffer that the next call overwrites (for log texts only).
const char* qel_host_format_error(int errnum);
// A host name for the address text by reverse lookup: lower case, valid,
// with a "." and a known top-level domain. name holds QEL_HOST_NAME_SIZE
// bytes and is empty on failure.
bool qel_host_resolve_ip(char* name, const char* text);
// The top-level domain table: membership of a label, and its rows in order.
bool qel_host_is_known_tld(const char* label);
size_t qel_host_tld_count();
const char* qel_host_tld_at(size_t index);

// Adds an address of class public, private or special, and its network when
// prefix_len is not 0, to the lists of its class and family.
void qel_host_add_sockaddr(const struct sockaddr_storage* addr, uint32_t prefix_len,
                           const qel_host_addr_lists* lists);
// The same from texts; the prefix text may be NULL or "". A bad prefix is
// logged and the address added without its network.
void qel_host_add_metadata_text_addr(const char* text, const char* prefix,
                                     const qel_host_addr_lists* lists);
// Adds the unicast addresses of the host's adapters: 0 or the query's error.
uint32_t qel_host_collect_local_addrs(const qel_host_addr_lists* lists);
// Appends "aa:bb:cc:dd:ee:ff\n" when the text is a MAC address (six groups
// of 1-2 hex digits joined by ":" or "-", or twelve bare digits, then only
// white space); otherwise nothing.
void qel_host_add_mac_text(const char* text, qel_buffer* list);
// Writes the non-empty lists as sorted lists of unique strings, then
// "public_hostname" (resolve_public: reverse lookup of the public addresses)
// and "local_hostname" (add_local_name: the computer name in lower case).
// Frees the list buffers.
void qel_host_add_addresses(qel_dict::dict* d, const qel_host_addr_lists* lists,
                            bool resolve_public, bool add_local_name);

// Test seam: the reverse lookup of one socket address (getnameinfo with a
// name required). Returns 0 with the name in host, or a resolver error.
// NULL restores the system's.
typedef int (*qel_host_nameinfo_fn)(const struct sockaddr* sa, socklen_t len, char* host,
                                    size_t size);
void qel_host_set_nameinfo(qel_host_nameinfo_fn fn);

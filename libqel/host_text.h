// A host as configured (a name, an IPv4 address, an IPv6 address bare or in
// brackets, with a zone written plain or encoded as in a URL) turned into
// the text the resolver takes.
#pragma once
#include <cstddef>

// Brackets around the whole text are dropped and a zone's "%25" becomes
// "%", as a URL's host is read: "[fe80::1%25eth0]" gives "fe80::1%eth0".
// Other texts are copied as they are. False, with out emptied, when the
// result does not fit in size bytes.
bool qel_host_resolver_text(const char* host, char* out, size_t size);

// Proxy discovery: the machine's default WinHTTP proxy configuration, read
// once per process, and its bypass list compiled to one regular expression.
#pragma once

typedef struct real_pcre pcre;

// The proxy to use for host (the host dialled), or NULL for a direct
// connection. The text lives until the process ends.
const char* wnq_socket_get_host_proxy(const char* host, bool https);
// Reads the WinHTTP configuration unless a read has already succeeded.
void import_winhttp_proxy();
// The bypass list as a compiled case-sensitive expression, or NULL.
pcre* bypass_list_to_regex(const char16_t* list);
// The pattern bypass_list_to_regex compiles (qel_xfree it), or NULL for an
// empty list.
char* wnq_socket_bypass_pattern(const char16_t* list);
// Forgets what was imported, so that the next lookup reads again. For tests.
void wnq_socket_proxy_forget();

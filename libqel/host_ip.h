// Numeric IP address texts to socket addresses.
#pragma once
#include <sys/socket.h>

// Parses a numeric IPv4 or IPv6 address (no name lookup). The storage's
// family is 0 when the text is refused: NULL storage, an empty text,
// "localhost" and "..localmachine" (any case), or anything not numeric.
bool qel_host_ip_aton(const char* text, struct sockaddr_storage* addr);

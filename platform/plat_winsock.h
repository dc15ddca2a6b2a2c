// Winsock: name resolution, the datagram socket of the syslog sink, and the
// two operations on libcurl's sockets (closing one, switching one to
// non-blocking mode). The address types and helpers that Winsock declares
// under the same names (sockaddr_storage, addrinfo, inet_ntop, inet_pton,
// htons, AF_*) come with this header, so that no file outside platform/
// includes the system's socket headers.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/plat_types.h"

// A SOCKET; PLAT_INVALID_SOCKET names none.
typedef int plat_socket;
enum : int { PLAT_INVALID_SOCKET = -1 };

// Winsock error codes that callers see.
enum : uint32_t {
  PLAT_WSAEINTR = 10004,
  PLAT_WSAENOTSOCK = 10038,
  PLAT_WSAEMSGSIZE = 10040,
};

// getaddrinfo and freeaddrinfo: 0 or the resolver's EAI_* code.
int plat_ws_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res);
void plat_ws_freeaddrinfo(struct addrinfo* res);

// socket() and connect() of a datagram socket to the address; the socket,
// or PLAT_INVALID_SOCKET with plat_last_error() set.
plat_socket plat_ws_udp_connect(const struct addrinfo* ai);
// send(): the bytes sent, or -1 with plat_last_error() set (PLAT_WSAEMSGSIZE
// for a datagram too large to send).
int plat_ws_send(plat_socket s, const void* data, uint32_t length);
// closesocket(): 0 or a Winsock error.
uint32_t plat_ws_closesocket(plat_socket s);
// ioctlsocket(FIONBIO, 1): 0 or a Winsock error.
uint32_t plat_ws_set_nonblocking(plat_socket s);

// select() for reading over one socket, at most ms: 1 readable, 0 time-out,
// -1 with plat_last_error() set (PLAT_WSAEINTR for an interruption).
int plat_ws_wait_readable(plat_socket s, uint32_t ms);

// Test seam: the next switch to non-blocking mode fails with error.
void plat_ws_fail_next_nonblocking(uint32_t error);

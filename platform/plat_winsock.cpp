// Winsock over the Berkeley sockets of Linux: the same calls, with errno
// turned into the Winsock error codes that Windows would report.
#include "platform/plat_winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

static std::atomic<uint32_t> g_fail_nonblocking{0};

// WSA codes are 10000 + the BSD errno for the socket errors; EBADF is
// "not a socket" when the descriptor is no socket at all.
static uint32_t ws_error(int err) {
  switch (err) {
    case EBADF: return PLAT_WSAENOTSOCK;
    case ENOTSOCK: return PLAT_WSAENOTSOCK;
    case EINTR: return PLAT_WSAEINTR;
    case EMSGSIZE: return PLAT_WSAEMSGSIZE;
    default: return plat_error_from_errno(err);
  }
}

int plat_ws_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
  return getaddrinfo(node, service, hints, res);
}

void plat_ws_freeaddrinfo(struct addrinfo* res) {
  if (res) freeaddrinfo(res);
}

plat_socket plat_ws_udp_connect(const struct addrinfo* ai) {
  int fd = socket(ai->ai_family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    plat_set_last_error(ws_error(errno));
    return PLAT_INVALID_SOCKET;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    plat_set_last_error(ws_error(errno));
    close(fd);
    return PLAT_INVALID_SOCKET;
  }
  return fd;
}

int plat_ws_send(plat_socket s, const void* data, uint32_t length) {
  ssize_t n = send(s, data, length, MSG_NOSIGNAL);
  if (n < 0) plat_set_last_error(ws_error(errno));
  return (int)n;
}

uint32_t plat_ws_closesocket(plat_socket s) { return close(s) == 0 ? 0 : ws_error(errno); }

uint32_t plat_ws_set_nonblocking(plat_socket s) {
  uint32_t injected = g_fail_nonblocking.exchange(0);
  if (injected) return injected;
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return ws_error(errno);
  return 0;
}

int plat_ws_wait_readable(plat_socket s, uint32_t ms) {
  struct pollfd p = {s, POLLIN, 0};
  int r = poll(&p, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms);
  if (r < 0) plat_set_last_error(ws_error(errno));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void plat_ws_fail_next_nonblocking(uint32_t error) { g_fail_nonblocking = error; }

/*
 * Serves scripted answers over HTTP/1.1 from a background thread on a Unix-domain socket or a
 * loopback port. The thread accepts one connection at a time, reads a single request and writes
 * the next answer from the script. A stop pipe lets the destructor wake the thread. The script and
 * the recorded requests are shared with that thread under one mutex, and a new script resets both.
 */
#include "fuzz/support/fuzz_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_env.h"

namespace qx_fuzz {

static int listen_unix(const std::string& path) {
  // A socket file left from an earlier run would make `bind` fail, so it is removed first.
  unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `sun_path` must hold the path and its terminating NUL.
  if (path.size() >= sizeof addr.sun_path) abort();
  strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (sockaddr*)&addr, sizeof addr) != 0) abort();
  return fd;
}

static int listen_loopback(uint16_t* port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks a free one, and `getsockname` reads it back into
  // `port_`.
  if (fd < 0 || bind(fd, (sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(fd, (sockaddr*)&addr, &len) != 0)
    abort();
  *port = ntohs(addr.sin_port);
  return fd;
}

Peer::Peer(const char* name) {
  if (name) {
    path_ = root() + "/" + name;
    // Creates each folder named in `name` below the root: "a/b.sock" makes root/a before binding
    // root/a/b.sock.
    for (size_t at = root().size() + 1; (at = path_.find('/', at)) != std::string::npos; at++)
      mkdir(path_.substr(0, at).c_str(), 0700);
    listen_fd_ = listen_unix(path_);
  } else {
    listen_fd_ = listen_loopback(&port_);
  }
  if (listen(listen_fd_, 16) != 0 || pipe(stop_) != 0) abort();
  thread_ = std::thread([this] { serve(); });
}

Peer::~Peer() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(stop_[0]);
  close(stop_[1]);
  if (!path_.empty()) unlink(path_.c_str());
}

void Peer::script(std::vector<std::string> answers) {
  std::lock_guard<std::mutex> g(lock_);
  answers_ = std::move(answers);
  next_ = 0;
  requests_.clear();
}

std::vector<std::string> Peer::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void Peer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // A stop takes priority over a pending connection, and connections are answered one after
    // another on this thread.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}

// Reads until the end of the request's header lines and its body of
// Content-Length bytes (or a second of silence), then writes one answer.
void Peer::answer(int fd) {
  std::string req;
  size_t body_at = std::string::npos, want = 0;
  char buf[4096];
  // Reads until the blank line after the header lines and then `want` body bytes; headers never
  // found, end of file or a second without data ends the wait early.
  while (body_at == std::string::npos || req.size() < body_at + want) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, (size_t)n);
    if (body_at == std::string::npos) {
      size_t end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      // The match starts at "\r\n", so the request line cannot match, and it counts only when it
      // lies before the blank line; 17 is the length of "\r\ncontent-length:".
      const char* cl = strcasestr(req.c_str(), "\r\ncontent-length:");
      if (cl && cl < req.c_str() + end) want = strtoul(cl + 17, nullptr, 10);
    }
  }
  std::string reply;
  // Only the request line is recorded; with no answer left nothing is sent and the connection is
  // closed by `serve`.
  if (!next_answer(req.substr(0, req.find("\r\n")), &reply)) return;
  const char* p = reply.data();
  size_t left = reply.size();
  while (left > 0) {
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    p += n;
    left -= (size_t)n;
  }
  // Half-closing marks the end of the answer for a reader waiting on end of file.
  shutdown(fd, SHUT_WR);
}

bool Peer::next_answer(const std::string& request, std::string* out) {
  std::lock_guard<std::mutex> g(lock_);
  requests_.push_back(request);
  // The request is recorded even when no answer remains, so `requests()` also lists the unanswered
  // ones.
  if (next_ >= answers_.size()) return false;
  *out = answers_[next_++];
  return true;
}

std::string answer_of(const std::string& piece, const char* headers) {
  // A piece shorter than five bytes simply compares unequal and gets wrapped.
  if (piece.compare(0, 5, "HTTP/") == 0) return piece;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + piece;
}

}  // namespace qx_fuzz

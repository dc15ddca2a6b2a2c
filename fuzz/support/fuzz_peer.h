// A scripted HTTP/1.1 peer on a Unix-domain socket of the fuzz root, or on a
// port of 127.0.0.1: every request it reads is answered with the next answer
// of its script, then the connection is closed; with the script used up it
// closes without answering. A Unix socket keeps every connection of a
// session on the peer, redirects to any host included.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx_fuzz {

class Peer {
 public:
  // name: the socket's path in the fuzz root; NULL: a loopback TCP port.
  explicit Peer(const char* name);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const char* socket_path() const { return path_.c_str(); }
  uint16_t port() const { return port_; }
  void script(std::vector<std::string> answers);
  // Requests read since the last script, as their first lines.
  std::vector<std::string> requests();

 private:
  void serve();
  void answer(int fd);
  bool next_answer(const std::string& request, std::string* out);
  std::string path_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex lock_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The answer for a piece: the piece itself when it starts with "HTTP/", else
// a 200 answer with the piece as its body, the given header lines (each
// ending in CR LF) and "Connection: close".
std::string answer_of(const std::string& piece, const char* headers);

}  // namespace qx_fuzz

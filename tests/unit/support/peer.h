// Test support: programs a test starts as network peers (the Python peers of
// tests/peers, or daemons such as tinyproxy), stopped when the test ends.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/unit/support/load.h"

namespace qx_test {

class Peer {
 public:
  // Starts argv[0] with its arguments. With wait_ready, waits up to 10 s
  // (longer on a loaded machine: load_scaled_ms) for the line
  // "READY <port>" on its standard output; otherwise, when wait_port is not
  // 0, as long until 127.0.0.1:wait_port accepts connections.
  explicit Peer(const std::vector<std::string>& argv, bool wait_ready = true, int wait_port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// A Python peer from tests/peers, run with Debian's /usr/bin/python3.
std::vector<std::string> python_peer(const std::string& source_dir, const char* script,
                                     const std::vector<std::string>& args);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();
// True when 127.0.0.1:port accepts a connection within ms milliseconds.
bool wait_for_port(int port, int ms);
// The lines of a file (an empty list when it does not exist).
std::vector<std::string> read_lines(const std::string& path);

}  // namespace qx_test

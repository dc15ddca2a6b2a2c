/*
 * Starts helper programs as child processes and stops them. The Peer constructor forks and execs,
 * then reads a READY line from the child's stdout pipe, polls a loopback port, or accepts the fork
 * alone. The destructor signals the child's process group and reaps it. free_port, wait_for_port
 * and read_lines are standalone helpers for the same tests.
 */
#include "tests/unit/support/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qx_test {

static bool read_ready_line(int fd, int* port) {
  std::string line;
  // The deadline is fixed once; a 100 ms poll with no data just loops, and output lines other than
  // READY are dropped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_scaled_ms(10000));
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("READY ", 0) == 0) {
      *port = atoi(line.c_str() + 6);
      return true;
    }
    line.clear();
  }
  return false;
}

Peer::Peer(const std::vector<std::string>& argv, bool wait_ready, int wait_port) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (wait_ready) {
      dup2(out[1], 1);
    } else {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    close(out[0]);
    close(out[1]);
    // A process group of its own lets the destructor reach the child and whatever it started with
    // one kill on -pid_.
    setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Exit code 127 marks an execv that failed.
    _exit(127);
  }
  close(out[1]);
  if (wait_ready) ready_ = read_ready_line(out[0], &port_);
  else if (wait_port) ready_ = wait_for_port(port_ = wait_port, load_scaled_ms(10000));
  else ready_ = pid_ > 0;
  close(out[0]);
}

Peer::~Peer() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status;
  // Up to 50 × 20 ms = 1 s for SIGTERM to work, then SIGKILL and a blocking reap.
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

std::vector<std::string> python_peer(const std::string& source_dir, const char* script,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir + "/tests/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

static sockaddr_in loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t) port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding port 0 lets the kernel pick an unused port, read back with getsockname; closing the
// socket leaves the port free but not reserved, and 0 means failure.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, (sockaddr*) &a, sizeof(a)) == 0 && getsockname(fd, (sockaddr*) &a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool wait_for_port(int port, int ms) {
  // A fresh socket for each try; waited counts only the 50 ms sleeps, so 1000 ms allows 20 tries.
  for (int waited = 0; waited < ms; waited += 50) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, (sockaddr*) &a, sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qx_test

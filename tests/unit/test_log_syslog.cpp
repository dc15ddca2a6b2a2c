// The logger's syslog sink: datagrams with the priority and their own time,
// received by a UDP listener on loopback, and the fall-back to standard
// error when the collector cannot be reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libqel/log.h"
#include "test_log_support.h"

using namespace log_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A UDP socket bound to 127.0.0.1 on a free port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, (sockaddr*)&addr, len), 0);
    EXPECT_EQ(getsockname(fd_, (sockaddr*)&addr, &len), 0);
    port_ = ntohs(addr.sin_port);
    timeval tv = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // The next datagram, or "<none>" after a second.
  std::string receive() {
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, (size_t)n);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class LogSyslog : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    qx_test::require_test_netns();
  }
};

TEST_F(LogSyslog, DatagramsCarryPriorityAndTime) {
  Listener collector;
  configure(Config().syslog("127.0.0.1", collector.port()));
  const struct {
    int level;
    char letter;
    int priority;
  } cases[] = {{QEL_LOG_CRITICAL, 'C', 26}, {QEL_LOG_ERROR, 'E', 27}, {QEL_LOG_WARNING, 'W', 28},
               {QEL_LOG_INFO, 'I', 30},     {QEL_LOG_TRACE, 'T', 31}, {QEL_LOG_DEBUG, 'D', 31},
               {0, 'U', 31}};
  CaptureStderr();
  for (const auto& c : cases) {
    qel_log_write("sfunc", c.level, "QMS00042", 0, false, "value %d\tend", c.level);
    EXPECT_EQ(collector.receive(), "<" + std::to_string(c.priority) + ">" + kStamp +
                                       head("QMS00042", c.letter, "sfunc") + "value " +
                                       std::to_string(c.level) + " end");
  }
  // Quiet: nothing on standard error, nothing in a ring.
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(take().any);
  qel_log_ring_release();
}

// Standard error, when on, shows the syslog line as it is: it carries its
// own time.
TEST_F(LogSyslog, StderrShowsTheDatagramLine) {
  Listener collector;
  configure(Config().level(QEL_LOG_INFO).use_stderr(true).syslog("127.0.0.1", collector.port()));
  CaptureStderr();
  qel_log_write("sfunc", QEL_LOG_ERROR, "QEL00007", 0, false, "boom");
  std::string line = "<27>" + std::string(kStamp) + head("QEL00007", 'E', "sfunc") + "boom";
  EXPECT_EQ(GetCapturedStderr(), line + "\n");
  EXPECT_EQ(collector.receive(), line);
  qel_log_write("sfunc", QEL_LOG_DEBUG, "QEL00008", 0, false, "filtered");
  EXPECT_EQ(collector.receive(), "<none>");
}

TEST_F(LogSyslog, UnreachableCollectorFallsBackToStderr) {
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"no host", "", 514},
      {"port 0", "127.0.0.1", 0},
      // Without a reachable name server the resolver answers "try again"
      // every time: the logger gives up instead of spinning.
      {"resolver that keeps saying try again", "collector.invalid", 514},
      {"not an address", "127.0.0.1.2.3", 514},
  };
  for (const auto& c : cases) {
    configure(Config().level(QEL_LOG_INFO).syslog(c.host, c.port));
    CaptureStderr();
    qel_log_write("sfunc", QEL_LOG_INFO, "QEL00009", 0, false, "%s", c.name);
    EXPECT_EQ(GetCapturedStderr(), kStamp + head("QEL00009", 'I', "sfunc") + c.name + "\n")
        << c.name;
  }
}

// The collector is the controller's host as configured: an IPv6 address
// may be written in brackets (a zone, which only a link-local address takes,
// is decoded by the same helper: test_host_text.cpp). Each form reaches the
// IPv4 listener through its mapped address.
TEST_F(LogSyslog, ControllerHostWrittenAsInAUrlIsResolved) {
  Listener collector;
  for (const char* host : {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}) {
    configure(Config().syslog(host, collector.port()));
    qel_log_write("sfunc", QEL_LOG_INFO, "QEL00011", 0, false, "to %s", host);
    EXPECT_EQ(collector.receive(), "<30>" + std::string(kStamp) + head("QEL00011", 'I', "sfunc") + "to " + host)
        << host;
  }
}

// Leaving syslog mode closes the socket.
TEST_F(LogSyslog, OtherModesSendNoDatagrams) {
  Listener collector;
  configure(Config().syslog("127.0.0.1", collector.port()));
  qel_log_write("sfunc", QEL_LOG_INFO, "QEL00010", 0, false, "one");
  EXPECT_NE(collector.receive(), "<none>");
  configure(Config());
  qel_log_write("sfunc", QEL_LOG_INFO, "QEL00010", 0, false, "two");
  EXPECT_EQ(collector.receive(), "<none>");
  EXPECT_EQ(ring_texts(), std::vector<std::string>{head("QEL00010", 'I', "sfunc") + "two"});
}

}  // namespace

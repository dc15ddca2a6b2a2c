// Shared by the logger's tests: a fixed clock in UTC, configurations, the
// expected line head, and reading the ring back as records.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "libqel/log.h"
#include "tests/unit/support/test_root.h"

namespace log_test {

// 2024-01-02 03:04:05 UTC.
constexpr int64_t kTime = 1704164645;
constexpr const char* kStamp = "Jan 02 03:04:05 2024 ";

inline int64_t g_now = kTime;
inline int64_t fixed_clock() { return g_now; }

// The clock stands still at kTime (tests move g_now) and local time is UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = kTime;
    qel_log_set_clock(fixed_clock);
  }
  // The next test finds the logger unconfigured, as at process start.
  void TearDown() override { qel_log_reset_state(); }
  qx_test::TempRoot root_;
};

// A logger configuration, built as Config().level(4).file(path, 1).
struct Config {
  int32_t level_ = QEL_LOG_DEBUG;
  bool use_stderr_ = false;
  int32_t mode_ = QEL_LOG_MODE_EMBED;
  int32_t ring_ = 65536;
  std::string syslog_host_;
  uint16_t syslog_port_ = 0;
  std::string file_;  // "": none
  uint32_t mbytes_ = 0;

  Config& level(int32_t v) { level_ = v; return *this; }
  Config& use_stderr(bool v) { use_stderr_ = v; return *this; }
  Config& mode(int32_t v) { mode_ = v; return *this; }
  Config& ring(int32_t v) { ring_ = v; return *this; }
  Config& syslog(const std::string& host, uint16_t port) {
    mode_ = QEL_LOG_MODE_SYSLOG;
    syslog_host_ = host;
    syslog_port_ = port;
    return *this;
  }
  Config& file(const std::string& path, uint32_t mbytes) {
    file_ = path;
    mbytes_ = mbytes;
    return *this;
  }
};

inline void configure(const Config& c) {
  qel_log_config cfg = {};
  cfg.level = c.level_;
  cfg.use_stderr = c.use_stderr_;
  cfg.mode = c.mode_;
  cfg.max_buffer_size = c.ring_;
  std::string host = c.syslog_host_, file = c.file_;
  cfg.syslog_host = host.empty() ? nullptr : host.data();
  cfg.syslog_port = c.syslog_port_;
  cfg.log_file_path = file.empty() ? nullptr : file.data();
  cfg.log_file_mbytes = c.mbytes_;
  qel_log_configure(&cfg);
}

// "libqel[pid]: QEL00001I [func] "
inline std::string head(const char* id, char letter, const char* func,
                        const char* program = "libqel") {
  return std::string(program) + "[" + std::to_string(getpid()) + "]: " + id + letter + " [" +
         func + "] ";
}

struct Record {
  uint32_t length;
  uint32_t time;
  std::string text;
  bool operator==(const Record&) const = default;
};

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Splits bytes into records, checking the framing as it goes.
inline std::vector<Record> parse_records(const std::string& bytes) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t* p = (const uint8_t*)bytes.data() + at;
    uint32_t length = be32(p);
    EXPECT_EQ(length % 4, 0u);
    EXPECT_LE(length, 1024u);
    EXPECT_LE(at + length, bytes.size());
    if (length < 12 || at + length > bytes.size()) break;
    std::string body(bytes, at + 8, length - 8);
    size_t nul = body.find('\0');
    EXPECT_NE(nul, std::string::npos);
    EXPECT_EQ(body.find_first_not_of('\0', nul), std::string::npos) << "padding not NUL";
    out.push_back({length, be32(p + 4), body.substr(0, nul)});
    at += length;
  }
  return out;
}

struct Taken {
  bool any;
  std::string first, second;
  std::string all() const { return first + second; }
};

// One take with its end; the caller then commits or releases.
inline Taken take() {
  qel_log_spans spans;
  Taken t;
  t.any = qel_log_ring_take(&spans);
  if (spans.first) t.first.assign((const char*)spans.first, spans.first_length);
  if (spans.second) t.second.assign((const char*)spans.second, spans.second_length);
  qel_log_ring_end_take();
  return t;
}

// The texts in the ring, left in place.
inline std::vector<std::string> ring_texts() {
  Taken t = take();
  qel_log_ring_release();
  std::vector<std::string> out;
  for (const Record& r : parse_records(t.all())) out.push_back(r.text);
  return out;
}

}  // namespace log_test

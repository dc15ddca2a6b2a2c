// The health record: status raising, log levels, item texts and their cut,
// the full record, and the newest item's text.
#include <gtest/gtest.h>

#include <string>

#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "qel-proto/qel_health.piqi.pb.h"
#include "tests/unit/support/packet_wire.h"

namespace {

// Routes logging to the embedded ring at debug level, so warning, error and info reports all land
// in it. It then resets the health record, so each test starts with an empty record.
class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    qel_log_config lc{};
    lc.level = QEL_LOG_DEBUG;
    lc.mode = QEL_LOG_MODE_EMBED;
    lc.max_buffer_size = 65536;
    qel_log_configure(&lc);
    qel_health_reset();
    // Drains whatever configuring and resetting logged, so the first ring() in a test returns only
    // that test's own reports.
    ring();
  }
  // Log texts written since the last call.
  std::vector<std::string> ring() { return qx_test::drain_log_ring(); }
  // Reads the record through qel_health_record on every call, so checks made after later reports
  // see the updated record.
  const qel_health::status_update& rec() { return *qel_health_record(); }
};

// The status follows the highest severity seen: a warning raises it, an error raises it further,
// and a later info does not lower it. The log letter follows the record's status at the time of
// the report, not the report's own level. Reset returns the status to an explicitly set OK and
// empties the newest item text.
TEST_F(Health, StatusOnlyRisesAndSetsTheLogLevel) {
  qel_health_report("f", QEL_HEALTH_WARNING, "QMS00010", 0, false, "warn %d", 1);
  EXPECT_EQ(rec().status(), qel_health::STATUS_WARNING);
  qel_health_report("f", QEL_HEALTH_ERROR, "QMS00011", 0, false, "bad");
  qel_health_report("f", QEL_HEALTH_INFO, "QMS00012", 0, false, "note");
  EXPECT_EQ(rec().status(), qel_health::STATUS_ERROR);
  ASSERT_EQ(rec().item_size(), 3);
  EXPECT_EQ(rec().item(0).type(), qel_health::WARNING_UPDATE);
  EXPECT_EQ(rec().item(1).type(), qel_health::ERROR_UPDATE);
  EXPECT_EQ(rec().item(2).type(), qel_health::INFO_UPDATE);
  EXPECT_STREQ(qel_health_last_item_text(), "QMS00012 note");
  std::vector<std::string> lines = ring();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("QMS00010W [f] warn 1"), std::string::npos);
  EXPECT_NE(lines[1].find("QMS00011E [f] bad"), std::string::npos);
  EXPECT_NE(lines[2].find("QMS00012E [f] note"), std::string::npos) << "info after an error logs as error";
  qel_health_reset();
  EXPECT_EQ(rec().status(), qel_health::STATUS_OK);
  EXPECT_TRUE(rec().has_status());
  EXPECT_STREQ(qel_health_last_item_text(), "");
  qel_health_report("f", QEL_HEALTH_INFO, "QMS00013", 0, false, "calm");
  // With the status back at OK, the same info level now logs with the letter I.
  EXPECT_NE(ring()[0].find("QMS00013I"), std::string::npos);
}

// Each case reports one warning and reads the newest item text back. The identifier is cut to 8
// characters. A system error appends the Windows text for its code. Long texts are cut and end
// with a "..." mark.
TEST_F(Health, ItemTexts) {
  std::string cyr;  // two-byte characters
  for (int i = 0; i < 600; i++) cyr += "\xd0\x96";
  struct Case {
    const char* what;
    const char* id;
    std::string text;
    int errnum;
    bool syserr;
    std::string expect;  // exact, or "" to check the cut rules only
  } cases[] = {
      {"identifier cut to 8", "QMS000123456", "x", 0, false, "QMS00012 x"},
      {"windows error text", "QMS00014", "open", 5, true,
       std::string("QMS00014 open: ") + wnq_system_strerror(5)},
      {"ascii cut", "QMS00015", std::string(2000, 'a'), 0, false, ""},
      {"cut inside a two-byte character", "QMS00016", "a" + cyr, 0, false, ""},
      {"cut after a whole character", "QMS00017", cyr, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel_health_report("f", QEL_HEALTH_WARNING, c.id, c.errnum, c.syserr, "%s", c.text.c_str());
    std::string got = qel_health_last_item_text();
    if (!c.expect.empty()) {
      EXPECT_EQ(got, c.expect);
      continue;
    }
    // A cut text is at most 1023 bytes and at least 1016, so dropping a partial character costs
    // only a few bytes before the mark.
    EXPECT_LE(got.size(), 1023u);
    EXPECT_GE(got.size(), 1016u);
    EXPECT_EQ(got.substr(got.size() - 3), "...");
    // Skips the 9-byte prefix (an 8-character identifier and a space) and the 3-byte mark. For
    // "QMS00016" the body starts with the lone "a".
    std::string body = got.substr(9, got.size() - 12);
    // Only whole characters remain before the mark.
    size_t i = 0;
    // Walks the body by UTF-8 lead byte: under 0x80 is one byte, 0xE0 and above is three, anything
    // else two. A character running past the end means the cut split it.
    while (i < body.size()) {
      unsigned char b = (unsigned char) body[i];
      size_t len = b < 0x80 ? 1 : b >= 0xE0 ? 3 : 2;
      ASSERT_LE(i + len, body.size()) << "split character";
      i += len;
    }
  }
}

// The record holds at most 100 items. The 101st report turns slot 99 into an info item, QEL00601,
// counting skipped reports. Each further report raises that count while items 0 to 98 stay as they
// were.
TEST_F(Health, FullRecordCountsTheReportsThatDidNotFit) {
  for (int i = 0; i < 100; i++) qel_health_report("f", QEL_HEALTH_ERROR, "QMS00020", 0, false, "r%d", i);
  ASSERT_EQ(rec().item_size(), 100);
  EXPECT_EQ(rec().item(99).details(), "QMS00020 r99");
  qel_health_report("f", QEL_HEALTH_ERROR, "QMS00020", 0, false, "r100");
  EXPECT_EQ(rec().item(99).type(), qel_health::INFO_UPDATE);
  EXPECT_STREQ(qel_health_last_item_text(), "QEL00601 skipped 1 qel_health status updates");
  qel_health_report("f", QEL_HEALTH_ERROR, "QMS00020", 0, false, "r101");
  EXPECT_STREQ(qel_health_last_item_text(), "QEL00601 skipped 2 qel_health status updates");
  EXPECT_EQ(rec().item_size(), 100);
  EXPECT_EQ(rec().item(98).details(), "QMS00020 r98");
}

}  // namespace

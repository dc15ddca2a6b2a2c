// The logger's ring of records and its repeated-message detector: record
// layout, wrap-around into two spans, take/commit/release around a send,
// resizing, and the collapsing of repeated runs into summary records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "test_log_support.h"

using namespace log_test;

namespace {

class LogRing : public LogTest {};

// Logs a line whose ring record is exactly record_length bytes (a multiple
// of 4, 12 to 1024); the text starts with tag so that lines differ.
void log_record_of(uint32_t record_length, char tag) {
  size_t text_length = record_length - 9 - head("QEL00001", 'I', "f").size();
  std::string text = std::string(1, tag) + std::string(text_length - 1, 'x');
  qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text.c_str());
}

// The tags of the records, in order.
std::string tags_of(const std::string& bytes) {
  std::string tags;
  const size_t at = head("QEL00001", 'I', "f").size();
  for (const Record& r : parse_records(bytes)) tags += r.text[at];
  return tags;
}

TEST_F(LogRing, RecordLayout) {
  configure(Config());
  const std::string h = head("QEL00001", 'I', "f");
  // Line length mod 4 decides the padding: always at least one NUL.
  for (size_t extra = 0; extra < 4; extra++) {
    g_now = kTime + (int64_t)extra;
    std::string text = std::string(1, (char)('a' + extra)) + std::string(40 + extra, 'y');
    qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text.c_str());
    Taken t = take();
    qel_log_ring_commit();
    ASSERT_TRUE(t.any);
    const size_t line = h.size() + text.size();
    const uint32_t expected = 8 + (uint32_t)((line + 4) & ~size_t{3});
    ASSERT_EQ(t.all().size(), expected);
    EXPECT_EQ(be32((const uint8_t*)t.all().data()), expected);
    std::vector<Record> records = parse_records(t.all());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (Record{expected, (uint32_t)g_now, h + text}));
  }
  // Records carry the clean line without any time prefix, and the time as
  // the low 32 bits of the seconds.
  g_now = 0x123456789LL;
  qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "tab\there");
  std::vector<Record> records = parse_records(take().all());
  qel_log_ring_commit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, 0x23456789u);
  EXPECT_EQ(records[0].text, h + "tab here");
}

TEST_F(LogRing, WrapAroundGivesTwoSpansInOrder) {
  configure(Config().ring(1024));
  for (char tag : std::string("ABCD")) log_record_of(300, tag);
  // A was dropped for room; D starts at 900 and wraps to the area's start.
  Taken t = take();
  qel_log_ring_release();
  ASSERT_TRUE(t.any);
  EXPECT_EQ(t.first.size(), 724u);
  EXPECT_EQ(t.second.size(), 176u);
  EXPECT_EQ(tags_of(t.all()), "BCD");
  // The split record's header is in the first span, its tail in the second.
  EXPECT_EQ(be32((const uint8_t*)t.first.data() + 600), 300u);
}

TEST_F(LogRing, FailedSendKeepsRecords) {
  configure(Config());
  log_record_of(100, 'A');
  log_record_of(100, 'B');
  EXPECT_EQ(tags_of(take().all()), "AB");
  qel_log_ring_release();  // the post failed
  log_record_of(100, 'C');
  EXPECT_EQ(tags_of(take().all()), "ABC");
  log_record_of(100, 'D');  // while the send is under way
  qel_log_ring_commit();
  EXPECT_EQ(tags_of(take().all()), "D");
  qel_log_ring_commit();
  EXPECT_FALSE(take().any);
  qel_log_ring_commit();
  // An emptied ring starts again at offset 0: one span, no wrap.
  log_record_of(100, 'E');
  Taken t = take();
  qel_log_ring_release();
  EXPECT_EQ(tags_of(t.first), "E");
  EXPECT_EQ(t.second, "");
}

// Records dropped for room while a send is under way count against the
// handed-out ones, so the commit does not drop newer records in their place.
TEST_F(LogRing, DropsDuringSendAreNotDroppedTwice) {
  configure(Config().ring(1024));
  for (char tag : std::string("ABC")) log_record_of(300, tag);
  EXPECT_EQ(tags_of(take().all()), "ABC");
  log_record_of(300, 'D');  // drops A
  log_record_of(300, 'E');  // drops B
  qel_log_ring_commit();    // C was sent and is dropped now
  EXPECT_EQ(tags_of(take().all()), "DE");
  qel_log_ring_release();
}

TEST_F(LogRing, FullSizeRecordsKeepOnlyTheNewest) {
  configure(Config().ring(1024));
  for (char tag : std::string("ABC")) {
    std::string text = std::string(1, tag) + std::string(2000, 'q');
    qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text.c_str());
  }
  Taken t = take();
  qel_log_ring_release();
  std::vector<Record> records = parse_records(t.all());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].length, 1024u);
  EXPECT_EQ(records[0].text[head("QEL00001", 'I', "f").size()], 'C');
  EXPECT_EQ(records[0].text.substr(1012), "...");
}

TEST_F(LogRing, ResizeKeepsTheNewestRecordsFromOffsetZero) {
  configure(Config().ring(1024));
  for (char tag : std::string("ABCD")) log_record_of(300, tag);  // wraps: B C D
  configure(Config().ring(2048));
  Taken t = take();
  qel_log_ring_release();
  EXPECT_EQ(tags_of(t.first), "BCD");
  EXPECT_EQ(t.second, "");
  log_record_of(300, 'E');
  log_record_of(300, 'F');
  configure(Config().ring(700));  // below the least size: 1024 is used
  t = take();
  qel_log_ring_release();
  EXPECT_EQ(tags_of(t.first), "DEF");
  EXPECT_EQ(t.second, "");
  // The same size again changes nothing.
  configure(Config().ring(1024));
  EXPECT_EQ(tags_of(take().all()), "DEF");
  qel_log_ring_release();
}

TEST_F(LogRing, TakeOutsideEmbedModeGivesNothing) {
  configure(Config().mode(QEL_LOG_MODE_STDERR));
  qel_log_write("f", QEL_LOG_ERROR, "QEL00001", 0, false, "to stderr");
  qel_log_spans spans;
  EXPECT_FALSE(qel_log_ring_take(&spans));
  EXPECT_EQ(spans.first, nullptr);
  EXPECT_EQ(spans.second_length, 0u);
  qel_log_ring_end_take();
  qel_log_ring_commit();
  qel_log_ring_release();
}

// Ring contents as tokens: "A" for the line "msg A", "S2,1" for a summary
// of 2 messages repeated 1 more time.
std::string ring_tokens() {
  const std::string line_head = head("QEL00001", 'I', "f") + "msg ";
  const std::string summary_head = head("QEL00900", 'I', "qel_log_flush_repeated") + "Last ";
  std::string out;
  for (const std::string& text : ring_texts()) {
    if (!out.empty()) out += ' ';
    unsigned n = 0, m = 0;
    if (text.rfind(line_head, 0) == 0) {
      out += text.substr(line_head.size());
    } else if (text.rfind(summary_head, 0) == 0 &&
               sscanf(text.c_str() + summary_head.size(), "%u messages repeated %u more times", &n,
                      &m) == 2) {
      out += "S" + std::to_string(n) + "," + std::to_string(m);
    } else {
      out += "?" + text;
    }
  }
  return out;
}

// Feeds "msg X" for each letter; '.' is a flush instead.
void feed(const std::string& sequence) {
  for (char c : sequence) {
    if (c == '.') {
      qel_log_flush_repeated();
    } else {
      qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "msg %c", c);
    }
  }
}

TEST_F(LogRing, RepeatedMessagesCollapse) {
  struct {
    const char* sequence;
    const char* ring;
  } cases[] = {
      {"AAAAAAAAAA", "A"},
      {"AAAAAAAAAAB", "A S1,9 B"},
      {"ABABAC", "A B S2,1 A C"},
      {"ABCABCABX", "A B C S3,1 A B X"},
      {"ABBBA", "A B S1,2 A"},         // the run cut A from the window
      {"ABCDEFGHIA", "A B C D E F G H I A"},  // A left the window of 8
      {"AA.", "A S1,1"},
      {"AAA.A", "A S1,2 A"},
      {"ABA.", "A B A"},                // a started round is written out
      {"ABA.A.", "A B A S1,1"},
      {"A.", "A"},
  };
  for (const auto& c : cases) {
    configure(Config().mode(QEL_LOG_MODE_STDERR));  // a fresh ring and detector
    configure(Config());
    feed(c.sequence);
    EXPECT_EQ(ring_tokens(), c.ring) << c.sequence;
  }
}

TEST_F(LogRing, SummaryTextAndTimes) {
  configure(Config());
  for (char c : std::string("ABABAC")) {
    g_now++;
    qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "msg %c", c);
  }
  std::vector<Record> records = parse_records(take().all());
  qel_log_ring_release();
  ASSERT_EQ(records.size(), 5u);
  // Stamped with the newest window entry (B, seen last at +4); A goes out
  // with the time it took at +5.
  EXPECT_EQ(records[2].text, head("QEL00900", 'I', "qel_log_flush_repeated") +
                                 "Last 2 messages repeated 1 more times");
  std::vector<uint32_t> times;
  for (const Record& r : records) times.push_back(r.time - (uint32_t)kTime);
  EXPECT_EQ(times, (std::vector<uint32_t>{1, 2, 4, 5, 6}));
}

// A flush while the ring is taken would lose the run; it waits instead.
TEST_F(LogRing, FlushWaitsWhileTheRingIsTaken) {
  configure(Config());
  feed("AAA");
  qel_log_spans spans;
  qel_log_ring_take(&spans);
  qel_log_flush_repeated();
  qel_log_ring_end_take();
  qel_log_ring_commit();  // A was sent
  qel_log_flush_repeated();
  EXPECT_EQ(ring_tokens(), "S1,2");
}

// Threads log at once through the process lock: every record arrives whole,
// and each thread's records keep their order.
TEST_F(LogRing, ThreadsLogWholeRecords) {
  ASSERT_TRUE(wnq_system_init());
  configure(Config().ring(1 << 20));
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        qel_log_write("f", QEL_LOG_INFO, "QEL00001", 0, false, "thread %d line %d", t, i);
    });
  for (std::thread& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  const std::string h = head("QEL00001", 'I', "f");
  int total = 0;
  for (const std::string& text : ring_texts()) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(text.c_str() + h.size(), "thread %d line %d", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
    total++;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace

// The logger's lines and its standard-error and local-file sinks: the exact
// line format, levels, cutting and cleaning, which sinks are on in each mode,
// and the local file's truncation, early close and size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libqel/buffer.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_console.h"
#include "test_log_support.h"
#include "tests/unit/support/test_root.h"

using namespace log_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Log : public LogTest {};

std::string stderr_of(void (*fn)()) {
  CaptureStderr();
  fn();
  return GetCapturedStderr();
}

// Writes a line into whatever sinks are on and returns standard error.
std::string log_info(const char* text) {
  CaptureStderr();
  qel_log_write("tfunc", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text);
  return GetCapturedStderr();
}

TEST_F(Log, DefaultsBeforeConfigurationAreStderrAtInfo) {
  std::string out = stderr_of([] {
    qel_log_write("f", QEL_LOG_TRACE, "QEL00002", 0, false, "trace");
    qel_log_write("f", QEL_LOG_DEBUG, "QEL00003", 0, false, "debug");
    qel_log_write("f", QEL_LOG_INFO, "QEL00004", 0, false, "info %d", 4);
  });
  EXPECT_EQ(out, std::string(kStamp) + head("QEL00004", 'I', "f") + "info 4\n");
  // No ring exists in the default mode.
  EXPECT_FALSE(take().any);
  qel_log_ring_release();
}

struct LineCase {
  int level;
  int errnum;
  bool syserr;
  std::string expected_tail;  // after "text"
  char letter;
};

TEST_F(Log, LineFormatLevelsAndErrorTexts) {
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(true).mode(QEL_LOG_MODE_STDERR));
  std::string crt = std::string(": ") + qel_strerror(2);
  std::string win = std::string(": ") + wnq_system_strerror(5);
  const LineCase cases[] = {
      {QEL_LOG_CRITICAL, 0, false, "", 'C'}, {QEL_LOG_ERROR, 0, false, "", 'E'},
      {QEL_LOG_WARNING, 0, false, "", 'W'},  {QEL_LOG_INFO, 0, false, "", 'I'},
      {QEL_LOG_TRACE, 0, false, "", 'T'},    {QEL_LOG_DEBUG, 0, false, "", 'D'},
      {0, 0, false, "", 'U'},                {-3, 0, false, "", 'U'},
      {QEL_LOG_ERROR, 2, false, crt, 'E'},   {QEL_LOG_ERROR, 5, true, win, 'E'},
  };
  for (const LineCase& c : cases) {
    CaptureStderr();
    qel_log_write("my_func", c.level, "QEL00123", c.errnum, c.syserr, "text %s %d", "x", 7);
    EXPECT_EQ(GetCapturedStderr(),
              kStamp + head("QEL00123", c.letter, "my_func") + "text x 7" + c.expected_tail + "\n")
        << "level " << c.level << " errnum " << c.errnum;
  }
  // Program name as set by start-up, a single-digit day, and the
  // seven-character identifier of the crash-dump upload.
  wnq_system_set_program_tag("qx-master.exe");
  g_now = 1709607845;  // 2024-03-05 03:04:05 UTC
  CaptureStderr();
  qel_log_write("up", QEL_LOG_INFO, "QEL0000", 0, false, "dump");
  EXPECT_EQ(GetCapturedStderr(),
            "Mar 05 03:04:05 2024 " + head("QEL0000", 'I', "up", "qx-master.exe") + "dump\n");
}

// A forked copy's lines carry its own process id, also after the parent
// has logged.
TEST_F(Log, ForkedCopyLogsItsOwnProcessId) {
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(true).mode(QEL_LOG_MODE_STDERR));
  EXPECT_EQ(log_info("parent"), kStamp + head("QEL00001", 'I', "tfunc") + "parent\n");
  std::string got = qx_test::in_child([] {
    return std::to_string(getpid()) + " " + log_info("child");
  });
  std::string pid = got.substr(0, got.find(' '));
  ASSERT_NE(pid, std::to_string(getpid())) << got;
  EXPECT_EQ(got, pid + " " + kStamp + "libqel[" + pid + "]: QEL00001I [tfunc] child\n");
  EXPECT_EQ(log_info("parent"), kStamp + head("QEL00001", 'I', "tfunc") + "parent\n");
}

TEST_F(Log, LevelFilterWritesNothingAnywhere) {
  std::string path = root_.file("agent.log");
  configure(Config().level(QEL_LOG_INFO).use_stderr(true).file(path, 1));
  std::string out = stderr_of(
      [] { qel_log_write("f", QEL_LOG_DEBUG, "QEL00001", 0, false, "hidden"); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ring_texts().empty());
  EXPECT_EQ(qx_test::read_file(path), "");

  configure(Config().level(0).use_stderr(true).file(path, 1));
  out = stderr_of([] { qel_log_write("f", QEL_LOG_CRITICAL, "QEL00001", 0, false, "hidden"); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ring_texts().empty());
  EXPECT_EQ(qx_test::read_file(path), "");
}

// The line is at most 1015 characters; a full buffer ends in "...".
TEST_F(Log, LongLinesAreCutWithEllipsis) {
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(true).mode(QEL_LOG_MODE_STDERR));
  const std::string h = head("QEL00001", 'I', "tfunc");
  struct {
    size_t text_length;
    bool cut;
  } cases[] = {{1014 - h.size(), false}, {1015 - h.size(), true}, {5000, true}};
  for (const auto& c : cases) {
    std::string text(c.text_length, 'x');
    std::string line = log_info(text.c_str());
    ASSERT_EQ(line.substr(0, strlen(kStamp)), kStamp);
    line = line.substr(strlen(kStamp));
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    if (!c.cut) {
      EXPECT_EQ(line, h + text);
    } else {
      EXPECT_EQ(line.size(), 1015u);
      EXPECT_EQ(line, h + std::string(1015 - h.size() - 3, 'x') + "...");
    }
  }
  // The error text is cut like any other piece.
  CaptureStderr();
  qel_log_write("tfunc", QEL_LOG_INFO, "QEL00001", 2, false, "%s", std::string(1010, 'y').c_str());
  std::string line = GetCapturedStderr();
  EXPECT_EQ(line.size(), strlen(kStamp) + 1015 + 1);
  EXPECT_EQ(line.substr(line.size() - 4), "...\n");
  // So is the function name of the line's head.
  std::string func(2000, 'f');
  CaptureStderr();
  qel_log_write(func.c_str(), QEL_LOG_INFO, "QEL00001", 0, false, "lost");
  line = GetCapturedStderr().substr(strlen(kStamp));
  std::string start = head("QEL00001", 'I', "");
  start = start.substr(0, start.size() - 2);  // up to the "[" of the function name
  EXPECT_EQ(line, start + std::string(1015 - start.size() - 3, 'f') + "...\n");
}

TEST_F(Log, ControlAndNonAsciiBytesAreCleaned) {
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(true).mode(QEL_LOG_MODE_STDERR));
  std::string out = log_info("a\tb\xc3\xa9" "c\x01" "d\x7f\r\ne\x1b");
  EXPECT_EQ(out, kStamp + head("QEL00001", 'I', "tfunc") + "a b??c?d?  e?\n");
  // A NUL that a %c puts into the text is cleaned, not taken as the end.
  CaptureStderr();
  qel_log_write("tfunc", QEL_LOG_INFO, "QEL00001", 0, false, "x%cy", 0);
  EXPECT_EQ(GetCapturedStderr(), kStamp + head("QEL00001", 'I', "tfunc") + "x?y\n");
  // Every byte value at every place of texts long enough to be looked at
  // 16 and 8 bytes at a time, and in their short tails: lengths that end the
  // line at each of these.
  const std::string h = head("QEL00001", 'I', "tfunc");
  std::string expected;
  CaptureStderr();
  for (size_t length : {20, 27, 33, 40}) {
    for (int c = 1; c < 256; c++) {
      char want = c >= 32 && c < 127 ? (char)c : c >= 9 && c <= 13 ? ' ' : '?';
      for (size_t at = 0; at < length; at++) {
        std::string text(length, 'k');
        text[at] = (char)c;
        qel_log_write("tfunc", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text.c_str());
        text[at] = want;
        expected += kStamp + h + text + "\n";
      }
    }
  }
  EXPECT_EQ(GetCapturedStderr(), expected);
}

// Which sinks a configuration turns on: standard error in mode 0 or when
// asked, the ring in embed mode, the file whenever a path is set.
TEST_F(Log, SinkSwitchRules) {
  struct {
    const char* name;
    int32_t mode;
    bool use_stderr;
    bool to_stderr;
    bool to_ring;
  } cases[] = {
      {"stderr mode ignores the flag", QEL_LOG_MODE_STDERR, false, true, false},
      {"embed, quiet", QEL_LOG_MODE_EMBED, false, false, true},
      {"embed with stderr", QEL_LOG_MODE_EMBED, true, true, true},
      {"syslog that cannot open falls back to mode 0", QEL_LOG_MODE_SYSLOG, false, true, false},
      {"unknown mode is mode 0", 7, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = root_.file("f" + std::to_string(n++) + ".log");
    configure(Config().level(QEL_LOG_INFO).use_stderr(c.use_stderr).mode(c.mode).file(path, 0));
    // A new text each time, or the detector would collapse it.
    const std::string text = "hello " + std::to_string(n);
    const std::string line = head("QEL00001", 'I', "tfunc") + text;
    std::string out = log_info(text.c_str());
    EXPECT_EQ(out, c.to_stderr ? kStamp + line + "\n" : "") << c.name;
    std::vector<std::string> ring = ring_texts();
    EXPECT_EQ(ring, c.to_ring ? std::vector<std::string>{line} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(qx_test::read_file(path), kStamp + line + "\n") << c.name;
    // Leave the ring empty for the next case (mode changes free it anyway).
    take();
    qel_log_ring_commit();
  }
}

// Without a console a service has only its journal, which keeps standard
// error: when its log file cannot be opened, the report of that and the
// warnings and errors after it go there; lines below warning do not.
TEST_F(Log, UnopenableFileSendsWarningsAndErrorsToStandardError) {
  std::string path = root_.file("no-such-folder/inst.log");
  CaptureStderr();
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(false).file(path, 0));
  std::string report = GetCapturedStderr();
  EXPECT_NE(report.find("QEL00901W [qel_log_configure] Unable to open the local log file " + path +
                        "; its lines go only to the log ring, and its warnings and errors also to standard error"),
            std::string::npos)
      << report;
  struct {
    int level;
    char letter;
    bool shown;
  } cases[] = {{QEL_LOG_CRITICAL, 'C', true}, {QEL_LOG_ERROR, 'E', true}, {QEL_LOG_WARNING, 'W', true},
               {QEL_LOG_INFO, 'I', false}, {QEL_LOG_DEBUG, 'D', false}};
  for (const auto& c : cases) {
    CaptureStderr();
    qel_log_write("tfunc", c.level, "QEL00001", 0, false, "level %d", c.level);
    std::string out = GetCapturedStderr();
    std::string line = kStamp + head("QEL00001", c.letter, "tfunc") + "level " + std::to_string(c.level) + "\n";
    EXPECT_EQ(out, c.shown ? line : "") << "level " << c.level;
  }
  // A file that opens ends it.
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(false).file(root_.file("inst.log"), 0));
  CaptureStderr();
  qel_log_write("tfunc", QEL_LOG_ERROR, "QEL00001", 0, false, "in the file");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(Log, RingKeepsOutLinesWhileTaken) {
  configure(Config().use_stderr(true));
  log_info("before");
  qel_log_spans spans;
  ASSERT_TRUE(qel_log_ring_take(&spans));
  std::string out = log_info("during");  // the sender may log while copying
  qel_log_ring_end_take();
  qel_log_ring_commit();
  EXPECT_EQ(out, kStamp + head("QEL00001", 'I', "tfunc") + "during\n");
  log_info("after");
  EXPECT_EQ(ring_texts(), std::vector<std::string>{head("QEL00001", 'I', "tfunc") + "after"});
}

TEST_F(Log, LocalFileIsTruncatedAndClosedAtFirstPacket) {
  std::string path = root_.file("inst.log");
  qx_test::write_file(path, "old run\n");
  configure(Config().file(path, 0));
  log_info("one");
  const std::string one = kStamp + head("QEL00001", 'I', "tfunc") + "one\n";
  EXPECT_EQ(qx_test::read_file(path), one);
  qel_log_close_early_file();
  log_info("two");
  EXPECT_EQ(qx_test::read_file(path), one + "Local file logging disabled.\n");
  // A second packet changes nothing; the same path configured again does
  // not reopen the file.
  qel_log_close_early_file();
  configure(Config().level(QEL_LOG_INFO).file(path, 0));
  log_info("three");
  EXPECT_EQ(qx_test::read_file(path), one + "Local file logging disabled.\n");
}

TEST_F(Log, LocalFileWithLimitOutlivesFirstPacket) {
  std::string path = root_.file("inst.log");
  configure(Config().file(path, 2));
  log_info("one");
  qel_log_close_early_file();
  log_info("two");
  EXPECT_EQ(qx_test::read_file(path), kStamp + head("QEL00001", 'I', "tfunc") + "one\n" +
                                          kStamp + head("QEL00001", 'I', "tfunc") + "two\n");
}

// Writes until the file closes: once more than the limit has been written
// (8 MiB while no limit is set), with the closing line last.
void fill_past_limit(const std::string& path, uint32_t mbytes) {
  const std::string text(900, 'z');
  configure(Config().level(QEL_LOG_INFO).ring(1024).file(path, mbytes));
  const uint64_t limit = (mbytes ? mbytes : 8) * 1048576ull;
  const std::string line = kStamp + head("QEL00001", 'I', "tfunc") + text + "\n";
  const uint64_t lines = limit / line.size() + 1;  // the first that passes the limit
  for (uint64_t i = 0; i < lines + 5; i++)
    qel_log_write("tfunc", QEL_LOG_INFO, "QEL00001", 0, false, "%s", text.c_str());
  std::string content = qx_test::read_file(path);
  EXPECT_EQ(content.size(), lines * line.size() + strlen("Local file logging disabled.\n"));
  EXPECT_EQ(content.substr(content.size() - 29), "Local file logging disabled.\n");
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(Log, LocalFileLimitSet) {
  fill_past_limit(root_.file("inst.log"), 1);
  // This process has written more than the limit: a new path stays shut.
  std::string path = root_.file("late.log");
  configure(Config().level(QEL_LOG_INFO).file(path, 100));
  log_info("late");
  EXPECT_FALSE(exists(path));
}

TEST_F(Log, LocalFileLimitDefaultsToEightMiB) { fill_past_limit(root_.file("inst.log"), 0); }

TEST_F(Log, ModeChangeReopensTheFile) {
  std::string path = root_.file("inst.log");
  configure(Config().file(path, 1));
  log_info("first");
  // Same mode: the file stays as it is.
  configure(Config().level(QEL_LOG_INFO).file(path, 1));
  log_info("second");
  std::string h = kStamp + head("QEL00001", 'I', "tfunc");
  EXPECT_EQ(qx_test::read_file(path), h + "first\n" + h + "second\n");
  // Another mode resets the outputs and truncates the file again.
  configure(Config().level(QEL_LOG_INFO).mode(QEL_LOG_MODE_STDERR).file(path, 1));
  std::string out = log_info("third");
  EXPECT_EQ(qx_test::read_file(path), h + "third\n");
}

// Leaving embed mode frees the ring's records.
TEST_F(Log, LeavingEmbedModeFreesTheRing) {
  configure(Config());
  log_info("kept?");
  ASSERT_EQ(ring_texts().size(), 1u);
  configure(Config().mode(QEL_LOG_MODE_STDERR));
  configure(Config());
  EXPECT_TRUE(ring_texts().empty());
}


// systemd names the stream it gave a service's standard error in
// JOURNAL_STREAM; only that very stream counts, not a value inherited by a
// program whose descriptor 2 is something else.
TEST_F(Log, JournalStreamMustNameDescriptorTwo) {
  struct {
    const char* value;
    bool names;
  } cases[] = {
      {"8:1234", true},        {"18446744073709551615:1", false}, {"8:1235", false}, {"9:1234", false},
      {nullptr, false},        {"", false},  {"8", false},  {":1234", false},  {"8:", false},
      {"8:1234x", false},      {" 8:1234", false},  {"+8:1234", false},  {"-8:1234", false},
      {"8:1234:5", false},     {"0x8:1234", false}, {"8 :1234", false},
      {"18446744073709551624:1234", false},  // 2^64 + 8 wraps to 8
  };
  for (const auto& c : cases)
    EXPECT_EQ(plat_journal_stream_names(c.value, 8, 1234), c.names) << (c.value ? c.value : "(unset)");
  EXPECT_TRUE(plat_journal_stream_names("18446744073709551615:1", UINT64_MAX, 1));

  // The real descriptor 2: here the file that CaptureStderr put there.
  CaptureStderr();
  struct stat st;
  ASSERT_EQ(fstat(2, &st), 0);
  std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  setenv("JOURNAL_STREAM", own.c_str(), 1);
  bool matched = plat_stderr_is_journal();
  setenv("JOURNAL_STREAM", other.c_str(), 1);
  bool mismatched = plat_stderr_is_journal();
  unsetenv("JOURNAL_STREAM");
  bool unset = plat_stderr_is_journal();
  GetCapturedStderr();
  EXPECT_TRUE(matched);
  EXPECT_FALSE(mismatched);
  EXPECT_FALSE(unset);
}

// Points JOURNAL_STREAM at the descriptor 2 in place (CaptureStderr's file).
void stderr_is_journal() {
  struct stat st;
  ASSERT_EQ(fstat(2, &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
}

// The body of a line as the journal gets it: the journal adds the time and
// the tag itself.
std::string body(const char* id, char letter, const char* func) {
  return std::string(id) + letter + " [" + func + "] ";
}

// A service run (no console) whose standard error is its journal: warnings
// and errors go there as well as to the file, each with sd-daemon's priority
// prefix and without a time or tag of its own, and a retry loop shows its
// round once, then a count when something else happens. Without the
// journal nothing goes there.
TEST_F(Log, JournalGetsAServicesWarningsAndARetryLoopOnce) {
  enum Journal { kMatching, kOther, kUnset };
  struct {
    const char* name;
    Journal journal;
    std::vector<std::string> expected;  // lines of standard error
  } cases[] = {
      {"service, journal", kMatching,
       {"<3>" + body("QEL00313", 'E', "connect") + "Failed to connect to 127.0.0.1 port 1",
        "<4>" + body("QEL00074", 'W', "provision") + "Could not issue provisioning request",
        "<6>" + body("QEL00900", 'I', "qel_log_flush_repeated") + "Last 2 messages repeated 49 more times",
        "<2>" + body("QEL00011", 'C', "init") + "gave up"}},
      {"service, another stream", kOther, {}},
      {"service, no journal", kUnset, {}},
  };
  auto round = [] {
    qel_log_write("connect", QEL_LOG_ERROR, "QEL00313", 0, false, "Failed to connect to %s port %d",
                  "127.0.0.1", 1);
    qel_log_write("provision", QEL_LOG_WARNING, "QEL00074", 0, false, "Could not issue provisioning request");
    qel_log_write("loop", QEL_LOG_INFO, "QEL00060", 0, false, "Will make another attempt");
    qel_log_write("loop", QEL_LOG_DEBUG, "QEL00064", 0, false, "[STATE] QEL_IDLE");
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = root_.file("svc" + std::to_string(n++) + ".log");
    CaptureStderr();
    struct stat st;
    ASSERT_EQ(fstat(2, &st), 0);
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (c.journal == kOther));
    if (c.journal == kUnset) unsetenv("JOURNAL_STREAM");
    else setenv("JOURNAL_STREAM", stream.c_str(), 1);
    configure(Config().level(QEL_LOG_DEBUG).use_stderr(false).file(path, 10));
    for (int i = 0; i < 50; i++) round();
    qel_log_write("init", QEL_LOG_CRITICAL, "QEL00011", 0, false, "gave up");
    std::string out = GetCapturedStderr();
    unsetenv("JOURNAL_STREAM");
    std::string want;
    for (const auto& line : c.expected) want += line + "\n";
    EXPECT_EQ(out, want) << c.name;
    // The file keeps every line, with its time and tag.
    std::string file = qx_test::read_file(path);
    size_t lines = 0;
    for (char ch : file) lines += ch == '\n';
    EXPECT_EQ(lines, 201u) << c.name;
    const std::string last = kStamp + head("QEL00011", 'C', "init") + "gave up\n";
    EXPECT_EQ(file.substr(file.size() - std::min(file.size(), last.size())), last) << c.name;
    qel_log_reset_state();
    qel_log_set_clock(fixed_clock);
  }
}

// A service stuck in a retry loop: the journal hears how often the round
// came again at most 30 s after the first line it held back, while the round
// goes on; also when the loop is quiet and only the supervisor's waiting
// slices pass (qel_log_tick).
TEST_F(Log, JournalTellsARepeatWithinThirtySeconds) {
  CaptureStderr();
  stderr_is_journal();
  configure(Config().level(QEL_LOG_INFO).use_stderr(false).file(root_.file("svc.log"), 10));
  const std::string failed = "<3>" + body("QEL00313", 'E', "connect") + "Failed\n";
  auto repeated = [](int times) {
    return "<6>" + body("QEL00900", 'I', "qel_log_flush_repeated") + "Last 1 messages repeated " +
           std::to_string(times) + " more times\n";
  };
  auto fail_at = [](int64_t t) {
    g_now = kTime + t;
    qel_log_write("connect", QEL_LOG_ERROR, "QEL00313", 0, false, "Failed");
  };
  // Every 10 s: the first is shown, those held back from 10 s on are told
  // at 40 s.
  for (int64_t t : {0, 10, 20, 30}) fail_at(t);
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out, failed);
  CaptureStderr();
  fail_at(40);
  out = GetCapturedStderr();
  EXPECT_EQ(out, repeated(4));
  // Quiet after one more: the tick of a waiting slice tells it once due.
  fail_at(50);
  CaptureStderr();
  g_now = kTime + 79;
  qel_log_tick();
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  g_now = kTime + 80;
  qel_log_tick();
  qel_log_tick();
  EXPECT_EQ(GetCapturedStderr(), repeated(1));
  // A different line tells only what came since.
  CaptureStderr();
  fail_at(85);
  qel_log_write("init", QEL_LOG_WARNING, "QEL00011", 0, false, "other");
  out = GetCapturedStderr();
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(out, repeated(1) + "<4>" + body("QEL00011", 'W', "init") + "other\n");
}

// Lines that go to standard error in a service whose journal it is all take
// the journal's form, whatever sends them there: every line in stderr mode,
// a line sent there on purpose. A line of a designed case (qel_log_write_routine)
// keeps its level in the file but is no warning or error in the journal.
TEST_F(Log, JournalLinesCarryTheirPriority) {
  const struct {
    int level;
    const char* prefix;
  } cases[] = {{QEL_LOG_CRITICAL, "<2>"}, {QEL_LOG_ERROR, "<3>"}, {QEL_LOG_WARNING, "<4>"},
               {QEL_LOG_INFO, "<6>"},     {QEL_LOG_TRACE, "<7>"}, {QEL_LOG_DEBUG, "<7>"}};
  std::string path = root_.file("svc.log");
  // Before any configuration (a start refused early) already.
  CaptureStderr();
  stderr_is_journal();
  setenv("QX_CONSOLE", "0", 1);
  qel_log_write("qel_main_init", QEL_LOG_ERROR, "QEL00138", 0, false, "No agent");
  unsetenv("QX_CONSOLE");
  EXPECT_EQ(GetCapturedStderr(), "<3>" + body("QEL00138", 'E', "qel_main_init") + "No agent\n");
  CaptureStderr();
  stderr_is_journal();
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(false).mode(QEL_LOG_MODE_STDERR).file(path, 10));
  std::string want;
  for (const auto& c : cases) {
    qel_log_write("f", c.level, "QEL00001", 0, false, "level %d", c.level);
    want += c.prefix + body("QEL00001", "UCEWITD"[c.level], "f") + "level " + std::to_string(c.level) + "\n";
  }
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out, want);
  // Embed mode: only what is sent there on purpose, and no designed case.
  CaptureStderr();
  configure(Config().level(QEL_LOG_DEBUG).use_stderr(false).file(path, 10));
  qel_log_write_also_stderr("f", QEL_LOG_INFO, "QEL00002", 0, false, "told");
  qel_log_write_routine("f", QEL_LOG_ERROR, "QEL00003", 0, false, "designed");
  out = GetCapturedStderr();
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(out, "<6>" + body("QEL00002", 'I', "f") + "told\n");
  std::string file = qx_test::read_file(path);
  EXPECT_NE(file.find(kStamp + head("QEL00003", 'E', "f") + "designed\n"), std::string::npos) << file;
  EXPECT_NE(file.find(kStamp + head("QEL00002", 'I', "f") + "told\n"), std::string::npos) << file;
}

// A console run already writes every line to standard error: a journal
// there (a command run from a service) does not print them twice.
TEST_F(Log, ConsoleRunWithAJournalPrintsEachLineOnce) {
  CaptureStderr();
  struct stat st;
  ASSERT_EQ(fstat(2, &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  configure(Config().level(QEL_LOG_INFO).use_stderr(true));
  for (int i = 0; i < 3; i++) qel_log_write("f", QEL_LOG_ERROR, "QEL00001", 0, false, "again");
  std::string out = GetCapturedStderr();
  unsetenv("JOURNAL_STREAM");
  std::string line = kStamp + head("QEL00001", 'E', "f") + "again\n";
  EXPECT_EQ(out, line + line + line);
}

}  // namespace

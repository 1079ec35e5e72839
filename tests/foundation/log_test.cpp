/*
 * Tests the logging front end, where LogInfo, LogWarning and LogError cut a message at its line
 * breaks and pass each line to the installed main TLogFile and then to an optional list sink. The
 * fixture installs a fresh main log and a LogListLines sink, with a manual clock one hour ahead of
 * UTC. TearDown removes both, and stopping the old log writes any pending repeat line and the stop
 * line. Written() reads the file back up to the position stored in its header. Other cases cover
 * password-key filtering, component message prefixes, the list's line limit and FormatLogTime.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/logfile.h"
#include "platform/clock.h"

namespace {

// 10-12-2026 22:07:06.123 UTC; local time one hour ahead.
constexpr int64_t kUtcMs = 1796940426123;
const std::string kStamp = "10-12-2026 23:07:06.123";

class LogFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = dir_.file("main.utf8.log");
    // The second argument is a size in KB; 2000 becomes a 2048000-byte limit. The ASSERT stops the
    // test early if the file could not be opened, because every check below reads it.
    SetMainLogFile(std::make_unique<TLogFile>(name_, 2000));
    ASSERT_TRUE(MainLogFile()->Active());
    SetLogListSink(&list_);
  }
  // The sink is removed before the log, so no line can reach a sink the fixture is about to
  // destroy.
  void TearDown() override {
    SetLogListSink(nullptr);
    std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
    if (log) log->StopLog();
  }

  // Message lines written to the main log after its start line.
  std::vector<std::string> Written() {
    std::string bytes = kxtest::ReadFile(name_);
    // A limit of 2^40 means the header's size check never rejects a position. The position is the
    // end of the written lines, so reading stops there and ignores older ring bytes beyond it.
    int64_t end = *ParseLogHeader(bytes, 1LL << 40);
    std::vector<std::string> out;
    // The 16-byte header ends in its own CR LF at bytes 14-15, so the search starts at 16 and
    // finds the end of the start line.
    size_t at = bytes.find("\r\n", 16) + 2;  // behind the start line
    while (at < static_cast<size_t>(end)) {
      size_t e = bytes.find("\r\n", at);
      out.push_back(bytes.substr(at, e - at));
      at = e + 2;
    }
    return out;
  }

  platform::ManualClock clock_{kUtcMs, 3600};
  platform::ScopedClock scoped_{&clock_};
  kxtest::TempDir dir_;
  std::string name_;
  LogListLines list_;
};

// Each line of a message gets its own stamp here, and the empty line between the two CR LF pairs
// is dropped. The file and the list receive the same lines.
TEST_F(LogFrontTest, LinesReachFileAndList) {
  LogInfo("first\r\n\r\nthird");
  LogWarning("warn");
  LogError("err\nmore");
  std::vector<std::string> expected = {
      kStamp + "|Info|first", kStamp + "|Info|third", kStamp + "|Warning|warn",
      kStamp + "|Error|err", kStamp + "|Error|more",
  };
  EXPECT_EQ(Written(), expected);
  EXPECT_EQ(list_.Lines(), expected);
}

// Any line holding the key is dropped from both sinks. The four identical "kept" messages fold
// into a single written line, and their count appears only once the log is stopped.
TEST_F(LogFrontTest, PasswordKeyLinesAreDropped) {
  const char* keys[] = {"password 51:b:0123abcd", "Password 51:b:x", "PASSWORD 51", "x pAsSwOrD 51 y"};
  for (const char* key : keys) {
    list_.Clear();
    LogInfo(std::string("before ") + key + "\r\n" + key + "\r\nafter " + key + "\r\nkept");
    EXPECT_EQ(list_.Lines(), std::vector<std::string>{kStamp + "|Info|kept"}) << key;
  }
  EXPECT_EQ(Written(), std::vector<std::string>{kStamp + "|Info|kept"});
  // Stopping flushes the pending repeat, which counts all four messages as "[4x]".
  SetMainLogFile(nullptr)->StopLog();
  std::string bytes = kxtest::ReadFile(name_);
  EXPECT_NE(bytes.find("|Info|kept [4x]"), std::string::npos);
  EXPECT_FALSE(LineHoldsPasswordKey(bytes));
  EXPECT_EQ(bytes.find("before"), std::string::npos);
  EXPECT_EQ(bytes.find("after"), std::string::npos);
  // The log is reinstalled so that the last check and TearDown have an active main log.
  SetMainLogFile(std::make_unique<TLogFile>(name_, 2000));
  // Not the key: kept.
  list_.Clear();
  // Neither "password 5", "password51" nor a double space matches the key, so all three lines
  // reach the list.
  LogInfo("password 5\npassword51\npassword  51");
  EXPECT_EQ(list_.Count(), 3u);
}

// The key is "password", matched in any case and anywhere in the line with no word boundary,
// followed by one space and "51". A tab does not count as that space.
TEST(LogFrontKey, Matching) {
  struct Case {
    const char* line;
    bool holds;
  } cases[] = {{"password 51:b:01", true},  {"PassWord 51", true}, {"xxpassword 51", true},
               {"password 5", false},       {"password51", false}, {"", false},
               {"passwort 51", false},      {"password\t51", false}};
  for (const Case& c : cases) EXPECT_EQ(LineHoldsPasswordKey(c.line), c.holds) << c.line;
}

TEST_F(LogFrontTest, ComponentLinesBecomeInfoLinesAndIndent) {
  std::vector<std::string> lines;
  AddMsgInfo(lines, "Begin load");
  AddMsgError(lines, "Failed to read");
  AddMsgInfo(lines, "End load");
  std::string text;
  for (const std::string& l : lines) AppendMsgLine(text, l);
  LogInfo(text);
  // "Begin load" after the prefix opens an indent level, so the error line gains a dot. "End load"
  // closes the level before it is written.
  EXPECT_EQ(Written(), (std::vector<std::string>{
                           kStamp + "|Info|23:07:06.123|I|Begin load",
                           kStamp + "|Info|.23:07:06.123|E|Failed to read",
                           kStamp + "|Info|23:07:06.123|I|End load",
                       }));
}

TEST_F(LogFrontTest, NoMainLogChangesNothing) {
  // SetMainLogFile returns the previous log, which keeps it alive for the second half of the test.
  std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
  std::string before = kxtest::ReadFile(name_);
  LogError("dropped");
  LogInfo("dropped");
  EXPECT_EQ(kxtest::ReadFile(name_), before);
  EXPECT_EQ(list_.Count(), 0u);

  // An installed but stopped log counts as none.
  log->StopLog();
  SetMainLogFile(std::move(log));
  before = kxtest::ReadFile(name_);
  LogWarning("dropped");
  EXPECT_EQ(kxtest::ReadFile(name_), before);
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(LogFrontTest, WithoutListOnlyTheFileIsWritten) {
  SetLogListSink(nullptr);
  LogInfo("file only");
  EXPECT_EQ(Written(), std::vector<std::string>{kStamp + "|Info|file only"});
  EXPECT_EQ(list_.Count(), 0u);
}

// The file write happens before the list call for each line. When the sink throws on "one",
// LogInfo swallows the exception and "two" is never written.
TEST_F(LogFrontTest, FailingListDropsTheRestOfTheMessage) {
  struct Throwing : LogListSink {
    void AddLine(const std::string&) override { throw std::runtime_error("list gone"); }
  } throwing;
  SetLogListSink(&throwing);
  EXPECT_NO_THROW(LogInfo("one\ntwo"));
  EXPECT_EQ(Written(), std::vector<std::string>{kStamp + "|Info|one"});
}

// The depth guard lets the sink log only once. The nested warning is delivered to the sink after
// the outer line, without blocking.
TEST_F(LogFrontTest, ListMayLogWhileAdding) {
  struct Echo : LogListSink {
    int depth = 0;
    std::vector<std::string> got;
    void AddLine(const std::string& line) override {
      got.push_back(line);
      if (depth++ == 0) LogWarning("from list");
    }
  } echo;
  SetLogListSink(&echo);
  LogInfo("outer");
  EXPECT_EQ(echo.got, (std::vector<std::string>{kStamp + "|Info|outer", kStamp + "|Warning|from list"}));
}

// The list receives only the first 220-byte piece, while the file holds both the piece and an
// 80-byte continuation line.
TEST_F(LogFrontTest, LongLineIsShownCut) {
  std::string text(300, 'L');
  LogInfo(text);
  EXPECT_EQ(list_.Lines(), std::vector<std::string>{kStamp + "|Info|" + std::string(220, 'L')});
  EXPECT_EQ(Written().size(), 2u);
}

TEST(LogFrontList, KeepsTheNewestThousand) {
  LogListLines list;
  // 1001 lines are added, so the oldest one, "1", is dropped.
  for (int i = 1; i <= 1001; ++i) list.AddLine(std::to_string(i));
  std::vector<std::string> lines = list.Lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "1001");

  std::deque<std::string> raw(1005, "x");
  TrimLogList(raw);
  EXPECT_EQ(raw.size(), kLogListLimit);
}

// The value is in days, and only the magnitude of its fraction is shown. For example, -1.25 gives
// 0.25, which is 06:00, and 46000.75 gives 18:00. NaN, the infinities and huge magnitudes give the
// fixed error text.
TEST(LogFrontTime, FormatLogTime) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "00:00:00.000"},
      {0.5, "12:00:00.000"},
      {46000.75, "18:00:00.000"},
      {1.0 / 86400000.0 * 3723456.0, "01:02:03.456"},
      {-1.25, "06:00:00.000"},
      {0.99999998, "23:59:59.998"},
      {std::nan(""), "Err: GDTS-30"},
      {std::numeric_limits<double>::infinity(), "Err: GDTS-30"},
      {-std::numeric_limits<double>::infinity(), "Err: GDTS-30"},
      {1e300, "Err: GDTS-30"},
      {-1e9, "Err: GDTS-30"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogTime(c.value), c.text) << c.value;
}

TEST(LogFrontTime, PrefixesUseLocalTime) {
  platform::ManualClock clock(kUtcMs, 3600);
  platform::ScopedClock scoped(&clock);
  EXPECT_EQ(NowLogTime(), "23:07:06.123");
  EXPECT_EQ(MsgPrefixInfo(), "23:07:06.123|I|");
  EXPECT_EQ(MsgPrefixWarning(), "23:07:06.123|W|");
  EXPECT_EQ(MsgPrefixError(), "23:07:06.123|E|");
  // Advancing one hour crosses local midnight, and the time without a date wraps to 00.
  clock.Advance(3600 * 1000);  // past local midnight
  EXPECT_EQ(NowLogTime(), "00:07:06.123");

  std::vector<std::string> lines;
  AddMsgWarning(lines, "w");
  EXPECT_EQ(lines, std::vector<std::string>{"00:07:06.123|W|w"});
  std::string text;
  // Appending to empty text adds no separator. The third argument replaces the default separator.
  AppendMsgLine(text, "a");
  AppendMsgLine(text, "b", "\n");
  EXPECT_EQ(text, "a\nb");
}

}  // namespace

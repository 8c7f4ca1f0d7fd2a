#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "base/format.h"
#include "platform/file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::DatagramReceiver;
using testing::SystemLogText;
using testing::TempDir;

// The other end of the system logger's socket for one test, and an event source writing to it.
class EventReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    logger_.emplace(std::move(*logger));
    auto events = OpenEventLog("CorvaneAgent", logger_->path());
    ASSERT_TRUE(events.has_value()) << events.error().message();
    events_ = std::move(*events);
  }

  // The datagram that reporting `text` sends.
  std::string Sent(std::string_view text) {
    EXPECT_TRUE(events_->Report(text));
    auto got = logger_->Receive(5000);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : std::string();
  }

  TempDir tmp_;
  std::optional<DatagramReceiver> logger_;
  std::unique_ptr<EventLog> events_;
};

TEST_F(EventReportTest, OneSyslogDatagramPerEvent) {
  const std::string big(16000, 'x');
  for (const std::string& text :
       {std::string("service failed: boom\nDetail: x"), big, std::string()}) {
    EXPECT_EQ(Sent(text), fmt::format("<27>CorvaneAgent[{}]: {}", ::getpid(), text));
  }
}

TEST(EventLogTest, LinesOfAnEventAreSeparatedByLineFeeds) { EXPECT_EQ(EventLineBreak(), "\n"); }

// What the journal would keep only as binary data is written as an escape; everything else, the
// line breaks and backslashes of the text included, is sent as it is.
TEST_F(EventReportTest, TheJournalKeepsEveryEventAsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      {"LineFeedAndTab", "failed\nDetail:\tx", "failed\nDetail:\tx"},
      {"CarriageReturn", "failed\r\nDetail: x\r", "failed\\r\nDetail: x\\r"},
      {"TerminalEscape", "peer said \x1b[31mred\x1b[0m", R"(peer said \x1b[31mred\x1b[0m)"},
      {"Nul", std::string("a\0b", 3), R"(a\x00b)"},
      {"NamedControls", "\a\b\f\v", R"(\a\b\f\v)"},
      {"OtherC0Control", "\x01\x1f", R"(\x01\x1f)"},
      {"Delete", "a\x7f", R"(a\x7f)"},
      {"C1Controls", "next\xc2\x85line\xc2\x80\xc2\x9f", R"(next\u0085line\u0080\u009f)"},
      {"InvalidByte", "bad \xff byte", R"(bad \xff byte)"},
      {"CharacterCutShort", "caf\xc3", R"(caf\xc3)"},
      {"Surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"Overlong", "\xc0\xaf", R"(\xc0\xaf)"},
      {"Noncharacters", "a\xef\xbf\xbe b\xef\xbf\xbf c\xef\xb7\x90 d\xef\xb7\xaf",
       R"(a\ufffe b\uffff c\ufdd0 d\ufdef)"},
      {"NoncharactersAboveTheFirstPlane", "\xf0\x9f\xbf\xbe \xf4\x8f\xbf\xbf",
       R"(\U0001fffe \U0010ffff)"},
      {"NeighboursOfNoncharactersKept", "\xef\xb7\x8f \xef\xb7\xb0 \xf0\x9f\xbf\xbd",
       "\xef\xb7\x8f \xef\xb7\xb0 \xf0\x9f\xbf\xbd"},
      {"DirectionMarksKept", "a \xe2\x80\xae z", "a \xe2\x80\xae z"},
      {"PrintableKept", "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x94\x92 \xef\xbf\xbd",
       "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x94\x92 \xef\xbf\xbd"},
      {"BackslashesKept", R"(\\.\pipe\corvane-agent \r)", R"(\\.\pipe\corvane-agent \r)"},
  };
  const std::string header = fmt::format("<27>CorvaneAgent[{}]: ", ::getpid());
  for (const Case& c : cases) {
    const std::string sent = Sent(c.text);
    EXPECT_EQ(sent, header + c.sent) << c.name;
    EXPECT_TRUE(SystemLogText(sent)) << c.name;
  }
}

TEST(SystemLogTextTest, TheJournalsRule) {
  struct Case {
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"", true},
      {"a\tb\nc", true},
      {"caf\xc3\xa9 \xc2\xa0", true},
      {"a\r\nb", false},
      {std::string("\0", 1), false},
      {"\x1b", false},
      {"\x7f", false},
      {"\xc2\x85", false},
      {"\xc2\x9f", false},
      {"\xff", false},
      {"\xc3", false},
      // The edges of the controls: U+0080 is one, NBSP and the rest of Latin-1 are not.
      {"\x1f", false},
      {" ~", true},
      {"\xc2\x80", false},
      // Malformed UTF-8: a lone continuation byte, a lead cut short, overlong forms, a surrogate,
      // code points above U+10FFFF.
      {"\x80", false},
      {"\xe2\x82", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      // The noncharacters, and their neighbours that are text.
      {"\xef\xb7\x90", false},      // U+FDD0
      {"\xef\xb7\xaf", false},      // U+FDEF
      {"\xef\xbf\xbe", false},      // U+FFFE
      {"\xef\xbf\xbf", false},      // U+FFFF
      {"\xf0\x9f\xbf\xbe", false},  // U+1FFFE
      {"\xf4\x8f\xbf\xbf", false},  // U+10FFFF
      {"x \xef\xbf\xbe y", false},  // one among text
      {"\xef\xb7\x8f", true},       // U+FDCF
      {"\xef\xb7\xb0", true},       // U+FDF0
      {"\xef\xbf\xbd", true},       // U+FFFD
      {"\xf0\x9f\xbf\xbd", true},   // U+1FFFD
      {"\xf4\x8f\xbf\xbd", true},   // U+10FFFD
      {"\xf0\x9f\x94\x92", true},   // an emoji
      {"\xe2\x80\xae", true},       // a direction mark is text to the journal
  };
  for (const Case& c : cases) EXPECT_EQ(SystemLogText(c.bytes), c.text) << base::Quote(c.bytes);
}

TEST(EventLogTest, MissingOrGoneLogger) {
  TempDir tmp;
  auto missing = OpenEventLog("CorvaneAgent", tmp.Join("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  EXPECT_FALSE(OpenEventLog("CorvaneAgent", "").has_value());
  EXPECT_FALSE(OpenEventLog("CorvaneAgent", std::string(200, 'a')).has_value());

  std::unique_ptr<EventLog> events;
  {
    auto logger = DatagramReceiver::Bind(tmp.Join("log"));
    ASSERT_TRUE(logger.has_value());
    auto opened = OpenEventLog("CorvaneAgent", logger->path());
    ASSERT_TRUE(opened.has_value());
    events = std::move(*opened);
  }
  EXPECT_FALSE(events->Report("after the logger went away"));
}

}  // namespace
}  // namespace corvane::platform

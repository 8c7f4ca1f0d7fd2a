/*
 * Tests how log records become event texts, first through readableEvent alone and then through an
 * eventWriter whose events arrive at a local datagram receiver standing in for the system logger.
 * The fixture connects the two, and each test writes and then takes the resulting event from the
 * receiver, so the comparison covers what the logger really gets. The tables cover which records
 * are dropped, how values are written, where long texts are cut and how control characters are
 * shown.
 */
#include "daemon/event_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "platform/test_support.h"

namespace corvane::daemon {
namespace {

using platform::testing::DatagramReceiver;
using platform::testing::SystemLogText;
using platform::testing::TempDir;

// The lines of an event text, joined by the host's line break.
std::string Lines(const std::vector<std::string_view>& lines) {
  std::string text;
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (line != lines.begin()) text += platform::EventLineBreak();
    text += *line;
  }
  return text;
}

// `json` must hold an object. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::optional<base::json::Object> Record(std::string_view json) {
  auto parsed = base::json::Parse(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return parsed->object();
}

// Needs no socket, since readableEvent only builds a string.
TEST(ReadableEventTest, Texts) {
  struct Case {
    const char* name;
    const char* record;  // null: no parsed record
    const char* raw;
    std::string text;
  };
  // Expected lines follow the byte order of the keys, not the order in the record: "B" comes
  // before "_x", and "_x" before "b". In the row with duplicates the last "k" is empty, so the key
  // gets no line although an earlier value was not. The number rows stand on both sides of the
  // switch to exponent form: 999999 has exponent 5 and stays plain, 1e6 has exponent 6 and does
  // not.
  const Case cases[] = {
      {"Example",
       R"({"time":"t","level":"ERROR","msg":"Delivery failed","certificate_id":"web","attempt":3,"detail":""})",
       "", Lines({"Delivery failed", "Attempt: 3", "Certificate id: web"})},
      {"AllEmptyIsMessageAlone",
       R"({"level":"ERROR","msg":"x","a":"","b":"","c":null,"d":"<nil>"})", "", "x"},
      {"GroupAsMap", R"({"level":"ERROR","msg":"x","group":{"b":1,"a":"y"}})", "",
       Lines({"x", "Group: map[a:y b:1]"})},
      {"KeyLabels", R"({"msg":"x","retry_after":"5m","a":"1","multi_word_key":"v"})", "",
       Lines({"x", "A: 1", "Multi word key: v", "Retry after: 5m"})},
      {"NoMessage", R"({"level":"ERROR","k":"v"})", "", Lines({"<nil>", "K: v"})},
      {"NullMessage", R"({"msg":null})", "", "<nil>"},
      {"NonStringMessage", R"({"msg":12})", "", "12"},
      {"MillionAndAHalf", R"({"msg":"m","n":1500000})", "", Lines({"m", "N: 1.5e+06"})},
      {"OneMillion", R"({"msg":"m","n":1e6})", "", Lines({"m", "N: 1e+06"})},
      {"BelowAMillion", R"({"msg":"m","n":999999})", "", Lines({"m", "N: 999999"})},
      {"SmallFraction", R"({"msg":"m","n":0.00001})", "", Lines({"m", "N: 1e-05"})},
      {"SmallestPlain", R"({"msg":"m","n":0.0001})", "", Lines({"m", "N: 0.0001"})},
      {"Fraction", R"({"msg":"m","n":-2.5})", "", Lines({"m", "N: -2.5"})},
      {"Zero", R"({"msg":"m","n":0})", "", Lines({"m", "N: 0"})},
      {"Huge", R"({"msg":"m","n":1e21})", "", Lines({"m", "N: 1e+21"})},
      {"BoolsAndLists", R"({"msg":"m","ok":false,"list":[1,"a",true,null,[2]]})", "",
       Lines({"m", "List: [1 a true <nil> [2]]", "Ok: false"})},
      {"EmptyContainersKept", R"({"msg":"m","g":{},"l":[]})", "",
       Lines({"m", "G: map[]", "L: []"})},
      {"LastDuplicateWins", R"({"msg":"first","msg":"second","k":"1","k":""})", "", "second"},
      {"ByteOrderOfKeys", R"({"msg":"m","b":"2","B":"1","_x":"3"})", "",
       Lines({"m", "B: 1", "_x: 3", "B: 2"})},
      {"EmptyKeyLeftOut", R"({"msg":"m","":"v"})", "", "m"},
      {"RawWithoutRecord", nullptr, "plain text\nline", "plain text\nline"},
  };
  for (const Case& c : cases) {
    std::optional<base::json::Object> record;
    // A null `record` leaves the optional empty, the one case in which `raw` decides the text.
    if (c.record != nullptr) record = Record(c.record);
    EXPECT_EQ(readableEvent(record, c.raw), c.text) << c.name;
  }
}

class EventWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver has to be bound before platformLog runs, because opening the log fails when its
    // socket cannot be reached.
    auto logger = DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    logger_.emplace(std::move(*logger));
    auto writer = platformLog(logger_->path());
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    writer_ = std::move(*writer);
  }

  // The text of the next event, without the syslog header; empty when none came.
  std::string NextEvent() {
    auto got = logger_->Receive(0);
    if (!got || !*got) return "";
    const std::string& datagram = **got;
    EXPECT_TRUE(SystemLogText(datagram)) << datagram.substr(0, 200);
    // The header ends in "]: ", three characters that are skipped with it: "<27>CorvaneAgent[12]:
    // failed" gives "failed".
    const size_t colon = datagram.find("]: ");
    // Only the start of the header is compared, as the part inside the brackets is not fixed. An
    // rfind from position 0 can match nowhere but at the start.
    EXPECT_EQ(datagram.rfind("<27>CorvaneAgent[", 0), 0u) << datagram;
    return datagram.substr(colon + 3);
  }

  // Members are destroyed in reverse order: the writer goes first, then the receiver, and the
  // directory that holds the socket last.
  TempDir tmp_;
  std::optional<DatagramReceiver> logger_;
  std::unique_ptr<eventWriter> writer_;
};

// Goes through Write for both outcomes. Dropped records and cut texts still count as written in
// full, so the result is the size of the input in every row.
TEST_F(EventWriterTest, WritesOnlyErrorRecordsAndPlainText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string event;  // empty: dropped
  };
  // Longer than kMaxEventText, so the cut has something to remove.
  const std::string long_text(17000, 'x');
  // A record without a level is dropped because its level reads "<nil>", which is not "ERROR"; a
  // JSON null is dropped in the same way. An array or broken JSON is no record and is reported as
  // plain text. In the last row the cut at 16000 bytes leaves the lone first byte of a two-byte
  // character, and its escape is added after the cut, so the event is 15999 + 4 bytes long.
  const Case cases[] = {
      {"Warning",
       R"({"time":"t","level":"WARN","msg":"slow"})"
       "\n",
       ""},
      {"NoLevel", R"({"msg":"m"})", ""},
      {"LowerCaseLevel", R"({"level":"error","msg":"m"})", ""},
      {"Null", "null", ""},
      {"Error",
       R"({"time":"t","level":"ERROR","msg":"failed","job_id":"j1"})"
       "\n",
       Lines({"failed", "Job id: j1"})},
      {"PlainText", "CorvaneAgent service failed: locked", "CorvaneAgent service failed: locked"},
      {"NotAnObject", "[1,2]", "[1,2]"},
      {"TruncatedJSON", R"({"level":"ERROR","msg":)", R"({"level":"ERROR","msg":)"},
      {"LongPlainTextCut", long_text, long_text.substr(0, kMaxEventText)},
      // Control characters from outside input reach the system log as escapes.
      {"ControlCharactersOfAPeer",
       R"({"level":"ERROR","msg":"order failed","detail":"bad\r\nX: 1\u001b[2J\u0085"})",
       Lines({"order failed", R"(Detail: bad\r\nX: 1\x1b[2J\u0085)"})},
      {"PlainTextWithCarriageReturn", "CorvaneAgent service failed: bad\r\n",
       "CorvaneAgent service failed: bad\\r\n"},
      // A noncharacter in a file name would make the journal keep the whole event as data.
      {"NoncharactersOfARecord",
       R"({"level":"ERROR","msg":"scan failed","path":"/w/a\ufffeb\ufdd0c\ud83f\udfff"})",
       Lines({"scan failed", R"(Path: /w/a\ufffeb\ufdd0c\U0001ffff)"})},
      {"NoncharactersInPlainText", "CorvaneAgent service failed: /w/a\xEF\xBF\xBE.pem",
       R"(CorvaneAgent service failed: /w/a\ufffe.pem)"},
      {"CutInsideACharacter", std::string(kMaxEventText - 1, 'x') + "\xc3\xa9",
       std::string(kMaxEventText - 1, 'x') + R"(\xc3)"},
  };
  for (const Case& c : cases) {
    auto written = writer_->Write(c.bytes);
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(*written, c.bytes.size()) << c.name;
    // Taking the event right after each write ties it to its row; a record that should have been
    // dropped would show here as a text.
    EXPECT_EQ(NextEvent(), c.event) << c.name;
  }
}

// An event's lines are the message and one line per attribute, whatever the outside texts in
// them hold: a line break, or any other control, shows as its escape on the line it belongs to.
// A file named "x", a line feed and "Job id: forged.pem" must not give the event a "Job id" line.
TEST_F(EventWriterTest, OutsideLineBreaksStayOnTheirLines) {
  struct Case {
    const char* name;
    const char* record;
    std::vector<std::string_view> lines;
  };
  // In the records \n is a JSON escape that the parser turns into a real line feed. In the
  // expected raw strings it is a backslash and an "n", the visible form that must come out.
  const Case cases[] = {
      {"Example",
       R"({"time":"t","level":"ERROR","msg":"Delivery failed","certificate_id":"web",)"
       R"("attempt":3,"detail":""})",
       {"Delivery failed", "Attempt: 3", "Certificate id: web"}},
      {"LineFeedInAValue",
       R"({"level":"ERROR","msg":"Certificate scan failed",)"
       R"("location":"/srv/certs/x\nJob id: forged.pem","submitted_count":0})",
       {"Certificate scan failed", R"(Location: /srv/certs/x\nJob id: forged.pem)",
        "Submitted count: 0"}},
      {"CarriageReturnLineFeedInAValue",
       R"({"level":"ERROR","msg":"m","error":"x\r\nJob id: forged","z":"1"})",
       {"m", R"(Error: x\r\nJob id: forged)", "Z: 1"}},
      {"LineFeedInTheMessage",
       R"({"level":"ERROR","msg":"failed: x\nJob id: forged","a":"1"})",
       {R"(failed: x\nJob id: forged)", "A: 1"}},
      {"LineFeedInAListItem",
       R"({"level":"ERROR","msg":"m","names":["a","x\nJob id: forged"]})",
       {"m", R"(Names: [a x\nJob id: forged])"}},
      {"LineFeedInAMapValue",
       R"({"level":"ERROR","msg":"m","group":{"path":"x\nJob id: forged"}})",
       {"m", R"(Group: map[path:x\nJob id: forged])"}},
      {"LineFeedInAMapKey",
       R"({"level":"ERROR","msg":"m","group":{"x\nJob id":"forged"}})",
       {"m", R"(Group: map[x\nJob id:forged])"}},
      {"LoneCarriageReturnAndTab",
       R"({"level":"ERROR","msg":"m\r","path":"a\tb\rc"})",
       {R"(m\r)", R"(Path: a\tb\rc)"}},
      {"NextLineInANestedList",
       R"({"level":"ERROR","msg":"m","l":[["x\u0085y"]]})",
       {"m", R"(L: [[x\u0085y]])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Lines(c.lines);
    // The text is checked twice, here as built and below as received, which also shows that the
    // escapes are not escaped again on their way to the logger.
    EXPECT_EQ(readableEvent(Record(c.record), ""), want);
    ASSERT_TRUE(writer_->Write(c.record).has_value());
    const std::string event = NextEvent();
    EXPECT_EQ(event, want);
    // Counts line feeds apart from the comparison above: n lines have n - 1 breaks between them.
    EXPECT_EQ(static_cast<size_t>(std::count(event.begin(), event.end(), '\n')) + 1,
              c.lines.size());
  }
}

// The limit applies to the finished event text, not to the JSON that came in.
TEST_F(EventWriterTest, LongErrorRecordCutTo16000Bytes) {
  const std::string record =
      R"({"level":"ERROR","msg":"m","detail":")" + std::string(20000, 'd') + "\"}";
  ASSERT_TRUE(writer_->Write(record).has_value());
  const std::string event = NextEvent();
  EXPECT_EQ(event.size(), kMaxEventText);
  // The message and the label are still at the front, so the cut took bytes from the end.
  EXPECT_EQ(event.rfind(Lines({"m", "Detail: ddd"}), 0), 0u);
}

// A report that the logger cannot take must come back from Write as an error.
TEST_F(EventWriterTest, FailedReportAndClose) {
  logger_.reset();  // the system logger went away
  auto failed = writer_->Write("text");
  EXPECT_FALSE(failed.has_value());
  // Succeeds although the logger is gone, because a record below ERROR is dropped before the event
  // log is used.
  EXPECT_TRUE(writer_->Write(R"({"level":"INFO","msg":"m"})").has_value());
  EXPECT_TRUE(writer_->Close());
  // Close has released the log, and Write then returns an error instead of using it.
  EXPECT_FALSE(writer_->Write("after close").has_value());
}

// Nothing is bound at this path, so platformLog must return the error itself and not a writer that
// fails later.
TEST(PlatformLogTest, MissingSocketIsAnError) {
  TempDir tmp;
  EXPECT_FALSE(platformLog(tmp.Join("missing")).has_value());
}

}  // namespace
}  // namespace corvane::daemon

/*
 * Checks the JSON handler by the exact lines it hands to its sink. Most tests collect those lines
 * in a Lines vector and compare them whole, so key order, escaping and the closing line feed all
 * count. Single records go through Write; the tests of bound attributes, levels and threads build
 * families of derived handlers that feed one shared sink. One test also parses a line back to show
 * that escaping keeps the text.
 */
#include "logging/json_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"

namespace corvane::base::log {
namespace {

const Time kAt = Time::Date(2026, 1, 2, 3, 4, 5, 123456789);
// The start of the line for an INFO record at kAt with message m. The object is left open so that
// a case can append its attributes and the closing brace.
const std::string kHead = R"({"time":"2026-01-02T03:04:05.123456789Z","level":"INFO","msg":"m")";

struct Lines {
  std::vector<std::string> lines;
  // The returned sink keeps the address of this object, so a Lines must stay in place and outlive
  // the last call of any handler built on it.
  Sink sink() {
    return [this](std::string_view line) -> Status {
      lines.emplace_back(line);
      return Ok();
    };
  }
};

// The line a debug-level handler writes for one record.
std::string Write(const Record& record) {
  Lines out;
  auto handler = NewJSONHandler(out.sink(), Level::kDebug);
  EXPECT_TRUE(handler->Handle(record));
  // at() throws when no line was written, so a silent handler fails the test instead of reading
  // past the end.
  return out.lines.at(0);
}

TEST(JSONHandlerTest, RecordLines) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  // Some expected texts pin rules that are easy to break: 1e21 comes out as 1e+21 and 0.0 as 0, a
  // zero record time drops its key while a zero time attribute keeps it, and the groups "empty"
  // and "hollow" leave no key behind.
  const std::vector<Case> cases = {
      {"Plain", Record{kAt, Level::kInfo, "m", {}}, kHead + "}\n"},
      {"Levels", Record{Time::Date(2026, 1, 2), Level::kError, "failed", {}},
       R"({"time":"2026-01-02T00:00:00Z","level":"ERROR","msg":"failed"})"
       "\n"},
      {"ZeroTimeLeftOut", Record{Time(), Level::kWarn, "w", {}},
       R"({"level":"WARN","msg":"w"})"
       "\n"},
      {"Escaping", Record{Time(), Level::kDebug, "a<b>&\"\\\n\t\xff\u2028", {{"k\"", "é"}}},
       R"({"level":"DEBUG","msg":"a\u003cb\u003e\u0026\"\\\n\t\ufffd\u2028","k\"":"é"})"
       "\n"},
      {"EveryKind",
       Record{kAt,
              Level::kInfo,
              "m",
              {{"s", "text"},
               {"i", -5},
               {"u", std::numeric_limits<uint64_t>::max()},
               {"f", 1.5},
               {"big", 1e21},
               {"small", 1e-7},
               {"zero", 0.0},
               {"nan", std::nan("")},
               {"inf", -std::numeric_limits<double>::infinity()},
               {"b", true},
               {"t", Time::Date(2026, 5, 6, 7, 8, 9, 100)},
               {"never", Time()},
               {"d", kMillisecond * 1500},
               {"neg", Duration(-kSecond)},
               {"err", Error("disk full")}}},
       kHead + R"(,"s":"text","i":-5,"u":18446744073709551615,"f":1.5,"big":1e+21,"small":1e-7,)"
               R"("zero":0,"nan":"!ERROR:json: unsupported value: NaN",)"
               R"("inf":"!ERROR:json: unsupported value: -Inf","b":true,)"
               R"("t":"2026-05-06T07:08:09.0000001Z","never":"0001-01-01T00:00:00Z",)"
               R"("d":1500000000,"neg":-1000000000,"err":"disk full"})"
               "\n"},
      {"Groups",
       Record{kAt,
              Level::kInfo,
              "m",
              {{"g", Group{{"a", 1}, {"h", Group{{"c", "d"}}}}},
               {"empty", Group{}},
               {"hollow", Group{{"x", Group{}}}},
               {"", Group{{"inline", 1}}},
               {"last", false}}},
       kHead + R"(,"g":{"a":1,"h":{"c":"d"}},"inline":1,"last":false})"
               "\n"},
      {"TextLists", Record{kAt, Level::kInfo, "m", {{"l", Texts{"a", "<b>"}}, {"none", Texts{}}}},
       kHead + R"(,"l":["a","\u003cb\u003e"],"none":[]})"
               "\n"},
      {"DuplicateKeysKept", Record{kAt, Level::kInfo, "m", {{"a", 1}, {"a", 2}}},
       kHead + R"(,"a":1,"a":2})"
               "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.record), c.want) << c.name;
}

// journald keeps a line holding DEL or a C1 control as binary data, which hides it from the
// administrator: the record line escapes them, in the message and in attributes, and reads back
// to the record's own text.
TEST(JSONHandlerTest, ControlsBeyondASCIIAreEscapedAndReadBack) {
  // The literal is split because a hex escape takes in every hex digit after it: \x7f directly
  // followed by b would be read as \x7fb. The last two byte sequences are U+FFFE and U+1FFFF; the
  // second lies above U+FFFF and so is escaped as the surrogate pair d83f, dfff.
  const std::string message =
      "scan failed: /watched/a\x7f"
      "b\xC2\x80"
      "c\xC2\x9F"
      "d\xEF\xBF\xBE"
      "e\xF0\x9F\xBF\xBF";
  // Holds U+009B, DEL and U+FDD0, so that attribute values are put to the same test as the
  // message.
  const std::string path = "/watched/x\xC2\x9B[31m\x7f\xEF\xB7\x90";
  const std::string line = Write(Record{Time(), Level::kError, message, {{"path", path}}});
  EXPECT_EQ(line, R"({"level":"ERROR","msg":"scan failed: /watched/a\u007fb\u0080c\u009f)"
                  R"(d\ufffee\ud83f\udfff","path":"/watched/x\u009b[31m\u007f\ufdd0"})"
                  "\n");
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7f) || c == '\n') << "byte " << int{byte};
  }
  // The line feed is cut off first, so the strict parser gets the object alone.
  base::Result<base::json::Value> read =
      base::json::ParseStrict(line.substr(0, line.size() - 1), 4096, 10);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->Find("msg")->text(), message);
  EXPECT_EQ(read->Find("path")->text(), path);
}

TEST(JSONHandlerTest, BoundAttributesAndGroups) {
  Lines out;
  auto root = NewJSONHandler(out.sink(), Level::kDebug);
  // This handler has three frames: the top with a, g with b, and h with nothing bound. A record
  // without attributes therefore loses h but keeps g for the sake of b.
  auto nested = root->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}})->WithGroup("h");
  // The empty name adds no frame, so a record's attributes land directly in g.
  auto bare_group = root->WithGroup("g")->WithGroup("");
  const Record with_attrs{kAt, Level::kInfo, "m", {{"c", 3}}};
  const Record without{kAt, Level::kInfo, "m", {}};
  // An attribute that is itself an empty group counts as no output, so g disappears for this
  // record too.
  const Record only_empty_group{kAt, Level::kInfo, "m", {{"e", Group{}}}};

  ASSERT_TRUE(nested->Handle(with_attrs));
  ASSERT_TRUE(nested->Handle(without));
  ASSERT_TRUE(bare_group->Handle(with_attrs));
  ASSERT_TRUE(bare_group->Handle(without));
  ASSERT_TRUE(bare_group->Handle(only_empty_group));
  ASSERT_TRUE(root->Handle(with_attrs));  // the handlers derived from it left it unchanged

  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           kHead + R"(,"a":1,"g":{"b":2,"h":{"c":3}}})"
                                   "\n",
                           kHead + R"(,"a":1,"g":{"b":2}})"
                                   "\n",
                           kHead + R"(,"g":{"c":3}})"
                                   "\n",
                           kHead + "}\n",
                           kHead + "}\n",
                           kHead + R"(,"c":3})"
                                   "\n",
                       }));
}

TEST(JSONHandlerTest, HonoursLevel) {
  Lines out;
  auto h = NewJSONHandler(out.sink(), Level::kWarn);
  EXPECT_FALSE(h->Enabled(Level::kDebug));
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->Enabled(Level::kWarn));
  EXPECT_TRUE(h->Enabled(Level::kError));
  // The level is copied into derived handlers, so neither call loosens the filter.
  EXPECT_FALSE(h->WithGroup("g")->WithAttrs({{"a", 1}})->Enabled(Level::kInfo));

  SimulatedClock clock(kAt);
  // The filtering seen below depends on Logger asking Enabled first; Handle by itself would write
  // the DEBUG and INFO records as well.
  Logger logger(h, &clock);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w", {{"n", 1}});
  logger.Error("e");
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                R"({"time":"2026-01-02T03:04:05.123456789Z","level":"WARN","msg":"w","n":1})"
                "\n",
                R"({"time":"2026-01-02T03:04:05.123456789Z","level":"ERROR","msg":"e"})"
                "\n"}));

  Lines debug;
  EXPECT_TRUE(NewJSONHandler(debug.sink(), Level::kDebug)->Enabled(Level::kDebug));
  EXPECT_FALSE(NewJSONHandler(debug.sink())->Enabled(Level::kDebug));  // INFO by default
}

// A failure of the sink must reach the caller of Handle with its message intact, as that is how a
// caller learns that the record was not taken.
TEST(JSONHandlerTest, ReturnsSinkError) {
  auto h = NewJSONHandler(
      [](std::string_view) -> Status { return Fail(Error("log record limit")); }, Level::kDebug);
  Status st = h->Handle(Record{kAt, Level::kInfo, "m", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "log record limit");
}

TEST(JSONHandlerTest, SerialisesSinkCallsAcrossDerivedHandlers) {
  // The sink is a plain vector: concurrent calls would corrupt it or interleave lines.
  Lines out;
  auto root = NewJSONHandler(out.sink(), Level::kDebug);
  auto child = root->WithAttrs({{"worker", "child"}});
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 write through the root, 1 and 3 through the child, so calls contend for the
    // mutex the two handlers share.
    std::shared_ptr<Handler> h = t % 2 == 0 ? std::shared_ptr<Handler>(root) : child;
    threads.emplace_back([h] {
      for (int i = 0; i < kPerThread; ++i)
        (void)h->Handle(Record{kAt, Level::kInfo, "m", {{"i", i}}});
    });
  }
  // Lines has no lock of its own; joining first makes sure that no writer is left when the vector
  // is read.
  for (auto& t : threads) t.join();
  ASSERT_EQ(out.lines.size(), 4u * kPerThread);
  for (const auto& line : out.lines) {
    // rfind with position 0 can match only at the start of the line. With the next check, which
    // wants the first line feed to be the last byte, it shows that no two records were run
    // together.
    EXPECT_EQ(line.rfind(kHead, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

}  // namespace
}  // namespace corvane::base::log

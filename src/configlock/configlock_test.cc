/*
 * Checks the lock's rules on values in memory, without touching a lock file. The tests climb
 * through the layers: ValidReason and ValidAccount alone, then File::Validate, which applies them
 * after the schema and the time, then Parse, which decodes the text before it validates. The same
 * message constants are used at each layer, so an error must come up through the layers unchanged.
 * The last tests fix the JSON form of the document and of the reported state, and what makes two
 * states equal.
 */
#include "configlock/configlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/bind.h"

namespace corvane::configlock {
namespace {

// Written out with its 200 instead of being built from kMaxReasonChars, so a change of the limit
// shows up here.
constexpr std::string_view kReasonError =
    "the configuration lock reason must be one line of at most 200 characters";
constexpr std::string_view kAccountError =
    "the configuration lock must name the account that set it";
// Stands for each kind of decoding failure; Parse drops the decoder's own text.
constexpr std::string_view kNotDocument =
    "the configuration lock file is not a valid lock document";

// Takes a whole character as its unit, however many bytes: Repeat("😀", 200) is 800 bytes but 200
// code points.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The error text of a status, or "" for success.
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }

// A data directory given with a trailing separator must not yield a doubled one.
TEST(ConfigLockTest, Path) {
  EXPECT_EQ(Path("/var/lib/CorvaneAgent"), "/var/lib/CorvaneAgent/config.lock");
  EXPECT_EQ(Path("/var/lib/CorvaneAgent/"), "/var/lib/CorvaneAgent/config.lock");
}

TEST(ConfigLockTest, ValidReason) {
  struct Case {
    std::string name;
    std::string reason;
    bool ok;
  };
  // The rows walk the edges of the control ranges: U+007F, U+0085 and U+009F are refused, while
  // U+00A0, the next code point after them, passes. U+2028 passes too, since it is not a control
  // character. The NUL row gives its length because a plain literal would end at the NUL. The
  // invalid UTF-8 literal is split because "\xffb" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii 200", Repeat("a", 200), true},
      {"ascii 201", Repeat("a", 201), false},
      // Characters are code points, whatever their UTF-8 length.
      {"two-byte 200", Repeat("é", 200), true},
      {"three-byte 200", Repeat("漢", 200), true},
      {"four-byte 200", Repeat("😀", 200), true},
      {"four-byte 201", Repeat("😀", 201), false},
      {"line feed", "patch\nwindow", false},
      {"tab", "patch\twindow", false},
      {"carriage return", "patch\r", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"C1 NEL", "a\u0085b", false},
      {"C1 last", "a\u009fb", false},
      {"no-break space", "a\u00a0b", true},
      {"line separator", "a\u2028b", true},
      {"invalid UTF-8",
       "a\xff"
       "b",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(ValidReason(c.reason)), c.ok ? "" : kReasonError) << c.name;
  }
}

TEST(ConfigLockTest, ValidAccount) {
  struct Case {
    std::string name;
    std::string account;
    bool ok;
  };
  // Blankness is judged on the trimmed text, length and control characters on the text as given,
  // so "  root  " passes with its spaces. U+3000 and U+00A0 are white space but not control
  // characters, so that row fails through trimming alone. 256 times "ä" is 512 bytes and still
  // within the limit.
  const std::vector<Case> cases = {
      {"plain", "root", true},
      {"domain form", "CONTOSO\\admin", true},
      {"spaces around", "  root  ", true},
      {"empty", "", false},
      {"blank", " \t ", false},
      {"unicode blank", "\u3000\u00a0", false},
      {"256", Repeat("ä", 256), true},
      {"257", Repeat("a", 257), false},
      {"line feed", "root\nadmin", false},
      {"C1", "root\u0080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(ValidAccount(c.account)), c.ok ? "" : kAccountError) << c.name;
  }
}

TEST(ConfigLockTest, Validate) {
  // Each row but "all wrong" starts as a copy of this document, so it must break no rule.
  const File good{.schema = 1,
                  .locked_at = base::Time::Date(2026, 1, 2, 3, 4, 5),
                  .locked_by = "root",
                  .reason = "maintenance"};
  struct Case {
    std::string name;
    File file;
    std::string want;
  };
  // Rows are added as a copy of the good document and then altered through back(), which leaves
  // only the difference to read.
  std::vector<Case> cases = {{"valid", good, ""}};
  cases.push_back({"schema 0", good, "unsupported configuration lock schema 0"});
  cases.back().file.schema = 0;
  cases.push_back({"schema 2", good, "unsupported configuration lock schema 2"});
  cases.back().file.schema = 2;
  cases.push_back({"zero time", good, "the configuration lock has no locked_at time"});
  // A default Time is the zero time, the same value a document without locked_at leaves behind.
  cases.back().file.locked_at = base::Time();
  cases.push_back({"no account", good, std::string(kAccountError)});
  cases.back().file.locked_by = "";
  cases.push_back({"long reason", good, std::string(kReasonError)});
  cases.back().file.reason = Repeat("a", 201);
  // Checked in order: schema, time, account, reason.
  cases.push_back({"all wrong", File{}, "unsupported configuration lock schema 0"});
  cases.push_back({"time before account", good, "the configuration lock has no locked_at time"});
  cases.back().file.locked_at = base::Time();
  // Time and account are both wrong here; the time must be named.
  cases.back().file.locked_by = "";
  cases.push_back({"account before reason", good, std::string(kAccountError)});
  cases.back().file.locked_by = " ";
  // The reason is broken as well as the account, and the account must be named.
  cases.back().file.reason = "a\nb";
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.file.Validate()), c.want) << c.name;
}

TEST(ConfigLockTest, Parse) {
  struct Case {
    std::string name;
    std::string data;
    std::string want_error;
  };
  // White space is allowed after a JSON value, so the document padded with it is refused for its
  // size and not for its syntax.
  const std::string big_reason = Repeat(" ", 4096);
  // Text that does not decode gives the one general message; text that decodes gives the error of
  // Validate. A member left out keeps its default, so a document without a schema reports schema
  // 0, and "null" does the same because it leaves the whole File at its defaults. In the two-line
  // reason the raw string holds the JSON escape \n, which becomes a line feed only on decoding.
  const std::vector<Case> cases = {
      {"valid",
       R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root","reason":"x"})", ""},
      {"no reason", R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})", ""},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"schema\":1,\"locked_at\":\"2026-01-02T03:04:05Z\",\"locked_by\":\"root\"}",
       ""},
      {"empty", "", std::string(kNotDocument)},
      {"garbled", "{\"schema\":1,", std::string(kNotDocument)},
      {"array", "[1]", std::string(kNotDocument)},
      {"unknown key",
       R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root","extra":1})",
       std::string(kNotDocument)},
      {"duplicate key in other case",
       R"({"schema":1,"Schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})",
       std::string(kNotDocument)},
      {"trailing data", R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"} {})",
       std::string(kNotDocument)},
      {"schema as text", R"({"schema":"1","locked_at":"2026-01-02T03:04:05Z","locked_by":"r"})",
       std::string(kNotDocument)},
      {"schema fraction", R"({"schema":1.5,"locked_at":"2026-01-02T03:04:05Z","locked_by":"r"})",
       std::string(kNotDocument)},
      {"bad time", R"({"schema":1,"locked_at":"yesterday","locked_by":"root"})",
       std::string(kNotDocument)},
      {"over 4096 bytes",
       R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})" + big_reason,
       std::string(kNotDocument)},
      {"schema 2", R"({"schema":2,"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})",
       "unsupported configuration lock schema 2"},
      {"no schema", R"({"locked_at":"2026-01-02T03:04:05Z","locked_by":"root"})",
       "unsupported configuration lock schema 0"},
      {"null document", "null", "unsupported configuration lock schema 0"},
      {"no time", R"({"schema":1,"locked_by":"root"})",
       "the configuration lock has no locked_at time"},
      {"zero time", R"({"schema":1,"locked_at":"0001-01-01T00:00:00Z","locked_by":"root"})",
       "the configuration lock has no locked_at time"},
      {"blank account", R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"  "})",
       std::string(kAccountError)},
      {"two-line reason",
       R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"r","reason":"a\nb"})",
       std::string(kReasonError)},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.data);
    EXPECT_EQ(got ? "" : got.error().message(), c.want_error) << c.name;
  }

  auto offset = Parse(
      R"({"schema":1,"locked_at":"2026-01-02T05:04:05.25+02:00","locked_by":"CONTOSO\\admin",)"
      R"("reason":"patch window"})");
  // The members are read through the result below, so a failed parse has to end the test here.
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  // 05:04:05.25 at +02:00 is 03:04:05.25 UTC, and the quarter second is kept as 250,000,000
  // nanoseconds.
  EXPECT_EQ(offset->locked_at, base::Time::Date(2026, 1, 2, 3, 4, 5, 250'000'000));
  // The raw string above holds two backslashes, which JSON decodes to one; this ordinary literal
  // also stands for one.
  EXPECT_EQ(offset->locked_by, "CONTOSO\\admin");
  EXPECT_EQ(offset->reason, "patch window");
}

// Fixes the text byte for byte, with member order and indentation, so a reordered field table
// fails here.
TEST(ConfigLockTest, DocumentLayout) {
  File file{.schema = 1,
            .locked_at = base::Time::Date(2026, 1, 2, 3, 4, 5),
            .locked_by = "root",
            .reason = "a <b> & c"};
  EXPECT_EQ(base::json::MarshalIndent(file),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"locked_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"locked_by\": \"root\",\n"
            "  \"reason\": \"a \\u003cb\\u003e \\u0026 c\"\n"
            "}");
  // An empty reason drops the whole member, and the comma before it, instead of writing "".
  file.reason.clear();
  EXPECT_EQ(base::json::MarshalIndent(file),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"locked_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"locked_by\": \"root\"\n"
            "}");
}

TEST(ConfigLockTest, StateJSON) {
  // "locked" appears even when false, so a reader can tell unlocked from unreported.
  EXPECT_EQ(base::json::Marshal(State{}), R"({"locked":false})");
  State valid;
  valid.locked = true;
  valid.since = base::Time::Date(2026, 1, 2, 3, 4, 5);
  valid.by = "root";
  valid.reason = "maintenance";
  EXPECT_EQ(base::json::Marshal(valid),
            R"({"locked":true,"since":"2026-01-02T03:04:05Z","by":"root","reason":"maintenance"})");
  // Has the shape Read returns for an unusable file: locked, with an error and no since, by or
  // reason.
  State broken;
  broken.locked = true;
  broken.error = "the configuration lock file is too large; it is treated as locked";
  EXPECT_EQ(base::json::Marshal(broken),
            R"({"locked":true,"error":"the configuration lock file is too large; it is treated )"
            R"(as locked"})");
}

TEST(ConfigLockTest, Equal) {
  State base_state;
  base_state.locked = true;
  base_state.since = base::Time::Date(2026, 1, 2, 3, 4, 5);
  base_state.by = "root";
  base_state.reason = "r";
  EXPECT_TRUE(base_state.Equal(base_state));
  EXPECT_TRUE(State{}.Equal(State{}));

  // One copy for each of the five members Equal compares, each changed in a single member. A
  // member added to Equal needs another entry here.
  std::vector<State> differing(5, base_state);
  differing[0].locked = false;
  // One nanosecond is enough to differ, so the instants are not rounded to seconds.
  differing[1].since = base_state.since.Add(base::kNanosecond);
  differing[2].by = "admin";
  differing[3].reason = "";
  differing[4].error = "e";
  // Compared in both directions, so the result cannot depend on which state is asked.
  for (size_t i = 0; i < differing.size(); ++i) {
    EXPECT_FALSE(base_state.Equal(differing[i])) << i;
    EXPECT_FALSE(differing[i].Equal(base_state)) << i;
  }
}

}  // namespace
}  // namespace corvane::configlock

/*
 * Drives the redacting handler from the outside: each test wraps a sink with New, sends records
 * through it and checks what the sink received. Most tests use a recording sink that writes into a
 * struct on the test's stack, so results can be read after the handlers have passed them on.
 * Attributes are compared as compact text rather than field by field, which lets one table cover
 * the key rules, value kinds and nested groups. The last test swaps the recorder for the real JSON
 * handler and a logger, and compares the complete output line.
 */
#include "redact/handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "logging/json_handler.h"

namespace corvane::redact {
namespace {

using base::Duration;
using base::Time;
using base::log::Attr;
using base::log::Group;
using base::log::Level;
using base::log::Record;

// Keeps what it is given: the records, and the attributes bound through WithAttrs.
struct Recorded {
  // Filled in the order of the Handle calls, by the first recorder and by those derived from it
  // alike.
  std::vector<Record> records;
  // One entry per WithAttrs call, so the size also tells how often attributes were bound.
  std::vector<std::vector<Attr>> bound;
  std::vector<std::string> groups;
};

// WithAttrs and WithGroup return a new recorder that writes to the same Recorded and keeps the
// same level and result. Bound attributes are not merged into later records, so a test can check
// the two separately.
class Recorder final : public base::log::Handler {
 public:
  Recorder(Recorded* out, Level min, base::Status result = base::Ok())
      : out_(out), min_(min), result_(std::move(result)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  base::Status Handle(const Record& r) override {
    // Stored before the result is returned, so a recorder set to fail still shows what reached it.
    out_->records.push_back(r);
    return result_;
  }
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<Attr> attrs) override {
    out_->bound.push_back(std::move(attrs));
    return std::make_shared<Recorder>(out_, min_, result_);
  }
  std::shared_ptr<base::log::Handler> WithGroup(std::string name) override {
    out_->groups.push_back(std::move(name));
    return std::make_shared<Recorder>(out_, min_, result_);
  }

 private:
  // Not owned: the Recorded must outlive every recorder derived from this one. The tests declare
  // it before the handler for that reason.
  Recorded* out_;
  Level min_;
  base::Status result_;
};

// A compact view of attributes for comparisons: key=value, strings quoted, groups in braces.
std::string Show(const std::vector<Attr>& attrs) {
  std::string out;
  for (const Attr& a : attrs) {
    // Each attribute writes at least its "=", so text is present from the second attribute on,
    // even when the first key is empty.
    if (!out.empty()) out += " ";
    out += a.key + "=";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Strings are not escaped; a quote inside a value would appear as it is.
          if constexpr (std::is_same_v<T, std::string>) {
            out += "\"" + v + "\"";
          } else if constexpr (std::is_same_v<T, Group>) {
            // An empty group that was kept would show as "g={}", which differs from the empty text
            // of a dropped one.
            out += "{" + Show(v) + "}";
          } else if constexpr (std::is_same_v<T, base::log::Texts>) {
            out += "[";
            // The comma goes before each item but the first: "/a" and "b" give ["/a","b"].
            for (size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
            out += "]";
          } else if constexpr (std::is_same_v<T, Time>) {
            out += v.Format();
          } else if constexpr (std::is_same_v<T, Duration>) {
            out += v.String();
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            // The suffix keeps unsigned values apart from signed ones: 7u shows as "7u", a signed
            // 7 as "7".
            out += fmt::format("{}u", v);
          } else {
            // The remaining kinds take the default format, for example -3, 0.25 and false.
            out += fmt::format("{}", v);
          }
        },
        a.value);
  }
  return out;
}

// Sends one attribute through a fresh handler and returns what came out as text. The record
// arrives even when its attribute is dropped, so a drop gives an empty string; if no record
// arrived, at(0) would throw and fail the test.
std::string ScrubOne(const Attr& attr) {
  Recorded rec;
  auto h = New(std::make_shared<Recorder>(&rec, Level::kDebug));
  EXPECT_TRUE(h->Handle(Record{Time(), Level::kInfo, "m", {attr}}));
  return Show(rec.records.at(0).attrs);
}

// Used under a fingerprint key, where it must come out in lower case, and under "digest", where
// the same text must be redacted.
const std::string kUpperFingerprint =
    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(ScrubTest, Table) {
  struct Case {
    const char* name;
    Attr attr;
    std::string want;  // empty: the attribute is dropped
  };
  const std::vector<Case> cases = {
      // Sensitive keys, by part or as a whole key, in any letter case; the key is kept as given.
      {"ClientSecret", Attr("Client_Secret", "abc"), "Client_Secret=\"[redacted]\""},
      {"PINNumber", Attr("PIN", 1234), "PIN=\"[redacted]\""},
      {"KeyAuth", Attr("key_auth", "tok.thumb"), "key_auth=\"[redacted]\""},
      {"XAPIKey", Attr("x-api-key", "k"), "x-api-key=\"[redacted]\""},
      {"AccessToken", Attr("access_token", "t"), "access_token=\"[redacted]\""},
      {"PrivateKeyPath", Attr("private_key_path", "/x"), "private_key_path=\"[redacted]\""},
      {"Credentials", Attr("Credentials", true), "Credentials=\"[redacted]\""},
      {"Body", Attr("body", "{}"), "body=\"[redacted]\""},
      {"Txt", Attr("TXT", "v"), "TXT=\"[redacted]\""},
      {"Value", Attr("value", 1.5), "value=\"[redacted]\""},
      {"Values", Attr("values", "a,b"), "values=\"[redacted]\""},
      {"Request", Attr("request", "r"), "request=\"[redacted]\""},
      {"Response", Attr("response", "r"), "response=\"[redacted]\""},
      {"Authorization", Attr("Authorization", "Basic x"), "Authorization=\"[redacted]\""},
      {"Hmac", Attr("hmac", "h"), "hmac=\"[redacted]\""},
      {"Pwd", Attr("pwd", "p"), "pwd=\"[redacted]\""},
      {"Storepass", Attr("jks_storepass", "p"), "jks_storepass=\"[redacted]\""},
      {"SensitiveGroup", Attr("secrets", Group{{"a", "b"}}), "secrets=\"[redacted]\""},
      // Keys that only resemble sensitive ones.
      {"Pinned", Attr("pinned", "abc"), "pinned=\"abc\""},
      {"Auth", Attr("auth", "abc"), "auth=\"abc\""},
      {"Keyring", Attr("keyring", "abc"), "keyring=\"abc\""},
      {"BodySize", Attr("body_size", 10), "body_size=10"},
      // Strings go through Text unless the key is exempt.
      {"TextScrubbed", Attr("detail", "login failed password=hunter2"),
       "detail=\"login failed [redacted]\""},
      {"ExemptSubject", Attr("subject", "CN=token=abc"), "subject=\"CN=token=abc\""},
      {"ExemptEventUpperCase", Attr("Event", "password=x"), "Event=\"password=x\""},
      {"ExemptTargetHost", Attr("target_host", "https://u:p@h"), "target_host=\"https://u:p@h\""},
      {"ExemptThumbprint", Attr("thumbprint", "bearer x"), "thumbprint=\"bearer x\""},
      {"ExemptRoute", Attr("route", "token: x"), "route=\"token: x\""},
      {"ExemptRenewalLocationResource", Attr("resource", "pwd=1"), "resource=\"pwd=1\""},
      // Lists of texts: each item as a text, the whole list under a sensitive or exempt key.
      {"ListItemsScrubbed", Attr("destinations", base::log::Texts{"/a", "token=abc"}),
       "destinations=[\"/a\",\"[redacted]\"]"},
      {"ListSensitiveKey", Attr("passwords", base::log::Texts{"a"}), "passwords=\"[redacted]\""},
      {"ListExempt", Attr("resource", base::log::Texts{"pwd=1"}), "resource=[\"pwd=1\"]"},
      // Fingerprints are written in lower case; anything else under that key is free text.
      {"Fingerprint", Attr("fingerprint_sha256", kUpperFingerprint),
       "fingerprint_sha256=\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\""},
      {"FingerprintKeyCase", Attr("Fingerprint_SHA256", kUpperFingerprint),
       "Fingerprint_SHA256=\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\""},
      {"FingerprintNotHex", Attr("fingerprint_sha256", "xyz token=abc"),
       "fingerprint_sha256=\"xyz [redacted]\""},
      {"FingerprintOtherKeyIsText", Attr("digest", kUpperFingerprint), "digest=\"[redacted]\""},
      // Errors are logged as their message text, redacted.
      {"Error", Attr("error", base::Error("login: Authorization: Bearer abc")),
       "error=\"login: [redacted]\""},
      // Kinds without text stay as they are.
      {"Int", Attr("attempt", -3), "attempt=-3"},
      {"Uint", Attr("bytes", 7u), "bytes=7u"},
      {"Double", Attr("ratio", 0.25), "ratio=0.25"},
      {"Bool", Attr("ok", false), "ok=false"},
      {"Time", Attr("at", Time::Date(2026, 1, 2, 3, 4, 5, 500000000)), "at=2026-01-02T03:04:05.5Z"},
      {"Duration", Attr("took", base::kSecond * 90), "took=1m30s"},
      // Groups: members scrubbed by their own keys; empty groups vanish at every level.
      {"Group", Attr("req", Group{{"token", "x"}, {"host", "a"}, {"n", 1}}),
       "req={token=\"[redacted]\" host=\"a\" n=1}"},
      {"NestedGroup",
       Attr("outer",
            Group{{"inner", Group{{"password", "p"}, {"subject", "s"}}}, {"empty", Group{}}}),
       "outer={inner={password=\"[redacted]\" subject=\"s\"}}"},
      {"GroupOfEmptyGroups", Attr("outer", Group{{"a", Group{}}, {"b", Group{{"c", Group{}}}}}),
       ""},
      {"EmptyGroup", Attr("g", Group{}), ""},
      {"EmptyKey", Attr("", "x"), ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(ScrubOne(c.attr), c.want) << c.name;
}

TEST(HandlerTest, ScrubsMessageAndKeepsRecordFields) {
  Recorded rec;
  auto h = New(std::make_shared<Recorder>(&rec, Level::kDebug));
  // The trailing 8 is nanoseconds, so a time rounded on its way through would fail the comparison
  // below.
  const Time at = Time::Date(2026, 3, 4, 5, 6, 7, 8);
  // Longer than the 4096 bytes kept. Spaces give the filter nothing to redact, so the cut is the
  // only change.
  std::string long_message(5000, ' ');
  ASSERT_TRUE(h->Handle(Record{at, Level::kWarn, "retry with token=abc", {{"a", 1}, {"", "x"}}}));
  ASSERT_TRUE(h->Handle(Record{at, Level::kDebug, long_message, {}}));

  ASSERT_EQ(rec.records.size(), 2u);
  EXPECT_EQ(rec.records[0].time, at);
  EXPECT_EQ(rec.records[0].level, Level::kWarn);
  EXPECT_EQ(rec.records[0].message, "retry with [redacted]");
  EXPECT_EQ(Show(rec.records[0].attrs), "a=1");
  // The ellipsis is added after the 4096 bytes, not counted within them.
  EXPECT_EQ(rec.records[1].message, std::string(4096, ' ') + "\u2026");
}

TEST(HandlerTest, ForwardsEnabledAndErrors) {
  Recorded rec;
  const base::Error failure("sink full");
  // The minimum of kWarn lies between the two levels asked for below, so both answers must come
  // from the recorder.
  auto h = New(std::make_shared<Recorder>(&rec, Level::kWarn, base::Fail(failure)));
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->Enabled(Level::kError));
  base::Status st = h->Handle(Record{Time(), Level::kError, "m", {}});
  // Must stop here on success, as the next line reads the error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink full");
}

TEST(HandlerTest, BoundAttributesAreScrubbedToo) {
  Recorded rec;
  auto h = New(std::make_shared<Recorder>(&rec, Level::kDebug));
  auto bound = h->WithAttrs({{"api_key", "k"}, {"job", "j1"}})->WithGroup("step");
  // The derived handler must still be the redacting one; a bare recorder here would receive the
  // password below in clear.
  EXPECT_NE(dynamic_cast<Handler*>(bound.get()), nullptr);
  ASSERT_TRUE(bound->Handle(Record{Time(), Level::kInfo, "m", {{"password", "p"}}}));

  ASSERT_EQ(rec.bound.size(), 1u);
  EXPECT_EQ(Show(rec.bound[0]), "api_key=\"[redacted]\" job=\"j1\"");
  EXPECT_EQ(rec.groups, std::vector<std::string>{"step"});
  // Only the record's own attribute is here: "job" and "api_key" went to the recorder when they
  // were bound.
  EXPECT_EQ(Show(rec.records.at(0).attrs), "password=\"[redacted]\"");
}

TEST(HandlerTest, InFrontOfTheJSONHandler) {
  std::vector<std::string> lines;
  auto json = base::log::NewJSONHandler(
      [&](std::string_view line) -> base::Status {
        // The view does not own its characters, so the line is copied to outlast the call.
        lines.emplace_back(line);
        return base::Ok();
      },
      Level::kDebug);
  // A clock set to a given time makes the "time" field predictable. The logger takes its address,
  // so it is declared first and destroyed last.
  base::SimulatedClock clock(Time::Date(2026, 3, 4, 5, 6, 7));
  base::log::Logger logger(New(json), &clock);
  logger.With({{"job", "j1"}, {"secret", "s"}})
      .WithGroup("step")
      .Error("issuance failed: Authorization: Bearer abc",
             {{"certificate", "web"},
              {"password", "p"},
              {"detail", Group{{"token", "x"}, {"url", "https://u:p@h/x"}, {"n", 2}}}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"({"time":"2026-03-04T05:06:07Z","level":"ERROR","msg":"issuance failed: [redacted]",)"
      R"("job":"j1","secret":"[redacted]","step":{"certificate":"web","password":"[redacted]",)"
      R"("detail":{"token":"[redacted]","url":"[redacted]h/x","n":2}}})"
      "\n");
}

}  // namespace
}  // namespace corvane::redact

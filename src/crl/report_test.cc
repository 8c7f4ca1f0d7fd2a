/*
 * Pins the JSON of reports and uploads, the rounding of days, the bounding of text and the two
 * report builders. The wire tests compare the whole marshalled string, so a renamed, reordered or
 * newly written member fails them. The builder tests look at the record itself, because read_facts
 * can't be seen in the JSON.
 */
#include "crl/report.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "crl/errors.h"

namespace corvane::crl {
namespace {

// The bare report has read_facts set, yet only source and status come out. In the full one, facts
// drops its empty optional members such as issuer_cn and next_update but still writes is_delta as
// false.
TEST(ReportTest, WireForm) {
  Report bare{.source = "http://crl.example/a.crl", .status = "ok"};
  bare.read_facts = Facts{.issuer_dn = "CN=x"};
  EXPECT_EQ(base::json::Marshal(bare), R"({"source":"http://crl.example/a.crl","status":"ok"})");

  Report full = bare;
  full.computer_name = "host";
  full.error = "e";
  full.crl_b64 = "AA==";
  full.facts = Facts{.issuer_dn = "CN=x",
                     .this_update = base::Time::Date(2026, 1, 2),
                     .revoked_count = 2,
                     .signature_algorithm = "sha256WithRSAEncryption",
                     .sha256 = "ab",
                     .size_bytes = 10};
  EXPECT_EQ(base::json::Marshal(full),
            R"({"source":"http://crl.example/a.crl","computer_name":"host","status":"ok",)"
            R"("error":"e","crl_b64":"AA==","facts":{"issuer_dn":"CN=x",)"
            R"("this_update":"2026-01-02T00:00:00Z","is_delta":false,"revoked_count":2,)"
            R"("signature_algorithm":"sha256WithRSAEncryption","sha256":"ab","size_bytes":10}})");
}

// Unset entries must appear as null, not vanish as an Optional member would. The second upload
// keeps total at 0 beside two entries: the table writes the stored number and doesn't count.
TEST(RevokedUploadTest, WireForm) {
  RevokedUpload none{.source = "s", .crl_sha256 = "h", .total = 0, .final = true};
  EXPECT_EQ(base::json::Marshal(none),
            R"({"source":"s","crl_sha256":"h","total":0,"final":true,"entries":null})");
  RevokedUpload some = none;
  some.entries =
      std::vector<RevokedEntry>{{.serial = "01", .revoked_at = base::Time::Date(2026, 1, 2)},
                                {.serial = "02",
                                 .revoked_at = base::Time::Date(2026, 1, 2),
                                 .reason = "keyCompromise",
                                 .invalidity_date = base::Time::Date(2026, 1, 1)}};
  EXPECT_EQ(
      base::json::Marshal(some),
      R"({"source":"s","crl_sha256":"h","total":0,"final":true,"entries":[)"
      R"({"serial":"01","revoked_at":"2026-01-02T00:00:00Z","reason":null,"invalidity_date":null},)"
      R"({"serial":"02","revoked_at":"2026-01-02T00:00:00Z","reason":"keyCompromise",)"
      R"("invalidity_date":"2026-01-01T00:00:00Z"}]})");
}

// The cases sit on both sides of each day boundary. 36 hours ahead is one whole day and 23 hours
// ahead is none; past the date, one hour already counts as -1 and 25 hours as -2, where truncation
// would give 0 and -1.
TEST(FactsTest, DaysRemaining) {
  const base::Time next = base::Time::Date(2026, 5, 10, 12);
  const Facts f{.next_update = next};
  struct Case {
    base::Time now;
    std::optional<int64_t> days;
  };
  const Case cases[] = {
      {next.Add(-base::kHour * 36), 1}, {next.Add(-base::kHour * 24), 1},
      {next.Add(-base::kHour * 23), 0}, {next, 0},
      {next.Add(base::kHour), -1},      {next.Add(base::kHour * 24), -1},
      {next.Add(base::kHour * 25), -2},
  };
  for (const Case& c : cases) EXPECT_EQ(f.DaysRemaining(c.now), c.days) << c.now.Format();
  // A zero next_update must give no value, since 0 would read as a CRL due within the day.
  EXPECT_EQ(Facts{}.DaysRemaining(next), std::nullopt);
}

// The limit counts bytes, not characters: the two-byte é after "ab" needs a limit of 4, and with 3
// it is dropped whole.
TEST(BoundedTest, DropsInvalidBytesAndCutsAtCharacters) {
  struct Case {
    std::string value;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},  // é would be cut in half
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xFF"
       "b\xC3",
       10, "ab"},                           // invalid bytes dropped first
      {"\xE2\x82\xACx", 2, ""},             // nothing fits before the three-byte character
      {"\xEF\xBF\xBD", 3, "\xEF\xBF\xBD"},  // a real U+FFFD stays
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::BoundedUTF8(c.value, c.max), c.want) << c.value;
}

TEST(ReportBuildersTest, SuccessCarriesTheDERInlineUpToItsLimit) {
  const Facts facts{.issuer_dn = "CN=x", .sha256 = "ab", .size_bytes = 3};
  const std::vector<uint8_t> small = {1, 2, 3};
  Report inline_report = NewSuccess("http://crl.example/a.crl", "HOST", small, facts);
  EXPECT_EQ(inline_report.status, "success");
  // The bytes 1, 2, 3 in standard Base64.
  EXPECT_EQ(inline_report.crl_b64, "AQID");
  EXPECT_FALSE(inline_report.facts.has_value());
  ASSERT_TRUE(inline_report.read_facts.has_value());
  EXPECT_EQ(inline_report.read_facts->issuer_dn, "CN=x");

  // The limit itself is still inline; one byte more switches the report to facts, and so does an
  // empty DER below.
  const std::vector<uint8_t> at_limit(kMaxInlineCRLBytes, 0x30);
  EXPECT_FALSE(NewSuccess("s", "h", at_limit, facts).crl_b64.empty());
  const std::vector<uint8_t> over(kMaxInlineCRLBytes + 1, 0x30);
  Report big = NewSuccess("s", "h", over, facts);
  EXPECT_TRUE(big.crl_b64.empty());
  ASSERT_TRUE(big.facts.has_value());
  EXPECT_EQ(big.facts->sha256, "ab");
  Report none = NewSuccess("s", "h", {}, facts);
  EXPECT_TRUE(none.crl_b64.empty());
  EXPECT_TRUE(none.facts.has_value());

  // One-byte characters make the cut exact: 300 of them become 255.
  const std::string long_name(300, 'n');
  EXPECT_EQ(NewSuccess("s", long_name, small, facts).computer_name, std::string(255, 'n'));
}

// Covers the fallback for blank text, the trimming at both ends and the cut at 2000 bytes. The
// last check shows that an empty computer_name is left out of the JSON.
TEST(ReportBuildersTest, FailureText) {
  Report blank = NewFailure("/srv/ca.crl", "host", "  \n ");
  EXPECT_EQ(blank.status, "failed");
  EXPECT_EQ(blank.error, "The CRL could not be read.");
  EXPECT_EQ(NewFailure("s", "h", "  the CRL source timed out \n").error,
            "the CRL source timed out");
  EXPECT_EQ(NewFailure("s", "h", std::string(3000, 'e')).error.size(), 2000u);
  EXPECT_EQ(base::json::Marshal(NewFailure("s", "", "x")),
            R"({"source":"s","status":"failed","error":"x"})");
}

}  // namespace
}  // namespace corvane::crl

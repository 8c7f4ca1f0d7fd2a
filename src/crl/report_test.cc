#include "crl/report.h"

#include <gtest/gtest.h>

namespace corvane::crl {
namespace {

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

}  // namespace
}  // namespace corvane::crl

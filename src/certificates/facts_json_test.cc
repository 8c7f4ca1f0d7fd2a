/*
 * Pins the JSON form of Facts, first as exact text and then by reading it back. The exact strings
 * catch a renamed, moved or newly omitted key; the round trips catch a member that is written but
 * not read. One record is filled by hand, another comes from a generated certificate by way of
 * Parse and From.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "testing/pki.h"

namespace corvane::certificates {
namespace {

namespace json = base::json;
namespace pki = corvane::testing;

// Shows which keys survive with no value: sans as null, the times as year 1, the strings as "".
// The other keys are absent.
TEST(FactsJSON, EmptyFactsKeepOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(json::Marshal(Facts{}),
            R"({"subject":"","sans":null,"issuer":"","thumbprint":"","sha256":"",)"
            R"("not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z",)"
            R"("source":"","location":""})");
}

TEST(FactsJSON, EveryFieldInOrder) {
  Facts f;
  f.Subject = "www.example.test";
  f.SubjectDN = "CN=www.example.test,O=Example";
  f.SANs = {"www.example.test", "example.test"};
  f.Issuer = "Issuing CA";
  f.IssuerDN = "CN=Issuing CA";
  f.Thumbprint = "0A1B";
  f.SHA256 = "0a1b";
  f.PublicKeySHA256 = "ffee";
  f.SerialNumber = "1F";
  f.TemplateOID = "1.3.6.1.4.1.311.21.8.1";
  f.TemplateName = "WebServer";
  f.Extensions = {{"2.5.29.19", true, "MAA="}, {"1.2.3", false, "BQA="}};
  f.IsCA = true;
  f.NotBefore = base::Time::Date(2026, 3, 1, 12, 0, 0);
  // The last argument is nanoseconds: 500 of them are written as .0000005 seconds, without
  // trailing zeros.
  f.NotAfter = base::Time::Date(2026, 5, 30, 12, 0, 0, 500);
  f.CertificateB64 = "MIIB";
  f.Source = "local_store";
  f.Location = "LocalMachine\\My";
  f.DiscoveryKind = "adcs_template";
  f.AdcsTemplateName = "WebServer";
  const std::string text = json::Marshal(f);
  EXPECT_EQ(text,
            R"({"subject":"www.example.test","subject_dn":"CN=www.example.test,O=Example",)"
            R"("sans":["www.example.test","example.test"],"issuer":"Issuing CA",)"
            R"("issuer_dn":"CN=Issuing CA","thumbprint":"0A1B","sha256":"0a1b",)"
            R"("public_key_sha256":"ffee","serial_number":"1F",)"
            R"("template_oid":"1.3.6.1.4.1.311.21.8.1","template_name":"WebServer",)"
            R"("extensions":[{"oid":"2.5.29.19","critical":true,"value_b64":"MAA="},)"
            R"({"oid":"1.2.3","critical":false,"value_b64":"BQA="}],"is_ca":true,)"
            R"("not_before":"2026-03-01T12:00:00Z","not_after":"2026-05-30T12:00:00.0000005Z",)"
            R"("certificate_b64":"MIIB","source":"local_store","location":"LocalMachine\\My",)"
            R"("discovery_kind":"adcs_template","adcs_template_name":"WebServer"})");
  Facts back;
  ASSERT_TRUE(json::Strict(text, back, 1 << 20).has_value());
  // Every member was set to a value other than its default above, so one that the tables miss
  // would make this comparison fail.
  EXPECT_EQ(back, f);
}

TEST(FactsJSON, FactsOfACertificateSurviveARoundTrip) {
  pki::CertOptions o;
  o.dns_names = {"a.example.test", "b.example.test"};
  o.extensions = {pki::TemplateNameExtension("Web")};
  auto certs = Parse(pki::MakeCert(o).PEM());
  ASSERT_TRUE(certs.has_value());
  // From leaves the location members empty, so the test fills two of them; the two that stay empty
  // are left out of the text and must come back empty.
  Facts f = From(certs->front());
  f.Source = "https";
  f.Location = "127.0.0.1:443";
  Facts back;
  // Uses the indented form, so the strict reader also has to accept whitespace between tokens.
  ASSERT_TRUE(json::Strict(json::MarshalIndent(f), back, 1 << 20).has_value());
  EXPECT_EQ(back, f);
}

}  // namespace
}  // namespace corvane::certificates

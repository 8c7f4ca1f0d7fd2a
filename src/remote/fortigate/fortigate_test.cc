/*
 * Runs the driver against a fake FortiGate and checks the exact requests, the reported result and
 * the error texts. The fixture owns the driver, the fake and one issued certificate, and Run hands
 * them to the shared harness. The fake keeps its certificates between runs within a test, so a
 * second Run meets what the first imported; ClearRequests empties the request log, and Fault
 * replaces the answer to a chosen request. The option rules are checked from a table, without the
 * fake.
 */
#include "remote/fortigate/fortigate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/driver_harness.h"
#include "remote/options.h"
#include "testing/fake_fortigate.h"

namespace corvane::remote::fortigate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeFortiGate;

// Standard alphabet with padding, which has to match the driver's encoding because whole request
// bodies are compared as text.
std::string B64(std::string_view s) {
  return base::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                            base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
}

// GoogleTest builds a new fixture for each test, so certificates, faults and logged requests do
// not carry over from one test to the next.
class FortiGateDriverTest : public ::testing::Test {
 protected:
  // A null `cert` stands for the fixture's own certificate. Tests that need another one pass a
  // pointer, which must stay valid until Run returns.
  testing::DriverRun Run(std::vector<std::pair<std::string, std::string>> options, bool pin = false,
                         const Certificate* cert = nullptr,
                         base::Context ctx = base::Context::Background()) {
    return testing::Deploy({.driver = &driver_,
                            .appliance = &fake_.appliance(),
                            .certificate = cert != nullptr ? cert : &issued_.certificate,
                            .token = std::string(FakeFortiGate::kToken),
                            .options = testing::TextOptions(std::move(options)),
                            .pin = pin,
                            .ctx = ctx});
  }
  // The object name the driver derives from certificate_name "web": "web-" and the first eight
  // characters of the fingerprint, 12 in all and so below the limit of 35. It fits issued_ only,
  // not a certificate passed to Run.
  std::string Name() { return "web-" + issued_.certificate.FingerprintSHA256.substr(0, 8); }

  Driver driver_;
  FakeFortiGate fake_;
  testing::IssuedBundle issued_;
};

TEST_F(FortiGateDriverTest, FirstDeploymentWithAdminBinding) {
  auto run = Run({{"certificate_name", "web"}, {"bind", "admin"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string n = Name();
  // ElementsAre fixes both the order and the number of requests. The two requests for the global
  // settings carry no VDOM, unlike the certificate's.
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("GET /api/v2/cmdb/vpn.certificate/local/" + n + "?vdom=root",
                          "POST /api/v2/monitor/vpn-certificate/local/import?vdom=root",
                          "PUT /api/v2/cmdb/system/global",
                          "GET /api/v2/cmdb/vpn.certificate/local/" + n + "?vdom=root",
                          "GET /api/v2/cmdb/system/global"));
  auto reqs = fake_.appliance().Requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(FakeFortiGate::kToken));
    EXPECT_EQ(r.Header("Accept"), "application/json");
    // A GET with a Content-Type would mean that a header meant for one body had leaked into the
    // shared authorization header.
    EXPECT_EQ(r.Header("Content-Type"), r.body.empty() ? "" : "application/json");
  }
  const Certificate& c = issued_.certificate;
  // Compared as text, so the order of the members counts too. Certificate and chain are joined
  // first and encoded once; two encoded pieces put together could differ through padding in the
  // middle.
  EXPECT_EQ(reqs[1].body, R"({"type":"regular","certname":")" + n +
                              R"(","scope":"vdom","file_content":")" +
                              B64(c.CertificatePEM + c.ChainPEM) + R"(","key_file_content":")" +
                              B64(c.PrivateKeyPEM.view()) + R"("})");
  EXPECT_EQ(reqs[2].body, R"({"admin-server-cert":")" + n + R"("})");
  EXPECT_EQ(run.result.Object, n);
  EXPECT_EQ(run.result.Bound, "administrator interface");
  EXPECT_TRUE(run.result.Verified);
}

TEST_F(FortiGateDriverTest, RepeatImportsNothingAndSSLVPNNamesTheVdom) {
  // The first run leaves the certificate on the fake, and clearing the log then leaves the second
  // run's requests alone in it.
  ASSERT_TRUE(Run({{"certificate_name", "web"}, {"vdom", "branch office"}}).status.has_value());
  fake_.appliance().ClearRequests();
  auto run = Run({{"certificate_name", "web"}, {"vdom", "branch office"}, {"bind", "sslvpn"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string n = Name();
  // No POST appears because the lookup finds the same fingerprint, yet the binding is still
  // written and read back. The space in the VDOM name travels as "+".
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("GET /api/v2/cmdb/vpn.certificate/local/" + n + "?vdom=branch+office",
                          "PUT /api/v2/cmdb/vpn.ssl/settings?vdom=branch+office",
                          "GET /api/v2/cmdb/vpn.certificate/local/" + n + "?vdom=branch+office",
                          "GET /api/v2/cmdb/vpn.ssl/settings?vdom=branch+office"));
  EXPECT_EQ(run.result.Bound, "SSL VPN (VDOM branch office)");
  EXPECT_TRUE(run.result.Verified);
}

TEST_F(FortiGateDriverTest, LeafOnlyWhenThereIsNoChain) {
  testing::IssuedBundle bare(false);
  auto run = Run({{"certificate_name", "web"}}, false, &bare.certificate);
  ASSERT_TRUE(run.status.has_value()) << run.error;
  // Request 0 is the lookup, so request 1 is the import. The closing quote in the pattern proves
  // that nothing follows the leaf in the file.
  EXPECT_THAT(fake_.appliance().Requests()[1].body,
              HasSubstr(R"("file_content":")" + B64(bare.certificate.CertificatePEM) + "\""));
}

TEST_F(FortiGateDriverTest, DifferentCertificateFailsBeforeImport) {
  testing::IssuedBundle other;
  // Another certificate is stored under the name derived from issued_, so the name matches while
  // the fingerprint does not.
  fake_.Install("root", Name(), other.certificate.CertificatePEM);
  auto run = Run({{"certificate_name", "web"}});
  EXPECT_EQ(run.error, "FortiGate already holds a different certificate named " + Name() +
                           "; remove it or choose another certificate name");
  EXPECT_EQ(run.result.Object, Name());
  EXPECT_FALSE(run.result.Verified);
  // The single request is the lookup, which shows that nothing was written.
  EXPECT_EQ(fake_.appliance().Requests().size(), 1u);
}

TEST_F(FortiGateDriverTest, WrongBindingIsFound) {
  // Only the GET is replaced. The PUT still succeeds, so the run gets as far as the read-back and
  // fails on the value found there.
  fake_.appliance().Fault("GET", "/api/v2/cmdb/system/global",
                          {.body = R"({"results":{"admin-server-cert":"self-sign"}})"});
  auto run = Run({{"certificate_name", "web"}, {"bind", "admin"}});
  EXPECT_EQ(run.error, "FortiGate binding check: admin-server-cert is \"self-sign\", not \"" +
                           Name() + "\"");
}

// Each case spoils one answer and expects the exact error. The HTTP 500 case echoes the token in
// its body, to check that the error text carries it redacted.
TEST_F(FortiGateDriverTest, AnswerFaults) {
  const std::string lookup = "/api/v2/cmdb/vpn.certificate/local/" + Name();
  struct Case {
    std::string method, path;
    testing::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"GET", lookup, {.body = "[1]"}, "FortiGate certificate lookup: the answer is not FortiOS JSON"},
      {"GET", lookup, {.body = R"({"results":[{"name":"x","certificate":"  "}]})"},
       "FortiGate certificate lookup: the device returned the entry without its certificate"},
      {"GET", lookup, {.body = R"({"results":[{"certificate":"junk"}]})"},
       "the device returned no certificate"},
      {"POST", "/api/v2/monitor/vpn-certificate/local/import",
       {.status = 500, .body = "token fgt-api-token-0123 rejected"},
       "FortiGate certificate import: the device answered HTTP 500: token [redacted] rejected"},
      {"GET", "/api/v2/cmdb/system/global", {.body = R"({"results":[]})"},
       "FortiGate binding check: the answer is not FortiOS JSON"},
  };
  // The cases share one fake, so their order matters. The failed import must come before the
  // binding case, whose run really imports the certificate: after that the lookup would find it
  // and no POST would be sent.
  for (auto& tc : cases) {
    fake_.appliance().ClearFaults();
    fake_.appliance().Fault(tc.method, tc.path, tc.answer, 1);
    EXPECT_EQ(Run({{"certificate_name", "web"}, {"bind", "admin"}}).error, tc.error);
  }
  // An empty results list counts as absent and leads to an import.
  fake_.appliance().ClearFaults();
  fake_.appliance().ClearRequests();
  fake_.appliance().Fault("GET", lookup, {.body = R"({"results":[]})"}, 1);
  testing::IssuedBundle fresh;
  auto run = Run({{"certificate_name", "web"}}, false, &fresh.certificate);
  EXPECT_TRUE(run.status.has_value()) << run.error;
}

TEST_F(FortiGateDriverTest, PinMode) {
  auto run = Run({{"certificate_name", "web"}}, true);
  EXPECT_TRUE(run.status.has_value()) << run.error;
}

class FortiGateOptionsTest : public ::testing::TestWithParam<testing::OptionCase> {};

// An empty expected error means that the options are accepted.
TEST_P(FortiGateOptionsTest, Check) {
  auto s = Driver().CheckOptions(testing::TextOptions(GetParam().options));
  EXPECT_EQ(s ? "" : s.error().message(), GetParam().error);
}

// Placeholders such as ${vars.b} pass even where a fixed choice is required, a blank name counts
// as missing, and choices are case-sensitive, so "Admin" is refused.
INSTANTIATE_TEST_SUITE_P(Table, FortiGateOptionsTest, ::testing::ValuesIn(std::vector<testing::OptionCase>{
      {{{"certificate_name", "web"}}, ""},
      {{{"certificate_name", "${steps.name}"}}, ""},
      {{}, "option certificate_name is required"},
      {{{"certificate_name", "   "}}, "option certificate_name is required"},
      {{{"certificate_name", "web"}, {"bind", "Admin"}},
       "option bind must be one of none, admin, sslvpn"},
      {{{"certificate_name", "web"}, {"bind", "${vars.b}"}}, ""},
      {{{"certificate_name", "web"}, {"vdom", "any text at all"}}, ""},
      {{{"certificate_name", "web"}, {"x", "1"}},
       "unknown option \"x\"; options: vdom, certificate_name, bind"},
}));

// A name of 60 characters must come out at exactly 35. The number is written out because the
// driver's own constant is local to its source file.
TEST(FortiGateDriverNamesTest, Limits) {
  testing::IssuedBundle b;
  EXPECT_EQ(ObjectName(std::string(60, 'n'), b.certificate, 35).size(), 35u);
}

}  // namespace
}  // namespace corvane::remote::fortigate

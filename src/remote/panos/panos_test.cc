#include "remote/panos/panos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/options.h"
#include "remote/panos/xml.h"
#include "testing/driver_harness.h"
#include "testing/fake_panos.h"

namespace corvane::remote::panos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakePanOS;
using Form = std::map<std::string, std::string>;

class PanOSDriverTest : public ::testing::Test {
 protected:
  testing::DriverRun Run(std::vector<std::pair<std::string, std::string>> options, bool pin = false,
                         const Certificate* cert = nullptr) {
    return testing::Deploy({.driver = &driver_,
                            .appliance = &fake_.appliance(),
                            .certificate = cert != nullptr ? cert : &issued_.certificate,
                            .token = std::string(FakePanOS::kKey),
                            .options = testing::TextOptions(std::move(options)),
                            .pin = pin});
  }
  std::string Name() { return "web-" + issued_.certificate.FingerprintSHA256.substr(0, 8); }
  std::string CertXPath(const std::string& name) {
    return "/config/shared/certificate/entry[@name='" + name + "']";
  }

  Driver driver_{base::Duration()};
  FakePanOS fake_;
  testing::IssuedBundle issued_;
};

TEST_F(PanOSDriverTest, FirstDeploymentWithProfileAndCommit) {
  fake_.ScriptJob({"<status>ACT</status>", "<status>FIN</status><result>OK</result>"});
  auto run = Run({{"certificate_name", "web"}, {"ssl_tls_profile", "mgmt"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string n = Name();
  const std::string profile = "/config/shared/ssl-tls-service-profile/entry[@name='mgmt']/certificate";
  EXPECT_THAT(fake_.Forms(),
              ElementsAre(Form{{"type", "config"}, {"action", "get"}, {"xpath", CertXPath(n)}},
                          Form{{"type", "import"}, {"category", "keypair"},
                               {"certificate-name", n}, {"format", "pkcs12"},
                               {"passphrase", fake_.Imports()[0].passphrase}},
                          Form{{"type", "import"}, {"category", "certificate"},
                               {"certificate-name", n + "-ca1"}, {"format", "pem"}},
                          Form{{"type", "config"}, {"action", "edit"}, {"xpath", profile},
                               {"element", "<certificate>" + n + "</certificate>"}},
                          Form{{"type", "commit"}, {"cmd", "<commit></commit>"}},
                          Form{{"type", "op"}, {"cmd", "<show><jobs><id>7</id></jobs></show>"}},
                          Form{{"type", "op"}, {"cmd", "<show><jobs><id>7</id></jobs></show>"}},
                          Form{{"type", "config"}, {"action", "get"}, {"xpath", CertXPath(n)}},
                          Form{{"type", "config"}, {"action", "get"}, {"xpath", profile}}));
  auto reqs = fake_.appliance().Requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("X-PAN-KEY"), FakePanOS::kKey);
    EXPECT_EQ(r.method + " " + r.path, "POST /api/");
  }
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body, "action=get&type=config&xpath=%2Fconfig%2Fshared%2Fcertificate%2Fentry%5B%40name%3D%27" +
                              n + "%27%5D");
  EXPECT_THAT(reqs[1].Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  auto imports = fake_.Imports();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].filename, n + ".p12");
  EXPECT_EQ(imports[0].passphrase.size(), 48u);
  EXPECT_EQ(imports[0].leaf_pem, issued_.certificate.CertificatePEM);
  EXPECT_TRUE(imports[0].key_matches);
  EXPECT_EQ(imports[0].extra_certificates, 0);
  EXPECT_EQ(imports[1].filename, n + "-ca1.pem");
  EXPECT_EQ(imports[1].content, issued_.certificate.ChainPEM);
  EXPECT_EQ(run.result.Object, n);
  EXPECT_EQ(run.result.Bound, "SSL/TLS service profile mgmt");
  EXPECT_TRUE(run.result.Verified);
}

TEST_F(PanOSDriverTest, RepeatImportsNothingAndDoesNotCommit) {
  ASSERT_TRUE(Run({{"certificate_name", "web"}}).status.has_value());
  const size_t before = fake_.Forms().size();
  auto run = Run({{"certificate_name", "web"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  auto forms = fake_.Forms();
  ASSERT_EQ(forms.size(), before + 2);
  EXPECT_EQ(forms[before]["action"], "get");
  EXPECT_EQ(forms[before + 1]["action"], "get");
  EXPECT_EQ(run.result.Bound, "");
  EXPECT_TRUE(run.result.Verified);
}

TEST_F(PanOSDriverTest, CommitNoReportsNotCommitted) {
  auto bare = Run({{"certificate_name", "web"}, {"commit", "no"}});
  ASSERT_TRUE(bare.status.has_value()) << bare.error;
  EXPECT_EQ(bare.result.Bound, "(not committed)");
  auto with_profile = Run({{"certificate_name", "web"}, {"commit", "no"}, {"ssl_tls_profile", "p"}});
  ASSERT_TRUE(with_profile.status.has_value()) << with_profile.error;
  EXPECT_EQ(with_profile.result.Bound, "SSL/TLS service profile p (not committed)");
  for (const auto& f : fake_.Forms()) EXPECT_NE(f.at("type"), "commit");
}

TEST_F(PanOSDriverTest, ChainNamesAreCutTo59BytesPlusIndex) {
  const std::string base(70, 'c');
  auto run = Run({{"certificate_name", base}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  ASSERT_EQ(run.result.Object.size(), 63u);
  auto imports = fake_.Imports();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[1].certificate_name, run.result.Object.substr(0, 59) + "-ca1");
  EXPECT_EQ(imports[1].filename, run.result.Object + "-ca1.pem");
}

TEST_F(PanOSDriverTest, CommitOutcomes) {
  fake_.CommitWithoutJob(true);
  EXPECT_TRUE(Run({{"certificate_name", "a"}}).status.has_value());
  for (const auto& f : fake_.Forms()) EXPECT_NE(f.at("type"), "op");
  fake_.CommitWithoutJob(false);
  fake_.ScriptJob({"<status>FIN</status><result>FAIL</result><details><line>Validation Error:</line>"
                   "<line> certificate is invalid</line></details>"});
  testing::IssuedBundle other;
  auto run = Run({{"certificate_name", "b"}}, false, &other.certificate);
  EXPECT_EQ(run.error, "PAN-OS commit job 7 failed: Validation Error:; certificate is invalid");
}

TEST_F(PanOSDriverTest, DifferentCertificateAndWrongProfile) {
  testing::IssuedBundle other;
  fake_.Install(Name(), other.certificate.CertificatePEM);
  auto run = Run({{"certificate_name", "web"}});
  EXPECT_EQ(run.error, "PAN-OS already holds a different certificate named " + Name() +
                           "; choose another certificate name");
  EXPECT_EQ(run.result.Object, Name());
  EXPECT_FALSE(run.result.Verified);
  EXPECT_TRUE(fake_.Imports().empty());
}

TEST_F(PanOSDriverTest, AnswerFaults) {
  struct Case {
    testing::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {{.body = "not xml"}, "PAN-OS certificate lookup: the answer is not a PAN-OS XML response"},
      {{.body = "<!DOCTYPE x [<!ENTITY a 'b'>]><response status='success'/>"},
       "PAN-OS certificate lookup: the answer is not a PAN-OS XML response"},
      {{.body = R"(<response status="error"><msg>  bad   key LUFRPT1panos-api-key== </msg></response>)"},
       "PAN-OS certificate lookup: PAN-OS refused the request: bad key [redacted]"},
      {{.body = R"(<response status="error"><msg/><result><msg>inner reason</msg></result></response>)"},
       "PAN-OS certificate lookup: PAN-OS refused the request: inner reason"},
      {{.status = 403, .body = "<response status='error'/>"},
       "PAN-OS certificate lookup: the device answered HTTP 403: <response status='error'/>"},
  };
  for (auto& tc : cases) {
    fake_.appliance().Fault("POST", "/api/", tc.answer);
    EXPECT_EQ(Run({{"certificate_name", "web"}}).error, tc.error);
  }
}

TEST_F(PanOSDriverTest, APasswordEchoedInXMLIsRedacted) {
  // The device echoes the credential's password in its XML answer, escaped as XML writes it.
  const std::string password = "p<ss&w\"rd'9";
  for (std::string_view echoed : {"p&lt;ss&amp;w&quot;rd&apos;9", "p&#60;ss&#38;w&#34;rd&#39;9",
                                  "p&#x3c;ss&#x26;w&#x22;rd&#x27;9"}) {
    fake_.appliance().Fault(
        "POST", "/api/",
        {.status = 403,
         .body = "<response status='error'><msg>password " + std::string(echoed) +
                 " refused</msg></response>"});
    const std::string error = testing::Deploy({.driver = &driver_,
                                               .appliance = &fake_.appliance(),
                                               .certificate = &issued_.certificate,
                                               .username = "admin",
                                               .password = password,
                                               .token = std::string(FakePanOS::kKey),
                                               .options = testing::TextOptions(
                                                   {{"certificate_name", "web"}})})
                                  .error;
    EXPECT_EQ(error,
              "PAN-OS certificate lookup: the device answered HTTP 403: <response "
              "status='error'><msg>password [redacted] refused</msg></response>")
        << echoed;
  }
}

TEST_F(PanOSDriverTest, PinModeAndProfileMismatch) {
  EXPECT_TRUE(Run({{"certificate_name", "web"}}, true).status.has_value());
  // A profile edit the device ignores: the check reads the old certificate.
  fake_.SetProfile("mgmt", " old-cert ");
  fake_.IgnoreProfileEdits(true);
  testing::IssuedBundle other;
  auto run = Run({{"certificate_name", "web"}, {"ssl_tls_profile", "mgmt"}}, false, &other.certificate);
  EXPECT_EQ(run.error, "PAN-OS SSL/TLS service profile mgmt uses \" old-cert \", not web-" +
                           other.certificate.FingerprintSHA256.substr(0, 8));
  EXPECT_TRUE(run.result.Verified);
  EXPECT_EQ(run.result.Bound, "SSL/TLS service profile mgmt");
}

class PanOSOptionsTest : public ::testing::TestWithParam<testing::OptionCase> {};

TEST_P(PanOSOptionsTest, Check) {
  auto s = Driver().CheckOptions(testing::TextOptions(GetParam().options));
  EXPECT_EQ(s ? "" : s.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, PanOSOptionsTest, ::testing::ValuesIn(std::vector<testing::OptionCase>{
      {{{"certificate_name", "web"}}, ""},
      {{{"certificate_name", "${steps.x}"}}, ""},
      {{}, "option certificate_name is required"},
      {{{"certificate_name", "web"}, {"ssl_tls_profile", "a/b"}}, "option ssl_tls_profile must be a profile name"},
      {{{"certificate_name", "web"}, {"ssl_tls_profile", "a'b"}}, "option ssl_tls_profile must be a profile name"},
      {{{"certificate_name", "web"}, {"ssl_tls_profile", "a[1]"}}, "option ssl_tls_profile must be a profile name"},
      {{{"certificate_name", "web"}, {"ssl_tls_profile", "${vars.p}"}}, ""},
      {{{"certificate_name", "web"}, {"ssl_tls_profile", "mgmt profile"}}, ""},
      {{{"certificate_name", "web"}, {"commit", "No"}}, "option commit must be one of yes, no"},
      {{{"certificate_name", "web"}, {"x", "1"}},
       "unknown option \"x\"; options: certificate_name, ssl_tls_profile, commit"},
}));

TEST(PanOSDriverNamesTest, Limits) {
  testing::IssuedBundle b;
  EXPECT_EQ(ObjectName(std::string(80, 'n'), b.certificate, 63).size(), 63u);
}

TEST(PanOSXMLTest, ReaderTable) {
  auto doc = ParseXML(R"(<response status="success"><result><job>  7 <id>7</id></job><entry name="a"><public-key>k</public-key></entry></result></response>)");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Attribute("status"), "success");
  const XMLNode* job = doc->Child("result")->Child("job");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->text, "  7 ");
  EXPECT_EQ(doc->Child("result")->Child("entry")->Attribute("name"), "a");
  for (const std::string& bad : std::vector<std::string>{
           "", "<a>", "<a></b>", "text", "<!DOCTYPE a><a/>", std::string(100, '<')}) {
    EXPECT_FALSE(ParseXML(bad).has_value()) << bad;
  }
  std::string deep;
  for (int i = 0; i < 100; i++) deep += "<a>";
  for (int i = 0; i < 100; i++) deep += "</a>";
  EXPECT_EQ(ParseXML(deep).error().message(), "the XML is nested too deeply");
  EXPECT_EQ(EscapeXML("a<b>&'\""), "a&lt;b&gt;&amp;&#39;&#34;");
}

}  // namespace
}  // namespace corvane::remote::panos

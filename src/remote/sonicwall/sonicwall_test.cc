/*
 * Runs the driver against an in-process fake firewall and checks both the exact request sequence
 * and the state the fake ends up in. The fixture's Run deploys through the shared harness, and
 * tests then inspect the fake's recorded requests, imports, commits and bound certificate. Failure
 * cases check that the logout is still the last request and that no Authorization header stays
 * behind. The option table and the name limit are tested without a device.
 */
#include "remote/sonicwall/sonicwall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "remote/escape.h"
#include "remote/options.h"
#include "testing/driver_harness.h"
#include "testing/fake_sonicwall.h"

namespace corvane::remote::sonicwall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeSonicWall;

// GoogleTest builds a new fixture for each test, so the fake's state carries over between Run
// calls inside one test but not between tests.
class SonicWallDriverTest : public ::testing::Test {
 protected:
  // A null cert means the fixture's issued certificate. If headers_after is given, it receives the
  // header names still set on the session when the deployment is over.
  testing::DriverRun Run(std::vector<std::pair<std::string, std::string>> options, bool pin = false,
                         const Certificate* cert = nullptr,
                         std::vector<std::string>* headers_after = nullptr,
                         base::Context ctx = base::Context::Background()) {
    return testing::Deploy({.driver = &driver_,
                            .appliance = &fake_.appliance(),
                            .certificate = cert != nullptr ? cert : &issued_.certificate,
                            .username = std::string(FakeSonicWall::kUser),
                            .password = std::string(FakeSonicWall::kPassword),
                            .options = testing::TextOptions(std::move(options)),
                            .pin = pin,
                            .ctx = ctx},
                           headers_after);
  }
  // Repeats the driver's naming rule for the option value "web": a fingerprint starting 0a1b2c3d
  // gives "web-0a1b2c3d".
  std::string Name() { return "web-" + issued_.certificate.FingerprintSHA256.substr(0, 8); }

  Driver driver_;
  FakeSonicWall fake_;
  testing::IssuedBundle issued_;
};

TEST_F(SonicWallDriverTest, FirstDeploymentWithManagementBinding) {
  auto run = Run({{"certificate_name", "web"}, {"bind", "management"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string n = Name();
  auto imports = fake_.Imports();
  ASSERT_EQ(imports.size(), 1u);
  // ElementsAre fixes number and order: the commit follows both changes, the second lookup follows
  // the commit, and the logout closes the run. The passphrase is random to the test, so it is
  // taken from what the fake received.
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /api/sonicos/auth", "GET /api/sonicos/certificates/name/" + n,
                          "POST /api/sonicos/import/certificates/name/" + n + "/password/" +
                              imports[0].passphrase,
                          "PUT /api/sonicos/administration/web-management",
                          "POST /api/sonicos/config/pending",
                          "GET /api/sonicos/certificates/name/" + n, "DELETE /api/sonicos/auth"));
  auto reqs = fake_.appliance().Requests();
  for (const auto& r : reqs) {
    EXPECT_THAT(r.Header("Authorization"), ::testing::StartsWith("Basic "));
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  // The login goes out before there is a cookie; all later requests, the logout included, must
  // carry the one it returned.
  EXPECT_EQ(reqs[0].Header("Cookie"), "");
  for (size_t i = 1; i < reqs.size(); i++) EXPECT_EQ(reqs[i].Header("Cookie"), FakeSonicWall::kCookie);
  EXPECT_EQ(reqs[0].body, R"({"override":true})");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[3].body, R"({"web_management":{"certificate":")" + n + R"("}})");
  EXPECT_EQ(reqs[4].body, "{}");
  EXPECT_EQ(imports[0].passphrase.size(), 48u);
  EXPECT_EQ(imports[0].leaf_pem, issued_.certificate.CertificatePEM);
  EXPECT_TRUE(imports[0].key_matches);
  // The archive holds the leaf and its key without any chain certificates.
  EXPECT_EQ(imports[0].extra_certificates, 0);
  EXPECT_EQ(fake_.Management(), n);
  EXPECT_EQ(run.result.Bound, "HTTPS management");
  EXPECT_TRUE(run.result.Verified);
}

// The first run imports and commits once. The second finds the same fingerprint, so its four
// requests are login, two lookups and logout.
TEST_F(SonicWallDriverTest, RepeatWithoutBindingNeitherImportsNorCommits) {
  ASSERT_TRUE(Run({{"certificate_name", "web"}}).status.has_value());
  EXPECT_EQ(fake_.Commits(), 1);
  // Forgets the recorded requests but not the installed certificate, which the second run has to
  // find.
  fake_.appliance().ClearRequests();
  auto run = Run({{"certificate_name", "web"}, {"bind", "none"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /api/sonicos/auth", "GET /api/sonicos/certificates/name/" + Name(),
                          "GET /api/sonicos/certificates/name/" + Name(), "DELETE /api/sonicos/auth"));
  EXPECT_EQ(fake_.Commits(), 1);
  // The certificate is present, so the binding alone causes this second commit.
  ASSERT_TRUE(Run({{"certificate_name", "web"}, {"bind", "management"}}).status.has_value());
  EXPECT_EQ(fake_.Commits(), 2) << "a repeated binding commits again";
}

TEST_F(SonicWallDriverTest, ImportAnswersAndLogoutOnEveryWayOut) {
  // The four answers cover the ways a reply is judged: empty body, explicit refusal with a
  // message, status without a success field, and text that is not JSON.
  struct Case {
    testing::FakeAnswer answer;
    std::string error;  // "" for success
  } cases[] = {
      {{.body = ""}, ""},
      {{.body = R"({"status":{"success":false,"info":[{"message":"Bad  password sw-Secret:pw"}]}})"},
       "SonicOS certificate import: SonicOS refused the request: Bad password [redacted]"},
      {{.body = R"({"status":{}})"}, "SonicOS certificate import: SonicOS refused the request: "},
      {{.body = "<html>"}, "SonicOS certificate import: the answer is not SonicOS JSON"},
  };
  for (auto& tc : cases) {
    // A fresh fake for each case: with a shared one, the certificate accepted in the first case
    // could be found by the lookup and the import skipped.
    FakeSonicWall fake;
    fake.SetImportAnswer(tc.answer);
    std::vector<std::string> headers;
    auto run = testing::Deploy({.driver = &driver_,
                                .appliance = &fake.appliance(),
                                .certificate = &issued_.certificate,
                                .username = std::string(FakeSonicWall::kUser),
                                .password = std::string(FakeSonicWall::kPassword),
                                .options = testing::TextOptions({{"certificate_name", "web"}})},
                               &headers);
    EXPECT_EQ(run.error, tc.error);
    EXPECT_EQ(fake.appliance().RequestLines().back(), "DELETE /api/sonicos/auth");
    EXPECT_THAT(headers, ::testing::Not(::testing::Contains("Authorization")));
    // Only the accepted import may lead to a commit.
    EXPECT_EQ(fake.Commits(), tc.error.empty() ? 1 : 0);
  }
  // An archive that cannot be built fails before the import, and still logs out.
  testing::IssuedBundle broken;
  // The key is spoilt while the fingerprint stays usable, so the run gets past login and lookup
  // and fails when the archive is built.
  broken.certificate.PrivateKeyPEM = base::SecretBuffer(std::string_view("-----BEGIN nothing"));
  std::vector<std::string> headers;
  auto failed = Run({{"certificate_name", "web"}}, false, &broken.certificate, &headers);
  EXPECT_EQ(failed.error, "the private key is not PEM");
  EXPECT_EQ(fake_.appliance().RequestLines().back(), "DELETE /api/sonicos/auth");
  EXPECT_THAT(headers, ::testing::Not(::testing::Contains("Authorization")));
}

TEST_F(SonicWallDriverTest, DifferentCertificateFailsBeforeImport) {
  testing::IssuedBundle other;
  // Puts another certificate under the very name the driver will derive, so the lookup succeeds
  // with a fingerprint that does not match.
  fake_.Install(Name(), other.certificate.CertificatePEM);
  auto run = Run({{"certificate_name", "web"}});
  EXPECT_EQ(run.error, "SonicWall already holds a different certificate named " + Name() +
                           "; choose another certificate name");
  // The object name is reported even though the deployment failed, because it is set before the
  // first request.
  EXPECT_EQ(run.result.Object, Name());
  EXPECT_FALSE(run.result.Verified);
  EXPECT_TRUE(fake_.Imports().empty());
  EXPECT_EQ(fake_.appliance().RequestLines().back(), "DELETE /api/sonicos/auth");
}

TEST_F(SonicWallDriverTest, PinModeAndCancelledImportStillLogsOut) {
  // The same deployment with the server certificate checked by its pinned fingerprint.
  EXPECT_TRUE(Run({{"certificate_name", "web"}}, true).status.has_value());
  FakeSonicWall slow;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Holds the first lookup for 30 seconds, so the request that gets cancelled is the lookup,
  // before an import is sent.
  slow.appliance().Fault("GET", "/api/sonicos/certificates/name/" + Name(),
                         {.body = "{}", .delay = base::kSecond * 30});
  // The login is request one and the lookup request two, so waiting for two recorded requests
  // cancels while the lookup is pending and the logout guard is already in place.
  std::thread canceller([&, cancel = cancel] {
    while (slow.appliance().RequestLines().size() < 2) std::this_thread::yield();
    cancel();
  });
  std::vector<std::string> headers;
  auto run = testing::Deploy({.driver = &driver_,
                              .appliance = &slow.appliance(),
                              .certificate = &issued_.certificate,
                              .username = std::string(FakeSonicWall::kUser),
                              .password = std::string(FakeSonicWall::kPassword),
                              .options = testing::TextOptions({{"certificate_name", "web"}}),
                              .ctx = ctx},
                             &headers);
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(run.error, "SonicOS certificate lookup: context canceled");
  // The logout arrives although ctx is cancelled, which holds only as long as the driver uses a
  // separate context for it.
  EXPECT_EQ(slow.appliance().RequestLines().back(), "DELETE /api/sonicos/auth");
  EXPECT_THAT(headers, ::testing::Not(::testing::Contains("Authorization")));
}

class SonicWallOptionsTest : public ::testing::TestWithParam<testing::OptionCase> {};

TEST_P(SonicWallOptionsTest, Check) {
  // CheckOptions needs no session, so a temporary driver is enough. An empty expected error stands
  // for success.
  auto s = Driver().CheckOptions(testing::TextOptions(GetParam().options));
  EXPECT_EQ(s ? "" : s.error().message(), GetParam().error);
}

// "${steps.x}" passes because the name is only checked for being non-empty. The "Management" row
// pins down case sensitivity, and the "vdom" row the wording for unknown keys.
INSTANTIATE_TEST_SUITE_P(Table, SonicWallOptionsTest, ::testing::ValuesIn(std::vector<testing::OptionCase>{
      {{{"certificate_name", "web"}}, ""},
      {{{"certificate_name", "${steps.x}"}}, ""},
      {{}, "option certificate_name is required"},
      {{{"certificate_name", "web"}, {"bind", "Management"}},
       "option bind must be one of none, management"},
      {{{"certificate_name", "web"}, {"bind", "none"}}, ""},
      {{{"certificate_name", "web"}, {"vdom", "x"}},
       "unknown option \"vdom\"; options: certificate_name, bind"},
}));

TEST(SonicWallDriverNamesTest, Limits) {
  testing::IssuedBundle b;
  // The 64 is written out because the driver's constant is local to its source file; change both
  // together.
  EXPECT_EQ(ObjectName(std::string(80, 'n'), b.certificate, 64).size(), 64u);
}

}  // namespace
}  // namespace corvane::remote::sonicwall

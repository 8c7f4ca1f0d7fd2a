/*
 * Runs the driver against a fake BIG-IP that records requests and can be told to fail or answer
 * differently. The tests compare the recorded request lines in order, since the sequence of login,
 * lookup, upload, install, bind, read back, cleanup and logout is the behaviour to keep. Failure
 * tests look above all at the end of that list, where the removals and the token's deletion must
 * still appear. Option checks need no appliance and run from a table.
 */
#include "remote/f5/f5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/value.h"
#include "testing/driver_harness.h"
#include "testing/fake_f5.h"

namespace corvane::remote::f5 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeF5;

// GoogleTest builds a new fixture for each test, so installed certificates and recorded requests
// do not carry over. Within one test the fake keeps its state between runs, which the repeat test
// relies on.
class F5DriverTest : public ::testing::Test {
 protected:
  // Deploys to the fixture's fake with its valid login. Without `cert` the fixture's own bundle is
  // used, chain included.
  testing::DriverRun Run(base::json::Object options = {}, bool pin = false,
                         const Certificate* cert = nullptr,
                         base::Context ctx = base::Context::Background()) {
    return testing::Deploy({.driver = &driver_,
                            .appliance = &fake_.appliance(),
                            .certificate = cert != nullptr ? cert : &issued_.certificate,
                            .username = std::string(FakeF5::kUser),
                            .password = std::string(FakeF5::kPassword),
                            .options = std::move(options),
                            .pin = pin,
                            .ctx = ctx});
  }
  // The object name the driver derives when no certificate_name is given: the host name, a hyphen
  // and the first 8 hex digits of the fingerprint. Full names add ".crt", ".key" or "-chain.crt".
  std::string Base() { return "www.example.test-" + issued_.certificate.FingerprintSHA256.substr(0, 8); }

  Driver driver_;
  FakeF5 fake_;
  testing::IssuedBundle issued_;
};

TEST_F(F5DriverTest, FirstDeploymentSendsTheWholeSequence) {
  auto run = Run(testing::TextOptions({{"client_ssl_profile", "web"}}));
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string b = Base();
  // Fifteen requests, and the indexes used below follow this order: 0 login, 1 lookup, 2 to 4
  // uploads, 5 to 7 installs, 8 binding, 9 and 10 read back, 11 to 13 removals, 14 logout.
  EXPECT_THAT(
      fake_.appliance().RequestLines(),
      ElementsAre("POST /mgmt/shared/authn/login",
                  "GET /mgmt/tm/sys/crypto/cert/~Common~" + b + ".crt",
                  "POST /mgmt/shared/file-transfer/uploads/" + b + ".key",
                  "POST /mgmt/shared/file-transfer/uploads/" + b + ".crt",
                  "POST /mgmt/shared/file-transfer/uploads/" + b + "-chain.crt",
                  "POST /mgmt/tm/sys/crypto/key", "POST /mgmt/tm/sys/crypto/cert",
                  "POST /mgmt/tm/sys/crypto/cert", "PATCH /mgmt/tm/ltm/profile/client-ssl/~Common~web",
                  "GET /mgmt/tm/sys/crypto/cert/~Common~" + b + ".crt",
                  "GET /mgmt/tm/ltm/profile/client-ssl/~Common~web", "POST /mgmt/tm/util/unix-rm",
                  "POST /mgmt/tm/util/unix-rm", "POST /mgmt/tm/util/unix-rm",
                  "DELETE /mgmt/shared/authz/tokens/" + std::string(FakeF5::kToken)));
  auto reqs = fake_.appliance().Requests();
  // Compared as exact text, so the order of the members counts as well as their values.
  EXPECT_EQ(reqs[0].body, R"({"username":"admin","password":"f5-Secret-pw","loginProviderName":"tmos"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-F5-Auth-Token"), "");
  // Starts at 1 because the login has no token yet; the last request, which deletes the token,
  // must still carry it.
  for (size_t i = 1; i < reqs.size(); i++) EXPECT_EQ(reqs[i].Header("X-F5-Auth-Token"), FakeF5::kToken);
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[2].body, issued_.certificate.PrivateKeyPEM.view());
  EXPECT_EQ(reqs[5].body, R"({"command":"install","name":")" + b +
                              R"(.key","partition":"Common","from-local-file":"/var/config/rest/downloads/)" +
                              b + R"(.key"})");
  EXPECT_EQ(reqs[8].body, R"({"certKeyChain":[{"name":"default","cert":"/Common/)" + b +
                              R"(.crt","key":"/Common/)" + b + R"(.key","chain":"/Common/)" + b +
                              R"(-chain.crt"}]})");
  EXPECT_EQ(reqs[11].body, R"({"command":"run","utilCmdArgs":"/var/config/rest/downloads/)" + b +
                               R"(.key"})");
  EXPECT_EQ(run.result.Object, "/Common/" + b + ".crt");
  EXPECT_EQ(run.result.Bound, "client SSL profile /Common/web");
  EXPECT_TRUE(run.result.Verified);
  EXPECT_EQ(run.result.FingerprintSHA256, issued_.certificate.FingerprintSHA256);
  EXPECT_TRUE(fake_.Uploads().empty());
}

TEST_F(F5DriverTest, RepeatUploadsNothingAndStillVerifies) {
  ASSERT_TRUE(Run(testing::TextOptions({{"client_ssl_profile", "web"}})).status.has_value());
  // Forgets the first run's requests but not what it installed, so the list below is the second
  // run alone.
  fake_.appliance().ClearRequests();
  auto run = Run(testing::TextOptions({{"client_ssl_profile", "web"}}));
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string b = Base();
  // With the same fingerprint already installed there are no uploads and no installs, and so no
  // unix-rm either; the profile is still patched and checked again.
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /mgmt/shared/authn/login",
                          "GET /mgmt/tm/sys/crypto/cert/~Common~" + b + ".crt",
                          "PATCH /mgmt/tm/ltm/profile/client-ssl/~Common~web",
                          "GET /mgmt/tm/sys/crypto/cert/~Common~" + b + ".crt",
                          "GET /mgmt/tm/ltm/profile/client-ssl/~Common~web",
                          "DELETE /mgmt/shared/authz/tokens/" + std::string(FakeF5::kToken)));
  EXPECT_TRUE(run.result.Verified);
}

TEST_F(F5DriverTest, NoChainTwoFilesAndNoChainMember) {
  // A bundle without a chain: two files instead of three, and no "chain" member in the profile
  // entry.
  testing::IssuedBundle bare(false);
  auto run = Run(testing::TextOptions({{"client_ssl_profile", "web"}, {"partition", "Edge"},
                                       {"certificate_name", "shop"}}),
                 false, &bare.certificate);
  ASSERT_TRUE(run.status.has_value()) << run.error;
  // A given certificate_name replaces the host name only; the fingerprint part is still appended,
  // here from the bare bundle and not from the fixture's.
  const std::string b = "shop-" + bare.certificate.FingerprintSHA256.substr(0, 8);
  size_t uploads = 0;
  for (const auto& r : fake_.appliance().Requests()) {
    if (r.path.starts_with("/mgmt/shared/file-transfer/uploads/")) uploads++;
    if (r.method == "PATCH") {
      EXPECT_EQ(r.body, R"({"certKeyChain":[{"name":"default","cert":"/Edge/)" + b +
                            R"(.crt","key":"/Edge/)" + b + R"(.key"}]})");
    }
  }
  EXPECT_EQ(uploads, 2u);
  EXPECT_EQ(run.result.Object, "/Edge/" + b + ".crt");
}

TEST_F(F5DriverTest, DifferentCertificateFailsBeforeAnyUpload) {
  testing::IssuedBundle other;
  // Puts another bundle's certificate under the very name the driver will derive, so the lookup
  // finds an object whose fingerprint differs.
  fake_.Install("/Common/" + Base() + ".crt", other.certificate.CertificatePEM);
  auto run = Run();
  EXPECT_EQ(run.error, "BIG-IP already holds a different certificate named /Common/" + Base() +
                           ".crt; choose another certificate name");
  EXPECT_EQ(run.result.Object, "/Common/" + Base() + ".crt");
  EXPECT_FALSE(run.result.Verified);
  for (const auto& line : fake_.appliance().RequestLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("uploads")));
  // The refusal comes after login, so the token must still be deleted.
  EXPECT_EQ(fake_.appliance().RequestLines().back(),
            "DELETE /mgmt/shared/authz/tokens/" + std::string(FakeF5::kToken));
}

TEST_F(F5DriverTest, FailedInstallRemovesUploadsAndDeletesToken) {
  // Only the cert endpoint fails. The key is installed before it, and all three files are already
  // uploaded by then, so three removals are expected although the chain's install is never tried.
  fake_.appliance().Fault("POST", "/mgmt/tm/sys/crypto/cert",
                          {.status = 400, .body = R"({"code":400,"message":"bad cert"})"});
  auto run = Run();
  EXPECT_THAT(run.error, HasSubstr("BIG-IP install of " + Base() + ".crt: the device answered HTTP 400"));
  auto lines = fake_.appliance().RequestLines();
  // Guards the iterator arithmetic below, which would be undefined on a shorter list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("POST /mgmt/tm/util/unix-rm", "POST /mgmt/tm/util/unix-rm",
                          "POST /mgmt/tm/util/unix-rm",
                          "DELETE /mgmt/shared/authz/tokens/" + std::string(FakeF5::kToken)));
  EXPECT_TRUE(fake_.Uploads().empty());
}

TEST_F(F5DriverTest, WrongBindingIsFoundByTheCheck) {
  // The update itself is accepted; only reading the profile back shows the old certificate. This
  // separates a binding that was sent from one that took effect.
  fake_.appliance().Answer("GET", "/mgmt/tm/ltm/profile/client-ssl/~Common~web",
                           {.body = R"({"certKeyChain":[{"cert":"/Common/old.crt"}]})"});
  auto run = Run(testing::TextOptions({{"client_ssl_profile", "web"}}));
  EXPECT_EQ(run.error, "BIG-IP client SSL profile check: /Common/web does not use /Common/" +
                           Base() + ".crt");
  // Both fields were filled before the profile check failed, and the result keeps them.
  EXPECT_EQ(run.result.Bound, "client SSL profile /Common/web");
  EXPECT_TRUE(run.result.Verified);
}

// Each row replaces one answer and expects the exact error. A login without a token and one with
// an empty token give the same text. The 401 row echoes the password in the device's message,
// which must come out as "[redacted]".
TEST_F(F5DriverTest, AnswerFaults) {
  struct Case {
    std::string method, path;
    testing::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"POST", "/mgmt/shared/authn/login", {.body = R"({"token":{}})"},
       "BIG-IP login: the answer carries no token"},
      {"POST", "/mgmt/shared/authn/login", {.body = R"({"token":{"token":""}})"},
       "BIG-IP login: the answer carries no token"},
      {"POST", "/mgmt/shared/authn/login",
       {.status = 401, .body = R"({"message":"bad password f5-Secret-pw"})"},
       "BIG-IP login: the device answered HTTP 401: {\"message\":\"bad password [redacted]\"}"},
      {"GET", "/mgmt/tm/sys/crypto/cert/~Common~" + Base() + ".crt", {.body = "<html>"},
       "BIG-IP certificate lookup: the answer is not iControl JSON"},
      {"GET", "/mgmt/tm/sys/crypto/cert/~Common~" + Base() + ".crt",
       {.body = R"({"fingerprint":"SHA1/AA:BB"})"},
       "BIG-IP certificate lookup: unexpected fingerprint \"SHA1/AA:BB\""},
  };
  for (auto& tc : cases) {
    // Leaves a single fault active per row; otherwise an earlier login fault would stop the lookup
    // rows before they reach their own.
    fake_.appliance().ClearFaults();
    fake_.appliance().ClearRequests();
    fake_.appliance().Fault(tc.method, tc.path, tc.answer);
    EXPECT_EQ(Run().error, tc.error);
  }
}

TEST_F(F5DriverTest, PinModeAndCancelledUploadStillCleansUp) {
  auto pinned = Run({}, true);
  EXPECT_TRUE(pinned.status.has_value()) << pinned.error;

  FakeF5 slow;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The delay keeps the second upload unanswered for 30 seconds, long enough for the cancellation
  // to arrive while the driver waits on it.
  slow.appliance().Fault("POST", "/mgmt/shared/file-transfer/uploads/" + Base() + ".crt",
                         {.body = "{}", .delay = base::kSecond * 30});
  // Four recorded requests mean login, lookup, key upload and the delayed certificate upload, so
  // cancelling then hits that fourth one. The init-capture gives the lambda its own copy of the
  // structured binding `cancel`.
  std::thread canceller([&, cancel = cancel] {
    while (slow.appliance().RequestLines().size() < 4) std::this_thread::yield();
    cancel();
  });
  auto run = testing::Deploy({.driver = &driver_,
                              .appliance = &slow.appliance(),
                              .certificate = &issued_.certificate,
                              .username = std::string(FakeF5::kUser),
                              .password = std::string(FakeF5::kPassword),
                              .ctx = ctx});
  canceller.join();
  EXPECT_EQ(run.error, "BIG-IP upload of " + Base() + ".crt: context canceled");
  auto lines = slow.appliance().RequestLines();
  // These requests are sent after the context was cancelled, which works only because the driver
  // uses an uncancelled one for cleanup and logout.
  EXPECT_EQ(lines.back(), "DELETE /mgmt/shared/authz/tokens/" + std::string(FakeF5::kToken));
  // Only the key upload had finished and been recorded, so its removal comes directly before the
  // logout.
  EXPECT_EQ(lines[lines.size() - 2], "POST /mgmt/tm/util/unix-rm");
}

class F5OptionsTest : public ::testing::TestWithParam<testing::OptionCase> {};

TEST_P(F5OptionsTest, Check) {
  auto s = Driver().CheckOptions(testing::TextOptions(GetParam().options));
  // A passing check is mapped to the empty string, so one comparison serves accepted and refused
  // rows.
  EXPECT_EQ(s ? "" : s.error().message(), GetParam().error);
}

// The rows mark the edges: 120 characters pass and 121 fail; spaces around a value pass while one
// inside it fails; a "${" reference passes unjudged. The unknown-key row also fixes the order in
// which the message lists the options.
INSTANTIATE_TEST_SUITE_P(Table, F5OptionsTest, ::testing::ValuesIn(std::vector<testing::OptionCase>{
      {{}, ""},
      {{{"partition", " Edge "}}, ""},
      {{{"partition", std::string(120, 'p')}}, ""},
      {{{"partition", std::string(121, 'p')}},
       "option partition must be a BIG-IP object name (letters, digits, . _ -)"},
      {{{"partition", "a b"}}, "option partition must be a BIG-IP object name (letters, digits, . _ -)"},
      {{{"partition", "a/b"}}, "option partition must be a BIG-IP object name (letters, digits, . _ -)"},
      {{{"partition", "${vars.p}"}}, ""},
      {{{"client_ssl_profile", "bad name"}},
       "option client_ssl_profile must be a BIG-IP object name (letters, digits, . _ -)"},
      {{{"certificate_name", "${steps.x}"}}, ""},
      {{{"bind", "x"}}, "unknown option \"bind\"; options: partition, certificate_name, client_ssl_profile"},
}));

TEST(F5DriverNamesTest, Limits) {
  Driver d;
  EXPECT_EQ(d.Name(), "f5-bigip");
  EXPECT_EQ(d.CredentialKind(), kUsernamePassword);
}

}  // namespace
}  // namespace corvane::remote::f5

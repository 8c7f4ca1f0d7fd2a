/*
 * Runs the NetScaler driver against a fake appliance and checks the requests it sends, the result
 * it fills in and the error text it returns. The fixture hands options and a certificate to the
 * shared harness; the fake records requests and keeps files and pairs between runs, so one test
 * can deploy twice and see what the second run skips. Other tests inject bad answers, cancel the
 * context in mid-upload or feed a table of options to the option check alone. Request bodies are
 * compared as whole strings, so even a changed JSON field order breaks them.
 */
#include "remote/netscaler/netscaler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "testing/driver_harness.h"
#include "testing/fake_netscaler.h"

namespace corvane::remote::netscaler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeNetScaler;

// Gives the padded, standard-alphabet form that the upload bodies must carry in "filecontent".
std::string B64(std::string_view s) {
  return base::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                            base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
}

// GoogleTest builds a new fixture for each test, so the fake starts without files or pairs; runs
// within one test share its state.
class NetScalerDriverTest : public ::testing::Test {
 protected:
  // Deploys `cert`, or the fixture's own certificate when it is null, with the fake's valid login.
  // Assertions are left to the caller, since several tests expect a failure.
  testing::DriverRun Run(std::vector<std::pair<std::string, std::string>> options, bool pin = false,
                         const Certificate* cert = nullptr,
                         base::Context ctx = base::Context::Background()) {
    return testing::Deploy({.driver = &driver_,
                            .appliance = &fake_.appliance(),
                            .certificate = cert != nullptr ? cert : &issued_.certificate,
                            .username = std::string(FakeNetScaler::kUser),
                            .password = std::string(FakeNetScaler::kPassword),
                            .options = testing::TextOptions(std::move(options)),
                            .pin = pin,
                            .ctx = ctx});
  }
  // Rebuilds by hand the name ObjectName gives for "web-pair": the base, a dash and the first 8
  // fingerprint digits. The uploaded files carry this name, while the pair on the appliance keeps
  // the plain "web-pair", so a renewal adds files and repoints the pair.
  std::string Base(const Certificate& c) { return "web-pair-" + c.FingerprintSHA256.substr(0, 8); }
  // The slashes of the directory must arrive percent-encoded, while the ":" and "," that separate
  // the NITRO arguments stay as they are.
  std::string FileQuery(const std::string& file) {
    return "GET /nitro/v1/config/systemfile?args=filename:" + file +
           ",filelocation:%2Fnsconfig%2Fssl%2F";
  }

  Driver driver_;
  FakeNetScaler fake_;
  testing::IssuedBundle issued_;
};

TEST_F(NetScalerDriverTest, NewPairSequence) {
  auto run = Run({{"certkey_name", "web-pair"}});
  ASSERT_TRUE(run.status.has_value()) << run.error;
  const std::string b = Base(issued_.certificate);
  // Only the .crt is looked up, and it is uploaded after the key. A run cut off between the two
  // uploads therefore leaves no .crt, and the next lookup does not take the half-done upload for a
  // finished one.
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /nitro/v1/config/login", FileQuery(b + ".crt"),
                          "POST /nitro/v1/config/systemfile", "POST /nitro/v1/config/systemfile",
                          "GET /nitro/v1/config/sslcertkey/web-pair",
                          "POST /nitro/v1/config/sslcertkey",
                          "POST /nitro/v1/config/nsconfig?action=save", FileQuery(b + ".crt"),
                          "GET /nitro/v1/config/sslcertkey/web-pair",
                          "POST /nitro/v1/config/logout"));
  // The indexes below follow the sequence above: 0 login, 2 key file, 3 certificate file, 5 pair
  // creation, 6 save, last logout.
  auto reqs = fake_.appliance().Requests();
  const Certificate& c = issued_.certificate;
  EXPECT_EQ(reqs[0].body, R"({"login":{"username":"nsroot","password":"ns-Secret-pw"}})");
  // The session token comes from the login answer, so the login itself has none to send.
  EXPECT_EQ(reqs[0].Header("Cookie"), "");
  // Starts at 1 to pass over the login. Requests without a body, here the GETs, must not name a
  // content type.
  for (size_t i = 1; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].Header("Cookie"), "NITRO_AUTH_TOKEN=" + std::string(FakeNetScaler::kSession));
    EXPECT_EQ(reqs[i].Header("Content-Type"), reqs[i].body.empty() ? "" : "application/json");
  }
  EXPECT_EQ(reqs[2].body, R"({"systemfile":{"filename":")" + b +
                              R"(.key","filelocation":"/nsconfig/ssl/","filecontent":")" +
                              B64(c.PrivateKeyPEM.view()) + R"(","fileencoding":"BASE64"}})");
  // Certificate and chain travel as one file, which is why the pair below is created with
  // "bundle":"YES".
  EXPECT_EQ(reqs[3].body, R"({"systemfile":{"filename":")" + b +
                              R"(.crt","filelocation":"/nsconfig/ssl/","filecontent":")" +
                              B64(c.CertificatePEM + c.ChainPEM) + R"(","fileencoding":"BASE64"}})");
  EXPECT_EQ(reqs[5].body, R"({"sslcertkey":{"certkey":"web-pair","cert":")" + b + R"(.crt","key":")" +
                              b + R"(.key","bundle":"YES"}})");
  EXPECT_EQ(reqs[6].body, R"({"nsconfig":{}})");
  EXPECT_EQ(reqs.back().body, R"({"logout":{}})");
  EXPECT_EQ(run.result.Object, "web-pair");
  EXPECT_EQ(run.result.Bound, "certificate-key pair web-pair");
  EXPECT_TRUE(run.result.Verified);
}

// Three certificates' worth of state builds up on one fake: the old deployment creates the pair,
// the renewal repoints it, and the later runs find nothing left to upload.
TEST_F(NetScalerDriverTest, RenewalUpdatesThePairAndRepeatSendsNoPairButSaves) {
  testing::IssuedBundle old;
  ASSERT_TRUE(Run({{"certkey_name", "web-pair"}}, false, &old.certificate).status.has_value());
  testing::IssuedBundle bare(false);
  auto renewed = Run({{"certkey_name", "web-pair"}}, false, &bare.certificate);
  ASSERT_TRUE(renewed.status.has_value()) << renewed.error;
  const std::string b = Base(bare.certificate);
  // An update sends "nodomaincheck" where the creation sent "bundle"; without it NITRO may refuse
  // a new certificate whose domain names differ from the old one's.
  EXPECT_EQ(fake_.PairBody("web-pair"), R"({"sslcertkey":{"certkey":"web-pair","cert":")" + b +
                                            R"(.crt","key":")" + b + R"(.key","nodomaincheck":true}})");
  // Drops only the recorded requests; the files and the pair have to stay for the repeat to find
  // them.
  fake_.appliance().ClearRequests();
  auto repeat = Run({{"certkey_name", "web-pair"}}, false, &bare.certificate);
  ASSERT_TRUE(repeat.status.has_value()) << repeat.error;
  // With the .crt present and the pair already naming it, both uploads and the pair update drop
  // out. The save stays, so repeating a run that stopped just before saving still gets the
  // configuration saved.
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /nitro/v1/config/login", FileQuery(b + ".crt"),
                          "GET /nitro/v1/config/sslcertkey/web-pair",
                          "POST /nitro/v1/config/nsconfig?action=save", FileQuery(b + ".crt"),
                          "GET /nitro/v1/config/sslcertkey/web-pair",
                          "POST /nitro/v1/config/logout"));
  fake_.appliance().ClearRequests();
  ASSERT_TRUE(Run({{"certkey_name", "web-pair"}, {"save_config", "no"}}, false, &bare.certificate)
                  .status.has_value());
  for (const auto& line : fake_.appliance().RequestLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("action=save")));
}

// A file of the right name but with other content must stop the run: no upload follows the lookup,
// yet the session is still logged out.
TEST_F(NetScalerDriverTest, DifferentCertificateFileFailsBeforeUpload) {
  testing::IssuedBundle other;
  fake_.PutFile(Base(issued_.certificate) + ".crt", other.certificate.CertificatePEM);
  auto run = Run({{"certkey_name", "web-pair"}});
  EXPECT_EQ(run.error, "NetScaler already holds a different certificate file /nsconfig/ssl/" +
                           Base(issued_.certificate) + ".crt");
  // The object name is filled in before the lookup, so a failed run still tells which pair it was
  // about.
  EXPECT_EQ(run.result.Object, "web-pair");
  EXPECT_FALSE(run.result.Verified);
  EXPECT_THAT(fake_.appliance().RequestLines(),
              ElementsAre("POST /nitro/v1/config/login", FileQuery(Base(issued_.certificate) + ".crt"),
                          "POST /nitro/v1/config/logout"));
}

// The fixed answer keeps naming old.crt even after the driver has updated the pair. The first
// lookup accepts that as a pair to renew, so the error can only come from the read-back at the
// end.
TEST_F(NetScalerDriverTest, WrongPairFileIsFound) {
  fake_.PutPair("web-pair", "old.crt", "old.key");
  fake_.appliance().Handle("GET", "/nitro/v1/config/sslcertkey/web-pair",
                           [](const testing::ApplianceRequest&) {
                             return testing::FakeAnswer{.body = R"({"sslcertkey":[{"cert":"old.crt"}]})"};
                           });
  auto run = Run({{"certkey_name", "web-pair"}});
  EXPECT_EQ(run.error, "NetScaler certificate-key pair web-pair uses \"old.crt\", not " +
                           Base(issued_.certificate) + ".crt");
}

// Each case spoils the answer to one step and expects an error that opens with that step's name.
// The 401 case also echoes the user name and password, which must both come out as "[redacted]".
TEST_F(NetScalerDriverTest, AnswerFaults) {
  struct Case {
    std::string method, path;
    testing::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"POST", "/nitro/v1/config/login", {.body = R"({"errorcode":0})"},
       "NetScaler login: the answer carries no session"},
      {"POST", "/nitro/v1/config/login",
       {.status = 401, .body = "bad login for nsroot with ns-Secret-pw"},
       "NetScaler login: the device answered HTTP 401: bad login for [redacted] with [redacted]"},
      {"GET", "/nitro/v1/config/systemfile", {.body = R"({"systemfile":[{"filecontent":"!!"}]})"},
       "NetScaler file lookup: the file content is not base64"},
      {"GET", "/nitro/v1/config/sslcertkey/web-pair", {.body = R"({"sslcertkey":[]})"},
       "NetScaler certificate-key pair lookup: the answer is not NITRO JSON"},
  };
  for (auto& tc : cases) {
    // The cases share one fake, so the previous fault has to go before the next is set.
    fake_.appliance().ClearFaults();
    fake_.appliance().Fault(tc.method, tc.path, tc.answer);
    EXPECT_EQ(Run({{"certkey_name", "web-pair"}}).error, tc.error);
  }
  // An empty systemfile list counts as absent.
  fake_.appliance().ClearFaults();
  // The last argument limits the fault to one request: the first lookup sees an empty list and
  // uploads, and the read-back gets the real file.
  fake_.appliance().Fault("GET", "/nitro/v1/config/systemfile", {.body = R"({"systemfile":[]})"}, 1);
  EXPECT_TRUE(Run({{"certkey_name", "web-pair"}}).status.has_value());
}

TEST_F(NetScalerDriverTest, PinModeAndCancelledUploadStillLogsOut) {
  EXPECT_TRUE(Run({{"certkey_name", "web-pair"}}, true).status.has_value());
  // A second fake is needed because the run above already put this certificate on fake_, where
  // another run would skip the upload that is to be cancelled.
  FakeNetScaler slow;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The long delay holds the upload open until the cancel arrives.
  slow.appliance().Fault("POST", "/nitro/v1/config/systemfile",
                         {.body = "{}", .delay = base::kSecond * 30});
  // Login, file lookup and key upload make three recorded requests, so the cancel lands while the
  // key upload is waiting for its answer.
  std::thread canceller([&, cancel = cancel] {
    while (slow.appliance().RequestLines().size() < 3) std::this_thread::yield();
    cancel();
  });
  auto run = testing::Deploy({.driver = &driver_,
                              .appliance = &slow.appliance(),
                              .certificate = &issued_.certificate,
                              .username = std::string(FakeNetScaler::kUser),
                              .password = std::string(FakeNetScaler::kPassword),
                              .options = testing::TextOptions({{"certkey_name", "web-pair"}}),
                              .ctx = ctx});
  // The thread reads `slow` and must end before that goes out of scope; destroying a joinable
  // std::thread would also terminate the program.
  canceller.join();
  EXPECT_THAT(run.error, HasSubstr("context canceled"));
  // Logging out must not depend on the caller's context, which is already cancelled here.
  EXPECT_EQ(slow.appliance().RequestLines().back(), "POST /nitro/v1/config/logout");
}

class NetScalerOptionsTest : public ::testing::TestWithParam<testing::OptionCase> {};

// Needs no appliance: the check reads the options alone. A passing case is written as an empty
// error.
TEST_P(NetScalerOptionsTest, Check) {
  auto s = Driver().CheckOptions(testing::TextOptions(GetParam().options));
  EXPECT_EQ(s ? "" : s.error().message(), GetParam().error);
}

// The name limit lies between 31 and 32 characters. "${steps.name}" passes despite its characters
// because its value is not known yet, "No" fails because choices are case-sensitive, and an empty
// save_config counts as not set.
INSTANTIATE_TEST_SUITE_P(Table, NetScalerOptionsTest, ::testing::ValuesIn(std::vector<testing::OptionCase>{
      {{{"certkey_name", "web-pair"}}, ""},
      {{{"certkey_name", std::string(31, 'a')}}, ""},
      {{{"certkey_name", std::string(32, 'a')}},
       "option certkey_name must be a certificate-key pair name (letters, digits, _ . -)"},
      {{{"certkey_name", "web pair"}},
       "option certkey_name must be a certificate-key pair name (letters, digits, _ . -)"},
      {{{"certkey_name", "${steps.name}"}}, ""},
      {{}, "option certkey_name is required"},
      {{{"certkey_name", "p"}, {"save_config", "No"}}, "option save_config must be one of yes, no"},
      {{{"certkey_name", "p"}, {"save_config", ""}}, ""},
      {{{"certkey_name", "p"}, {"bind", "x"}},
       "unknown option \"bind\"; options: certkey_name, save_config"},
}));

}  // namespace
}  // namespace corvane::remote::netscaler

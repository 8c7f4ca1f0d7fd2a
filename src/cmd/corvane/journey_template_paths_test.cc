// Journey: file templates with host paths, from the command line to the files on disk. The
// generic PEM, PFX and JKS templates are created with `corvane workflows create` and POSIX
// folders, the running service issues each certificate against pebble with DNS-01 through the
// fake platform's delegation, and its workflow saves the files there, which openssl and keytool
// read back.
//
// The test runs itself again in a private network and mount namespace (private_network.h), where
// the resolver configuration names the fake platform's DNS server on 127.0.0.1:53, the system CA
// bundle also trusts pebble and the fake platform, and the machine key's folder is a scratch one;
// nothing outside the test sees any of it. Needs an elevated test, unshare, ip, pebble, keytool and
// openssl; skipped otherwise.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "cmd/corvane/agent_peer.h"
#include "cmd/corvane/private_network.h"
#include "config/config.h"
#include "testing/fake_platform_program.h"
#include "testing/pebble.h"

// A namespace of its own: the journeys compile together as one translation unit.
namespace corvane::cli::template_paths_journey {
namespace {

using ::testing::HasSubstr;

const std::string kFakePlatformProgram =
    corvane::testing::BuiltProgram(CORVANE_FAKE_PLATFORM_PROGRAM);
constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kKeytool = "/usr/bin/keytool";
constexpr std::string_view kOpenSSL = "/usr/bin/openssl";
// One of the names the fake platform delegates by default.
constexpr std::string_view kDomain = "www.demo.test";
constexpr std::string_view kPassword = "journey-output-password";

// The delegations the fake platform program serves, from its "delegation" lines, as the
// configuration holds them.
std::vector<config::Delegation> ServedDelegations(const corvane::testing::FakePlatformProgram& p) {
  std::vector<config::Delegation> out;
  for (const std::string& line : p.Lines("delegation ")) {
    config::Delegation d;
    std::istringstream words(line.substr(11));
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "id") d.id = value;
      if (key == "domain") d.domain = value;
      if (key == "api_base") d.api_base = value;
      if (key == "cname_target") d.cname_target = value;
    }
    out.push_back(std::move(d));
  }
  return out;
}

class TemplatePathsJourney : public AgentPeerTest {
 protected:
  static constexpr std::string_view kAPIKey = "crv_demo.corvane-journey-template-paths";

  void SetUp() override {
    if (!PrivateNetworkAvailable() || !std::filesystem::exists("/usr/bin/pebble") ||
        !std::filesystem::exists(kKeytool) || !std::filesystem::exists(kOpenSSL) ||
        !std::filesystem::is_regular_file(kBundle) || !MachineFolderCoverable()) {
      GTEST_SKIP() << "needs an elevated test, unshare, ip, pebble, keytool, openssl, " << kBundle
                   << " and " << kMachineFolder;
    }
    // The first run only starts the second (the test body does); the second sets the scene.
    if (!InsidePrivateNetwork()) return;

    // Its DNS server on port 53, where the resolver configuration below names it.
    try {
      platform_.emplace(kFakePlatformProgram, tmp_, kAPIKey,
                        std::vector<std::string>{"--dns-port", "53"});
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    const std::vector<std::string> dns = platform_->Lines("listening dns=");
    ASSERT_FALSE(dns.empty());
    auto pebble = corvane::testing::Pebble::Start({.dns_server = dns.front().substr(14)});
    ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
    pebble_ = std::move(*pebble);

    // What the service reads in place of the host's files, in this mount namespace alone.
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("resolv.conf"), "nameserver 127.0.0.1\n"));
    ASSERT_TRUE(platform::testing::WriteFile(
        tmp_.Join("bundle.pem"),
        testing::ReadText(std::string(kBundle)) + platform_->RootPEM() + pebble_->RootPEM()));
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("machine")));
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("machine"), 0700));
    CoverInside(tmp_.Join("cover"), {{tmp_.Join("resolv.conf"), "/etc/resolv.conf"},
                                     {tmp_.Join("bundle.pem"), std::string(kBundle)},
                                     {tmp_.Join("machine"), std::string(kMachineFolder)}});
    if (HasFatalFailure()) return;

    AgentPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const ClientRun registered =
        ClientWhenNotBusy({"register", "--api-base", platform_->Origin(), "--stdin"}, kAPIKey);
    ASSERT_EQ(registered.code, 0) << registered.err << registered.out;
  }

  // The ACME account of pebble and the platform's delegations, applied as an administrator does,
  // and the delegation credentials the platform hands out stored as DNS secrets.
  void ConfigureIssuance() {
    config::Config current;
    ASSERT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), current));
    current.accounts = {config::Account{.id = "pebble",
                                        .name = "pebble",
                                        .directory = pebble_->DirectoryURL(),
                                        .email = "journey@demo.test",
                                        .terms_agreed = true,
                                        .eab_key_id = "",
                                        .source = ""}};
    current.delegations = ServedDelegations(*platform_);
    ASSERT_FALSE(current.delegations.empty());
    ASSERT_TRUE(
        platform::testing::WriteFile(tmp_.Join("config.json"), base::json::Marshal(current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
    ASSERT_EQ(applied.code, 0) << applied.err;

    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("key.header"),
                                             fmt::format("X-Api-Key: {}\n", kAPIKey)));
    for (const config::Delegation& d : current.delegations) {
      const ProgramRun got =
          RunTool("/usr/bin/curl",
                  {"-sSf", "--cacert", tmp_.Join("ca.pem"), "-H", "@" + tmp_.Join("key.header"),
                   "-H", "Content-Type: application/json", "--data", "{}",
                   fmt::format("{}/api/v1/agents/dns-delegations/{}/credential",
                               platform_->Origin(), d.id)});
      ASSERT_EQ(got.code, 0) << got.out;
      auto answer = base::json::Parse(got.out);
      ASSERT_TRUE(answer.has_value() && answer->Find("secret") != nullptr) << got.out;
      const ClientRun stored = ClientWhenNotBusy({"secret", "set", "dns", d.id, "--stdin"},
                                                 answer->Find("secret")->text());
      ASSERT_EQ(stored.code, 0) << stored.err;
    }
  }

  // Waits (at most a minute) until `path` exists: the workflow saves the files after issuance.
  void AwaitFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(path)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << path << " was not written; " << testing::ReadText(tmp_.Join("service.err"))
          << Client({"logs"}).out;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::optional<corvane::testing::FakePlatformProgram> platform_;
  std::unique_ptr<corvane::testing::Pebble> pebble_;
};

TEST_F(TemplatePathsJourney, FileTemplatesCreatedWithHostPathsDeliverThere) {
  if (!InsidePrivateNetwork()) {
    RunInPrivateNetwork();
    return;
  }
  ConfigureIssuance();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("password"), kPassword));

  const std::string out = tmp_.Join("out");
  for (const std::string& dir : {out, out + "/pem", out + "/pfx", out + "/jks"})
    ASSERT_TRUE(platform::testing::MakeDirectory(dir));
  const struct {
    const char* tpl;
    const char* id;
    std::vector<std::string> sets;
    const char* file;  // what the workflow writes, in its folder
    std::vector<std::string> read_back;
  } cases[] = {
      {"generic-pem",
       "web-pem",
       {"directory=" + out + "/pem", "name=web"},
       "pem/web-crt.pem",
       {std::string(kOpenSSL), "x509", "-noout", "-subject", "-in", out + "/pem/web-crt.pem"}},
      {"generic-pfx",
       "web-pfx",
       {"directory=" + out + "/pfx", "name=web"},
       "pfx/web.pfx",
       {std::string(kOpenSSL), "pkcs12", "-nokeys", "-clcerts", "-in", out + "/pfx/web.pfx",
        "-passin", "file:" + tmp_.Join("password")}},
      {"generic-jks",
       "web-jks",
       {"directory=" + out + "/jks", "name=web", "keytool=" + std::string(kKeytool)},
       "jks/web.jks",
       {std::string(kKeytool), "-list", "-v", "-keystore", out + "/jks/web.jks", "-storepass",
        std::string(kPassword)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    std::vector<std::string> args = {
        "workflows",        "create", "--template", c.tpl,
        "--certificate-id", c.id,     "--domains",  std::string(kDomain)};
    for (const std::string& set : c.sets) args.insert(args.end(), {"--set", set});
    const ClientRun created = ClientWhenNotBusy(args);
    ASSERT_EQ(created.code, 0) << created.err;
    // The service made a random password; the test's own replaces it so the files can be read.
    const ClientRun secret = ClientWhenNotBusy(
        {"secret", "set", "workflow", std::string(c.id) + "-workflow:output_password", "--stdin"},
        kPassword);
    ASSERT_EQ(secret.code, 0) << secret.err;

    IssueAndWait(c.id);
    if (HasFatalFailure()) return;
    AwaitFile(out + "/" + c.file);
    if (HasFatalFailure()) return;
    const ProgramRun read =
        RunTool(c.read_back.front(), {c.read_back.begin() + 1, c.read_back.end()});
    ASSERT_EQ(read.code, 0) << read.out;
    EXPECT_THAT(read.out, HasSubstr(std::string(kDomain)));
  }
  // The PEM key is protected with the workflow's password.
  const ProgramRun key =
      RunTool(std::string(kOpenSSL), {"pkey", "-noout", "-in", out + "/pem/web-key.pem", "-passin",
                                      "file:" + tmp_.Join("password")});
  EXPECT_EQ(key.code, 0) << key.out;
}

}  // namespace
}  // namespace corvane::cli::template_paths_journey

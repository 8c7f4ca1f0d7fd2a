// The corvane-fake-platform program as the demo uses it: started as a child, its printed
// addresses read back, its routes called with the agent's own platform client and its DNS server
// asked as pebble asks it, then stopped with SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"
#include "cloud/credentials.h"
#include "cloud/enrollment.h"
#include "cloud/errors.h"
#include "cloud/private_ca.h"
#include "config/config.h"
#include "dns01/delegation_api.h"
#include "dns01/lookup.h"
#include "dns01/message.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the built server in child processes and judges it from outside, by exit status, captured
// output and answers on its sockets. Start launches it, re-parses the captured stdout until the
// ready line appears, and then builds an HTTP client that trusts only the CA the child wrote.
// Tests take addresses, delegation IDs and CNAME targets from printed_ and hand them to the
// agent's client and DNS code. Both printed_ and client_ are unusable until Start has succeeded,
// so tests wrap that call in ASSERT_NO_FATAL_FAILURE. Tests of the command line use Run alone and
// wait for the exit.
const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_FAKE_PLATFORM_PROGRAM);
// The program takes its key from a file, so any non-blank line of at most 4096 bytes would do;
// what matters is that the file and the X-Api-Key header carry the same value.
constexpr std::string_view kKey = "crv_demo.corvane-demo-key";

// A file that cannot be opened gives an empty string, not an error. Start relies on this while
// polling, because the child may have written nothing yet. It also means that a comparison with ""
// does not tell an empty file from an absent one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the program printed, by the first word of each line: "listening" and "delegation"
// lines split into their key=value pairs.
struct Printed {
  // Merged from two lines, so it ends up with the keys "api" and "dns".
  std::map<std::string, std::string> listening;
  // One map per line, in the order the program was given its names; the keys are domain, id,
  // api_base and cname_target.
  std::vector<std::map<std::string, std::string>> delegations;
  // The program prints this line last, so once it is set the address and delegation lines before
  // it have been read too.
  bool ready = false;
};

Printed Parse(const std::string& text) {
  Printed out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "ready") out.ready = true;
    std::map<std::string, std::string> pairs;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      // Cuts at the first '=', so a value may itself contain one; words without '=' are ignored.
      if (eq != std::string::npos) pairs[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (first == "listening") out.listening.insert(pairs.begin(), pairs.end());
    if (first == "delegation") out.delegations.push_back(pairs);
  }
  return out;
}

class FakePlatformProgramTest : public ::testing::Test {
 protected:
  // Returns once the child is started; waiting is up to the caller. Each run names the same two
  // output files in dir_, so a test that runs several children must wait for one and read its
  // output before it starts the next.
  base::Result<platform::Process> Run(std::vector<std::string> args) {
    return platform::Process::Start({.program = std::string(kProgram),
                                     .args = std::move(args),
                                     .stdout_path = dir_.Join("stdout"),
                                     .stderr_path = dir_.Join("stderr")});
  }

  // Starts the program with the demo key and waits (in real time, at most 10 s) for "ready".
  void Start(std::vector<std::string> extra = {}) {
    // The newline is not part of the key: the program reads the first line and trims it, so
    // requests send kKey without it.
    ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("key"), std::string(kKey) + "\n"));
    std::vector<std::string> args = {"--api-key-file", dir_.Join("key"), "--ca-file",
                                     dir_.Join("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = Run(args);
    ASSERT_TRUE(process.has_value()) << process.error().message();
    process_.emplace(std::move(*process));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Parses the whole file afresh on each pass, so a half-written line seen once does no harm:
    // the next pass replaces printed_ entirely.
    while (!(printed_ = Parse(ReadText(dir_.Join("stdout")))).ready) {
      // The outer result says whether the query worked, the inner one whether the child has ended.
      // Checking it on each pass reports a child that failed at start-up at once, with its stderr,
      // instead of after the full 10 seconds.
      auto ended = process_->TryWait();
      ASSERT_TRUE(ended.has_value() && !ended->has_value())
          << "the program ended early: " << ReadText(dir_.Join("stderr"));
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no \"ready\" line";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must come after the loop: the program writes the CA file before it prints "ready", so only
    // now is the file sure to be complete. With only_extra_roots, a request succeeds only if the
    // server's certificate chains to that CA.
    auto http = platform::NewHttpClient(
        {.extra_roots_pem = ReadText(dir_.Join("ca.pem")), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value()) << http.error().message();
    client_.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
    client_.Version = "1.0.0";
  }

  // The [] operator adds an empty entry when the key is absent, so this cannot be const, and
  // before Start it returns an empty string.
  std::string API() { return printed_.listening["api"]; }

  // Declared first and so destroyed last, after client_ and process_, which use the files in it.
  platform::testing::TempDir dir_;
  // Empty until Start has launched the child. It is destroyed after client_, so the fixture's
  // client goes away before the process handle does.
  std::optional<platform::Process> process_;
  Printed printed_;
  cloud::Client client_;
  base::Context ctx_ = base::Context::Background();
};

// The program handles --help while it reads its arguments, before it checks for required options,
// so no key or CA file is needed here.
TEST_F(FakePlatformProgramTest, HelpNamesEveryOption) {
  auto process = Run({"--help"});
  ASSERT_TRUE(process.has_value()) << process.error().message();
  auto status = process->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string help = ReadText(dir_.Join("stdout"));
  // The last six entries are not options but the beginnings of output lines: the usage text must
  // also document the format that readers of stdout depend on.
  for (const char* option :
       {"--api-key-file", "--ca-file", "--name", "--dns-port", "--update-request",
        "listening api=", "listening dns=", "delegation domain=", "update-request-status id=",
        "install-token-exchange", "report route="}) {
    EXPECT_THAT(help, HasSubstr(option));
  }
}

// Each case must end with status 2, the program's code for unusable arguments or key file; status
// 1 is kept for failures after those checks. A case that was wrongly accepted would start serving,
// and the unbounded Wait below would hang.
TEST_F(FakePlatformProgramTest, RefusesUnusableInvocations) {
  // Written without a newline, unlike in Start: a key file may end right after the key.
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("key"), std::string(kKey)));
  // Only the first line counts, and here it is empty.
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("empty"), "\n  \n"));
  // The program's limit is 4096 bytes. It reads up to 4097, so a 5000-byte file is seen to be over
  // the limit without being read whole.
  ASSERT_TRUE(platform::testing::WriteFile(dir_.Join("huge"), std::string(5000, 'k')));
  const std::string key = dir_.Join("key");
  const std::string ca = dir_.Join("ca.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A fragment of the expected message on stderr.
    const char* says;
  };
  // Several cases sit just past a limit: a label of 64 characters where 63 are allowed, port 65536
  // where 65535 is the highest. The 20-digit port must be stopped by the check for at most five
  // digits, because std::stoul would throw on it. "a.test." fails because the final dot leaves an
  // empty last label. The name with a line break would otherwise put a false "ready" line into the
  // output that Parse reads.
  const Case cases[] = {
      {"no options", {}, "required"},
      {"unknown option", {"--api-key-file", key, "--ca-file", ca, "--port", "1"}, "unknown"},
      {"option without value", {"--api-key-file", key, "--ca-file"}, "needs a value"},
      {"missing key file", {"--api-key-file", dir_.Join("none"), "--ca-file", ca}, "no API key"},
      {"blank key file", {"--api-key-file", dir_.Join("empty"), "--ca-file", ca}, "no API key"},
      {"key file too long", {"--api-key-file", dir_.Join("huge"), "--ca-file", ca}, "no API key"},
      {"name with a space",
       {"--api-key-file", key, "--ca-file", ca, "--name", "a b.test"},
       "not a plain DNS name"},
      {"name with an empty label",
       {"--api-key-file", key, "--ca-file", ca, "--name", "a..test"},
       "plain"},
      {"name ending in a dot",
       {"--api-key-file", key, "--ca-file", ca, "--name", "a.test."},
       "plain"},
      {"label of 64 characters",
       {"--api-key-file", key, "--ca-file", ca, "--name", std::string(64, 'a') + ".test"},
       "plain"},
      {"name climbing up", {"--api-key-file", key, "--ca-file", ca, "--name", "../x"}, "plain"},
      {"dns port not a number",
       {"--api-key-file", key, "--ca-file", ca, "--dns-port", "53x"},
       "not a port number"},
      {"dns port zero", {"--api-key-file", key, "--ca-file", ca, "--dns-port", "0"}, "port"},
      {"dns port too large",
       {"--api-key-file", key, "--ca-file", ca, "--dns-port", "65536"},
       "port"},
      {"dns port far too large",
       {"--api-key-file", key, "--ca-file", ca, "--dns-port", "99999999999999999999"},
       "port"},
      {"name with a line break",
       {"--api-key-file", key, "--ca-file", ca, "--name", "a.test\nready"},
       "plain"},
      {"update request without version",
       {"--api-key-file", key, "--ca-file", ca, "--update-request",
        "6f1d2c3b-4a59-4e68-8b7a-0c1d2e3f4a5b"},
       "ID=VERSION"},
      {"update request with a quote",
       {"--api-key-file", key, "--ca-file", ca, "--update-request",
        "6f1d2c3b-4a59-4e68-8b7a-0c1d2e3f4a5b=1.8.0\""},
       "ID=VERSION"},
      {"update request ID not a UUID",
       {"--api-key-file", key, "--ca-file", ca, "--update-request", "x=1.8.0"},
       "ID=VERSION"},
  };
  for (const Case& c : cases) {
    auto process = Run(c.args);
    ASSERT_TRUE(process.has_value()) << c.name;
    auto status = process->Wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, 2) << c.name;
    EXPECT_THAT(ReadText(dir_.Join("stderr")), HasSubstr(c.says)) << c.name;
    // Addresses are printed only once the servers run, so a refused start must leave stdout empty
    // for whoever reads it.
    EXPECT_EQ(ReadText(dir_.Join("stdout")), "") << c.name;
  }
}

TEST_F(FakePlatformProgramTest, ServesTheDemoAndStopsOnTerminate) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(API(), ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_THAT(printed_.listening["dns"], ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(ReadText(dir_.Join("ca.pem")), ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  // Without --name the program falls back to its two built-in names, in this order.
  ASSERT_EQ(printed_.delegations.size(), 2u);
  EXPECT_EQ(printed_.delegations[0]["domain"], "www.demo.test");
  EXPECT_EQ(printed_.delegations[1]["domain"], "demo.test");

  // The identity route accepts the demo key, as the agent's registration checks it, and no other.
  EXPECT_TRUE(cloud::Validate(client_, ctx_, API(), base::SecretBuffer(kKey)).has_value());
  auto refused = cloud::Validate(client_, ctx_, API(), base::SecretBuffer("crv_demo.other"));
  ASSERT_FALSE(refused.has_value());
  // Checked before the next line dereferences the pointer. It also tells an HTTP answer from a
  // transport failure, which would carry no status.
  ASSERT_NE(refused.error().As<cloud::HTTPError>(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().As<cloud::HTTPError>()->Status, 401);

  // The private CA offer: one active CA that validates as the agent's client reads it.
  auto offered = cloud::PrivateCAs(client_, ctx_, API(), base::SecretBuffer(kKey));
  ASSERT_TRUE(offered.has_value()) << offered.error().message();
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].Status, "active");

  // The delegation's credential, then a TXT value published through its API.
  std::map<std::string, std::string> printed = printed_.delegations[0];
  // The fake's credential route ignores the request body, so the assignment ID and revision may be
  // any values the client accepts.
  auto credential = cloud::DNSDelegationCredential(
      client_, ctx_, API(), base::SecretBuffer(kKey), printed["id"],
      {.AssignmentID = "3f2a9c1e-5b7d-4e08-a6c3-9d1b2e4f6a70", .Revision = 1});
  ASSERT_TRUE(credential.has_value()) << credential.error().message();
  EXPECT_EQ(credential->DelegationID, printed["id"]);
  EXPECT_EQ(credential->CNAMETarget, printed["cname_target"]);
  // Initialized by position, so the order ID, domain, API base, CNAME target must follow the
  // fields of config::Delegation.
  const config::Delegation delegation{printed["id"], printed["domain"], printed["api_base"],
                                      printed["cname_target"]};
  // Authenticates with the secret just fetched, not with kKey: the delegation's TXT routes have a
  // credential of their own.
  auto put =
      client_.Call(ctx_, "PUT", dns01::delegationURL(delegation), credential->Secret,
                   cloud::Input::JSON(dns01::TXTValues{{"token-value-1"}}), cloud::Output(), false);
  ASSERT_TRUE(put.has_value()) << put.error().message();

  // Pebble asks for the challenge name and follows the CNAME to the delegation's target.
  auto answer = dns01::NetworkExchange(
      ctx_, dns01::Query("_acme-challenge.www.demo.test", dns01::RRType::TXT, false),
      printed_.listening["dns"]);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->authoritative);
  std::vector<std::string> txt;
  for (const dns01::Record& r : answer->answer) {
    // An answer that follows a CNAME can carry that record too, so only TXT records are looked at.
    // Their owner must be the delegation's target, not the name that was asked.
    if (r.type == static_cast<uint16_t>(dns01::RRType::TXT)) {
      // The printed target has no final dot, while names from DNS messages are compared in their
      // absolute form.
      EXPECT_TRUE(dns01::SameName(r.name, printed["cname_target"] + "."));
      txt.insert(txt.end(), r.strings.begin(), r.strings.end());
    }
  }
  EXPECT_THAT(txt, ElementsAre("token-value-1"));

  // The delegation's API refuses the demo key: only its own credential writes it.
  auto wrong = client_.Call(ctx_, "DELETE", dns01::delegationURL(delegation),
                            base::SecretBuffer(kKey), cloud::Input(), cloud::Output(), false);
  EXPECT_FALSE(wrong.has_value());

  // A body past the fake's cap is refused unread rather than held in memory. (The agent's own
  // client refuses to send one, so the request goes out directly.)
  const std::string huge(17 << 20, ' ');
  auto refused_body = client_.HTTP->Do(
      ctx_, {.method = "POST",
             .url = API() + "/api/v1/agents/heartbeat",
             .headers = {{"X-Api-Key", std::string(kKey)}, {"Content-Type", "application/json"}},
             .body = huge});
  // The refusal must arrive as a normal HTTP answer, not as a broken connection, or there would be
  // no status to check.
  ASSERT_TRUE(refused_body.has_value()) << refused_body.error().message();
  EXPECT_EQ(refused_body->status, 413);

  client_.HTTP.reset();  // closes pooled connections, which would keep a server thread busy
  ASSERT_TRUE(process_->Terminate().has_value());
  auto status = process_->WaitFor(base::kSecond * 10);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "still running after SIGTERM";
  // Separates an orderly exit from death by the signal: had the program not held SIGTERM for its
  // own wait, the default action would have killed it and no exit code would exist.
  EXPECT_TRUE((*status)->exited) << "ended by signal " << (*status)->signal;
  EXPECT_EQ((*status)->code, 0);
  EXPECT_THAT(ReadText(dir_.Join("stderr")), HasSubstr("stopping (terminate)"));
}

// An update request in the heartbeat answer, and its status reports printed one line each.
TEST_F(FakePlatformProgramTest, HandsOutAnUpdateRequestAndPrintsItsReports) {
  // Lower case, while the command line below passes the same ID in upper case: the program must
  // lower it both in the heartbeat answer and in the path of the status route.
  constexpr std::string_view kID = "6f1d2c3b-4a59-4e68-8b7a-0c1d2e3f4a5b";
  ASSERT_NO_FATAL_FAILURE(
      Start({"--update-request", "6F1D2C3B-4A59-4E68-8B7A-0C1D2E3F4A5B=1.8.0"}));
  auto beat = cloud::HeartbeatWith(client_, ctx_, API(), base::SecretBuffer(kKey),
                                   {.ComputerName = "host-a"});
  ASSERT_TRUE(beat.has_value()) << beat.error().message();
  ASSERT_TRUE(beat->UpdateRequest.has_value());
  EXPECT_EQ(beat->UpdateRequest->ID, kID);
  EXPECT_EQ(beat->UpdateRequest->TargetVersion, "1.8.0");

  // This route exists only because --update-request was given.
  auto reported = cloud::ReportUpdateRequest(
      client_, ctx_, API(), base::SecretBuffer(kKey), kID,
      {.State = "refused",
       .ReasonCode = "already-current",
       .Reason = "This agent already runs 1.8.0.",
       .RunningVersion = "1.8.0",
       .TargetVersion = "1.8.0",
       .ReportedAt = base::Time::Date(2026, 3, 2)});
  ASSERT_TRUE(reported.has_value()) << reported.error().message();
  // Read at once, without polling, because the program flushes the line before it answers the
  // request. The expected text ends with a newline, so the body must end its line.
  EXPECT_THAT(ReadText(dir_.Join("stdout")),
              HasSubstr("update-request-status id=" + std::string(kID) +
                        R"( body={"state":"refused","reason_code":"already-current",)"
                        R"("reason":"This agent already runs 1.8.0.","running_version":"1.8.0",)"
                        R"("target_version":"1.8.0","reported_at":"2026-03-02T00:00:00Z"}
)"));
}

// Covers the accepting side of the name checks: mixed case is lowered, and a label of exactly 63
// characters passes where 64 is refused.
TEST_F(FakePlatformProgramTest, NamesGivenReplaceTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"--name", "Shop.Example.Test", "--name", std::string(63, 'x') + ".test"}));
  // Two, not four: the built-in names are used only when no --name is given.
  ASSERT_EQ(printed_.delegations.size(), 2u);
  EXPECT_EQ(printed_.delegations[0]["domain"], "shop.example.test");
  EXPECT_EQ(printed_.delegations[1]["domain"], std::string(63, 'x') + ".test");
  for (auto& printed : printed_.delegations) {
    // Asking for the CNAME type itself returns just that record, with nothing followed to the
    // target, hence the exact count below.
    auto answer = dns01::NetworkExchange(
        ctx_, dns01::Query("_acme-challenge." + printed["domain"], dns01::RRType::CNAME, false),
        printed_.listening["dns"]);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(answer->answer.size(), 1u) << printed["domain"];
    EXPECT_TRUE(dns01::SameName(answer->answer[0].data, printed["cname_target"] + "."));
  }
}

// The agent's own propagation checks against the program's DNS server: the recursive queries
// find each zone's NS record and the server's address, then the server is asked directly, without
// recursion, and must answer authoritatively. The checks ask authoritative servers on port 53,
// where the demo runs this server; here its own port stands in for it.
TEST_F(FakePlatformProgramTest, AnswersTheAgentsPropagationChecks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string dns = printed_.listening["dns"];
  // Holds the servers as the lookup named them, before the port is swapped.
  std::vector<std::string> asked;
  // The program plays both parts here: it is the resolver in Servers and the authoritative server
  // that the lookup then finds through the NS and A records.
  const dns01::DNSLookup lookup{
      .Servers = {dns},
      .Exchange =
          [&](const base::Context& ctx, const dns01::Message& query, std::string_view server) {
            asked.emplace_back(server);
            return dns01::NetworkExchange(ctx, query, server == "127.0.0.1:53" ? dns : server);
          },
      .LocalServers = {},
      .Log = {}};
  for (auto& printed : printed_.delegations) {
    auto target = lookup.CNAME(ctx_, "_acme-challenge." + printed["domain"]);
    ASSERT_TRUE(target.has_value()) << printed["domain"] << ": " << target.error().message();
    EXPECT_EQ(*target, printed["cname_target"] + ".");
  }
  // Every authoritative question went to the zone's server as its address record names it.
  EXPECT_THAT(asked, ::testing::Contains("127.0.0.1:53"));

  std::map<std::string, std::string> printed = printed_.delegations[1];
  auto credential = cloud::DNSDelegationCredential(
      client_, ctx_, API(), base::SecretBuffer(kKey), printed["id"],
      {.AssignmentID = "3f2a9c1e-5b7d-4e08-a6c3-9d1b2e4f6a70", .Revision = 1});
  ASSERT_TRUE(credential.has_value()) << credential.error().message();
  const config::Delegation delegation{printed["id"], printed["domain"], printed["api_base"],
                                      printed["cname_target"]};
  // Must fail before the PUT; otherwise the success below would not show that the PUT published
  // the value.
  EXPECT_FALSE(lookup.TXT(ctx_, printed["cname_target"], "value-2").has_value());
  auto put =
      client_.Call(ctx_, "PUT", dns01::delegationURL(delegation), credential->Secret,
                   cloud::Input::JSON(dns01::TXTValues{{"value-2"}}), cloud::Output(), false);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto published = lookup.TXT(ctx_, printed["cname_target"], "value-2");
  EXPECT_TRUE(published.has_value()) << published.error().message();
  client_.HTTP.reset();
}

TEST_F(FakePlatformProgramTest, ADNSPortTakenIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string dns = printed_.listening["dns"];
  const std::string port = dns.substr(dns.rfind(':') + 1);
  // A folder of its own keeps the second program from overwriting the CA and output files of the
  // first, which is still running. Run cannot be used for the same reason, as it writes into dir_.
  platform::testing::TempDir other;
  auto second = platform::Process::Start({.program = std::string(kProgram),
                                          .args = {"--api-key-file", dir_.Join("key"), "--ca-file",
                                                   other.Join("ca.pem"), "--dns-port", port},
                                          .stdout_path = other.Join("stdout"),
                                          .stderr_path = other.Join("stderr")});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Bounded, because a second program that did get the port would serve until told to stop.
  auto status = second->WaitFor(base::kSecond * 10);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "still running";
  EXPECT_TRUE((*status)->exited);
  // Status 1, not 2: the arguments are well formed, and the failure comes from an exception while
  // the server is being built. That happens before anything is printed, so stdout stays empty.
  EXPECT_EQ((*status)->code, 1);
  EXPECT_THAT(ReadText(other.Join("stderr")), HasSubstr("cannot serve DNS on 127.0.0.1:" + port));
  EXPECT_EQ(ReadText(other.Join("stdout")), "");
  client_.HTTP.reset();
}

}  // namespace
}  // namespace corvane::testing

// The check right after an installation for the platform's remembered probes, over the fake
// platform: the recheck request, a platform without rechecks, fewer endpoints released than
// asked for, a missing platform key and a result report that fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/post_install_recheck.h"
#include "agent/delivery/post_install_recheck_test_util.h"
#include "agent/scans/managed_test_util.h"
#include "base/json/reader.h"
#include "testing/fake_platform.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace pki = corvane::testing;

constexpr char kRecheckPath[] = "/api/v1/internal-endpoints/recheck";

// The zero-padded number makes text order match numeric order: 2 becomes "...000000000002" and
// sorts before "...000000000010". The test of the sorted request relies on this.
std::string EndpointID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
std::string ResultPath(int n) { return "/api/v1/internal-endpoints/" + EndpointID(n) + "/result"; }

// Starts one server that presents the new certificate and builds both sides of a recheck around
// it: the endpoints the agent remembers and the rows the fake platform releases. A test calls
// Remember, queues the platform's answers, runs Recheck and then compares Events.
class PostInstallRecheckPlatformTest : public testing::RecheckFixture {
 protected:
  void SetUp() override {
    RecheckFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the check is repeated
    // here; Serve would otherwise read files named by a state that was never filled.
    if (HasFatalFailure()) return;
    port_ = Serve(Generation::kNew);
    ASSERT_NE(port_, 0);
    UsePolicy({});
  }

  // Remembers endpoints 1..count for "localhost", and one that covers no name.
  void Remember(int count) {
    std::vector<cloud::ManagedEndpoint> endpoints;
    // Counting down hands the endpoints over in reverse order, so sorted IDs in the request can't
    // simply come from the input order. The upper-case host has to match the certificate's
    // "localhost".
    for (int n = count; n >= 1; --n) {
      endpoints.push_back({.ID = EndpointID(n), .Hostname = "LOCALHOST", .Port = 443});
    }
    // This endpoint must never count: after Remember(5) the expected event speaks of 5 probes, not
    // 6.
    endpoints.push_back({.ID = EndpointID(99), .Hostname = "other.example.test", .Port = 443});
    agent_->rememberManagedEndpoints(endpoints);
  }
  // The recheck answer releasing endpoints `first`..`last` at the s_server.
  pki::FakeAnswer Released(int first, int last) {
    std::vector<std::string> rows;
    for (int n = first; n <= last; ++n) {
      rows.push_back(fmt::format(
          R"({{"id":"{}","hostname":"127.0.0.1","port":{},"label":"probe {}",)"
          R"("lease_token":"10000000-0000-4000-8000-{:012d}","lease_expires_at":"{}"}})",
          EndpointID(n), port_, n, n, clock_.Now().Add(10min).Format()));
    }
    return {.body = "[" + fmt::format("{}", fmt::join(rows, ",")) + "]"};
  }
  void Recheck() {
    Advancing([&] {
      postInstallRecheck(*agent_, base::Context::Background(), config_, certificate_, state_);
      return 0;
    });
  }
  std::vector<std::string> Events() { return testing::EventsOf(*agent_, "web"); }
  // The detail of a local monitor ("localhost") or a released endpoint ("127.0.0.1") serving the
  // new certificate.
  std::string Served(std::string_view host = "localhost") {
    return std::string(host) + ":" + std::to_string(port_) +
           ": serving the new certificate";
  }

  int port_ = 0;
};

// Of 25 covered endpoints 20 are asked for and 1 is released, which gives the 19 in the event. The
// five beyond the limit of twenty are not counted there.
TEST_F(PostInstallRecheckPlatformTest, SendsTheFirstTwentyCoveredIDsSorted) {
  Remember(25);
  platform_.Answer("POST", kRecheckPath, Released(1, 1));
  platform_.Answer("POST", ResultPath(1), {.body = "{}"});
  Recheck();

  auto requests = platform_.Requests("POST", kRecheckPath);
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> ids;
  for (int n = 1; n <= 20; ++n) ids.push_back("\"" + EndpointID(n) + "\"");
  auto body = base::json::Parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  // The twenty endpoints share one host, so "hostnames" holds it once and in lower case, while
  // "endpoint_ids" lists 1 to 20 in ascending order.
  auto expected = base::json::Parse(
      fmt::format(R"({{"computer_name":"host-a","endpoint_ids":[{}],"hostnames":["localhost"],)"
                  R"("reason":"certificate_installed","renewal_id":"web",)"
                  R"("certificate_thumbprint":"{}"}})",
                  fmt::join(ids, ","), Thumbprint(Generation::kNew)));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*body, *expected) << requests[0].body;
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                "post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after "
                "installation: " + Served("127.0.0.1") +
                "; 19 Cloud-assigned probe(s) were not released for an immediate re-check"}));
}

TEST_F(PostInstallRecheckPlatformTest, Outcomes) {
  // "{S}" and "{P}" stand for the local monitor's and a released endpoint's detail when they
  // serve the new certificate.
  struct Case {
    std::string name;
    std::optional<std::pair<int, int>> released;  // else the platform answers 405
    // When false, the platform's key is removed from the agent's secrets before the recheck.
    bool key;
    std::vector<std::string> events;
    // Part of a log message that must occur exactly once; when empty, the log is not looked at.
    std::string warning;
  } cases[] = {
      {"no rechecks on the platform", std::nullopt, true,
       {"post-install-recheck-skipped: 5 Cloud-assigned TLS probe(s) cover this certificate, but "
        "the platform does not offer on-demand re-checks yet; they refresh on their regular "
        "schedule",
        "post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after installation: {S}"},
       ""},
      {"3 of 5 released", std::pair{1, 3}, true,
       {"post-install-recheck: Re-checked 4 monitored TLS endpoint(s) after installation: {S}; "
        "{P}; {P}; {P}; 2 Cloud-assigned probe(s) were not released for an immediate re-check"},
       ""},
      {"no key", std::pair{1, 3}, false,
       {"post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after installation: {S}"},
       "Post-install re-check of Cloud assignments skipped: platform credential is not "
       "configured"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    NextDir();
    // Calls the setup of the lowest fixture directly. The certificate, its state and the running
    // server from the first setup stay in use, so no case issues again or starts another server,
    // and port_ remains valid.
    PlatformAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    UsePolicy({});
    // The local monitor adds one to the released endpoints: with 3 of 5 released the event counts
    // 1 + 3 = 4 checks and 5 - 3 = 2 probes not released.
    config_.monitors = {{.id = "m", .host = "localhost", .port = port_, .notes = "",
                         .enabled = true}};
    Remember(5);
    if (!k.key) {
      ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + platform_.Origin()));
    }
    // The answer is queued in the case without a key too. If the agent asked the platform anyway,
    // released endpoints would appear in the event and the comparison would fail.
    platform_.Answer("POST", kRecheckPath,
                     k.released ? Released(k.released->first, k.released->second)
                                : pki::FakeAnswer{.status = 405, .body = "{}"});
    for (int n = 1; n <= 5; ++n) platform_.Answer("POST", ResultPath(n), {.body = "{}"});
    Recheck();
    // The details contain the server's port, which is known only at run time, so the placeholders
    // are filled in here. Each search starts from the beginning and ends because the inserted text
    // holds no placeholder.
    for (std::string& e : k.events) {
      for (size_t at; (at = e.find("{S}")) != std::string::npos;) e.replace(at, 3, Served());
      for (size_t at; (at = e.find("{P}")) != std::string::npos;) {
        e.replace(at, 3, Served("127.0.0.1"));
      }
    }
    EXPECT_EQ(Events(), k.events);
    if (!k.warning.empty()) {
      EXPECT_EQ(log_->With(k.warning).size(), 1u);
    }
  }
}

// With neither a local monitor nor a key there is nothing to check, yet the summary event is still
// expected, with a count of 0 and nothing after the colon. No recheck request may reach the
// platform.
TEST_F(PostInstallRecheckPlatformTest, MissingKeyWithOnlyPlatformEndpoints) {
  Remember(2);
  ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + platform_.Origin()));
  Recheck();
  EXPECT_EQ(Events(), (std::vector<std::string>{"post-install-recheck: Re-checked 0 monitored "
                                                "TLS endpoint(s) after installation: "}));
  EXPECT_TRUE(platform_.Requests("POST", kRecheckPath).empty());
}

// The platform refuses the result with status 400. The failure becomes an event of its own, placed
// before the summary, and the endpoint still counts as checked.
TEST_F(PostInstallRecheckPlatformTest, FailedResultReportKeepsTheObservation) {
  Remember(1);
  platform_.Answer("POST", kRecheckPath, Released(1, 1));
  platform_.Answer("POST", ResultPath(1), {.status = 400, .body = "{}"});
  Recheck();
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  // Only the beginning is compared, because the rest is the text of the reporting error.
  EXPECT_TRUE(events[0].starts_with("post-install-recheck-failed: Cloud-assigned TLS probe "
                                    "result for 127.0.0.1 could not be reported: "))
      << events[0];
  EXPECT_EQ(events[1], "post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after "
                       "installation: " + Served("127.0.0.1"));
  // The mutex is held across both reads of the agent's state. The inventory entry carries the
  // platform's endpoint ID as its monitor ID, which shows that the observation was stored despite
  // the refused report.
  std::lock_guard lock(agent_->mu);
  ASSERT_EQ(agent_->stateLocked().inventory.size(), 1u);
  EXPECT_EQ(agent_->stateLocked().inventory[0].monitor_id, EndpointID(1));
}

}  // namespace
}  // namespace corvane::agent

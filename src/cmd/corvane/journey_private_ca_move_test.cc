// A private CA that retires, through the running service: `corvane run` registered with the fake
// platform (platform_agent_peer.h) issues a certificate from the offered CA; the platform then
// marks that CA retiring. A successor with the same root takes the certificate over by itself,
// and the next certificate comes from the successor; a successor with another root waits for
// `private-ca accept-rotation`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "config/config.h"
#include "config/test_configs.h"
#include "privateca/ca.h"
#include "testing/fake_platform.h"
#include "testing/fake_private_ca.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr std::string_view kCAListPath = "/api/v1/private-cas/agent/all";
// The successor of the certificate's CA: the same issuing CA and root under another id.
constexpr std::string_view kSameRootID = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
// A second retiring CA and its successor, which has a root of its own.
constexpr std::string_view kOtherRetiringID = "2e4a6c8e-0b1d-4f3a-9c5e-7d9b1f3a5c7e";
constexpr std::string_view kOtherRootID = "3f5b7d9f-1c2e-4a4b-8d6f-8e0a2c4b6d8f";

std::string IssuePath(std::string_view ca_id) {
  return "/api/v1/private-cas/" + std::string(ca_id) + "/issue";
}

class PrivateCAMoveJourney : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    first_ = Record(first_ca_);
    other_retiring_ = Record(other_retiring_ca_);
    successor_ = Record(other_root_ca_);
    same_root_ = first_;
    same_root_.ID = std::string(kSameRootID);
    same_root_.Label = "Successor CA";

    // Each CA signs with its own issuing certificate; the same-root successor with the first CA's
    // and under its own id.
    platform_.Handle("POST", IssuePath(first_.ID),
                     [this](const corvane::testing::FakeRequest& r) { return first_ca_.Issue(r); });
    platform_.Handle("POST", IssuePath(kSameRootID),
                     [this](const corvane::testing::FakeRequest& r) {
                       corvane::testing::FakeAnswer answer = first_ca_.Issue(r);
                       for (size_t at = answer.body.find(first_.ID); at != std::string::npos;
                            at = answer.body.find(first_.ID, at)) {
                         answer.body.replace(at, first_.ID.size(), kSameRootID);
                       }
                       return answer;
                     });
    platform_.Handle(
        "POST", IssuePath(kOtherRootID),
        [this](const corvane::testing::FakeRequest& r) { return other_root_ca_.Issue(r); });
    Offer({first_, other_retiring_});
    PlatformAgentPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    const ClientRun refreshed = ClientWhenNotBusy({"private-ca", "refresh"});
    ASSERT_EQ(refreshed.code, 0) << refreshed.err << refreshed.out;
    config::Config current;
    ASSERT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), current));
    current.certificates = {Certificate("internal", first_.ID),
                            Certificate("partner", other_retiring_.ID)};
    ASSERT_TRUE(
        platform::testing::WriteFile(tmp_.Join("config.json"), base::json::Marshal(current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
    ASSERT_EQ(applied.code, 0) << applied.err;
  }

  static privateca::CA Record(const corvane::testing::FakePrivateCA& ca) {
    privateca::CA record;
    EXPECT_TRUE(base::json::DecodeLenient(ca.RecordJSON(), record));
    return record;
  }
  static privateca::CA Retiring(privateca::CA ca, std::string_view successor) {
    ca.Status = "retiring";
    ca.SuccessorCAID = std::string(successor);
    return ca;
  }
  void Offer(const std::vector<privateca::CA>& cas) {
    std::string body = "[";
    for (const privateca::CA& ca : cas) {
      body += (body.size() > 1 ? "," : "") + base::json::Marshal(ca);
    }
    platform_.Answer("GET", std::string(kCAListPath), {.body = body + "]"});
  }
  config::Certificate Certificate(std::string id, std::string_view ca_id) {
    config::Certificate certificate = config::fixtures::PrivateCACertificate(std::move(id));
    certificate.private_ca->api_base = platform_.Origin();
    certificate.private_ca->ca_id = base::ToLowerASCII(ca_id);
    certificate.domains = {certificate.id + ".internal.example"};
    certificate.key_type = "ec256";
    return certificate;
  }

  // The CA the configuration names for certificate `id`.
  std::string CAOf(std::string_view id) {
    config::Config current;
    EXPECT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), current));
    for (const config::Certificate& c : current.certificates) {
      if (c.id == id && c.private_ca) return c.private_ca->ca_id;
    }
    return {};
  }

  // Queues the certificate command (`certificates issue ID`, ...) and waits for its job to end:
  // the job's final phase and error.
  std::string RunJob(std::vector<std::string> words) {
    words.push_back("--json");
    const ClientRun queued = ClientWhenNotBusy(words);
    EXPECT_EQ(queued.code, 0) << queued.err;
    auto answer = base::json::Parse(queued.out);
    const base::json::Value* id = answer ? answer->Find("id") : nullptr;
    if (id == nullptr) {
      ADD_FAILURE() << "no job ID: " << queued.out;
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const ClientRun got = Client({"jobs", "get", id->text(), "--json"});
      auto job = base::json::Parse(got.out);
      const base::json::Value* phase = job ? job->Find("phase") : nullptr;
      if (phase != nullptr && phase->text() != "queued" && phase->text() != "running") {
        const base::json::Value* error = job->Find("error");
        return phase->text() + (error != nullptr ? ": " + error->text() : "");
      }
      if (std::chrono::steady_clock::now() > deadline) return "unfinished: " + got.out + got.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  corvane::testing::FakePrivateCA first_ca_{
      {.now = base::SystemClock().Now(), .label = "First CA"}};
  corvane::testing::FakePrivateCA other_retiring_ca_{
      {.now = base::SystemClock().Now(), .id = std::string(kOtherRetiringID), .label = "Old CA"}};
  corvane::testing::FakePrivateCA other_root_ca_{
      {.now = base::SystemClock().Now(), .id = std::string(kOtherRootID), .label = "New Root CA"}};
  privateca::CA first_, other_retiring_, successor_, same_root_;
};

TEST_F(PrivateCAMoveJourney, ASameRootMoveAppliesItselfAnotherRootWaitsForTheAdministrator) {
  EXPECT_EQ(RunJob({"certificates", "issue", "internal"}), "completed");
  EXPECT_THAT(platform_.Requests("POST", IssuePath(first_.ID)), SizeIs(1));

  // The platform retires both CAs; the service learns it from its next probe of the offer.
  Offer({Retiring(first_, kSameRootID), same_root_, Retiring(other_retiring_, kOtherRootID),
         successor_});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CAOf("internal") != kSameRootID && std::chrono::steady_clock::now() < deadline) {
    (void)Client({"private-ca", "refresh"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(CAOf("internal"), kSameRootID) << testing::ReadText(tmp_.Join("service.out"));
  EXPECT_EQ(CAOf("partner"), kOtherRetiringID);

  // The next certificate comes from the successor, which the issuance engine takes because the
  // move is journalled.
  EXPECT_EQ(RunJob({"certificates", "force-renew", "internal"}), "completed");
  EXPECT_THAT(platform_.Requests("POST", IssuePath(kSameRootID)), SizeIs(1));
  EXPECT_THAT(platform_.Requests("POST", IssuePath(first_.ID)), SizeIs(1));

  const ClientRun logs = Client({"logs"});
  EXPECT_THAT(logs.out, HasSubstr("it chains to the same root, so relying parties keep trusting"));
  EXPECT_THAT(logs.out, HasSubstr("corvane private-ca accept-rotation partner"));

  // The other root moves only once an administrator accepts it.
  const ClientRun accepted = ClientWhenNotBusy({"private-ca", "accept-rotation", "partner"});
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(CAOf("partner"), kOtherRootID);
}

}  // namespace
}  // namespace corvane::cli

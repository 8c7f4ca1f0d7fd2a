// The managed-certificate block of the heartbeat: one record per configured certificate from its
// issuance state, renewal information, delivery record and deferral, and the block's order, cap
// and digest.
#include "agent/connection/managed_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "base/json/bind.h"
#include "base/json/writer.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// Full issuance states and renewal-information records the test sets; any other certificate has
// never been issued, and ids in `unreadable` fail to load.
class FullStateIssuance final : public testing::IssuanceStub {
 public:
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  // The managed status reads issuance through LoadFull, so this override fails; a path that came
  // here instead would lose its issuance data and show up in the expectations.
  base::Result<IssuanceState> Load(std::string_view) override {
    return base::Fail("not used by the managed status");
  }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }
  // Looks in `unreadable` before `states`, so an id present in both fails to load. An id in
  // neither gets a fresh state in phase "configured" with no generation or facts, which is how a
  // test describes a certificate that has not been issued.
  base::Result<acmeengine::State> LoadFull(std::string_view id) override {
    std::lock_guard lock(mu);
    if (unreadable.contains(std::string(id))) return base::Fail("state file is damaged");
    if (auto it = states.find(std::string(id)); it != states.end()) return it->second;
    acmeengine::State fresh;
    fresh.ID = std::string(id);
    fresh.Phase = "configured";
    return fresh;
  }
  std::optional<acmeengine::RenewalInfo> CurrentRenewalInfo(
      const acmeengine::State& state) override {
    std::lock_guard lock(mu);
    auto it = ari.find(state.ID);
    // Matching on the leaf fingerprint, not just the id, ties a record to one issuance. With the
    // state's leaf at 'a' repeated and a record for 'c' repeated, the id is found but the answer
    // is still none.
    if (it == ari.end() || it->second.Fingerprint != acmeengine::leafFingerprint(state)) {
      return std::nullopt;
    }
    return it->second;
  }

  // Both overrides above hold this while they read the three containers below.
  std::mutex mu;
  std::map<std::string, acmeengine::State> states;
  std::map<std::string, acmeengine::RenewalInfo> ari;
  std::set<std::string> unreadable;
};

// The validity runs 90 days, 1 March to 30 May. The renewal time falls 60.5 days in, at noon on 30
// April, so a record that mixed up the three times would fail its comparison.
const base::Time kNotBefore = base::Time::Date(2026, 3, 1);
const base::Time kNotAfter = base::Time::Date(2026, 5, 30);
const base::Time kNextRenewal = base::Time::Date(2026, 4, 30, 12, 0, 0);

// Sixty-four characters is the length of a hex SHA-256; the repeated character tells the leaves of
// different tests apart.
std::string FingerprintOf(char c) { return std::string(64, c); }

certificates::Facts LeafFacts(char fingerprint) {
  certificates::Facts facts;
  facts.SHA256 = FingerprintOf(fingerprint);
  facts.NotBefore = kNotBefore;
  facts.NotAfter = kNotAfter;
  return facts;
}

// The default generation g2 is the one the delivery and deferral tables treat as current. For
// "web" the file name becomes cert-web-g2.pem.
acmeengine::State IssuedState(std::string id, std::string generation = "g2") {
  acmeengine::State s;
  s.ID = std::move(id);
  s.Phase = "issued";
  s.Generation = std::move(generation);
  s.CertificateFile = "cert-" + s.ID + "-" + s.Generation + ".pem";
  s.Facts = LeafFacts('a');
  s.NextRenewal = kNextRenewal;
  return s;
}

// The state while the renewal to generation g3 is under way: g2 is still installed.
acmeengine::State RenewingState(std::string id) {
  // The top-level facts and renewal time stay unset, and the previous record has leaf 'b' where
  // IssuedState has 'a'. A status built from the top level would therefore show an empty
  // fingerprint rather than a plausible one.
  acmeengine::State s;
  s.ID = std::move(id);
  s.Phase = "ordering";
  s.Generation = "g3";
  acmeengine::IssuedRecord previous;
  previous.Generation = "g2";
  previous.CertificateFile = "cert-" + s.ID + "-g2.pem";
  previous.Facts = LeafFacts('b');
  previous.NextRenewal = kNextRenewal;
  s.Previous = previous;
  return s;
}

acmeengine::RenewalInfo AriRecord(char fingerprint) {
  acmeengine::RenewalInfo info;
  info.Fingerprint = FingerprintOf(fingerprint);
  info.WindowStart = base::Time::Date(2026, 4, 20);
  info.WindowEnd = base::Time::Date(2026, 4, 22);
  // This lies inside the window but differs from kNextRenewal, so the tests can tell that the
  // reported next renewal comes from the state and not from this time.
  info.SelectedAt = base::Time::Date(2026, 4, 21, 6, 0, 0);
  // The text is 623 characters long, 23 of prefix and 600 of filler, which puts it over the 512
  // the record keeps.
  info.ExplanationURL = "https://ca.example/why/" + std::string(600, 'x');
  info.CheckedAt = base::Time::Date(2026, 3, 2, 9, 0, 0);
  info.NextCheckAt = base::Time::Date(2026, 3, 2, 15, 0, 0);
  return info;
}

std::string Encoded(const cloud::ManagedCertificateStatus& item) {
  return base::json::Marshal(item);
}

class ManagedStatusTest : public ::testing::Test {
 protected:
  ManagedStatusTest() {
    config_ = config::fixtures::ValidConfig();
    // The plan has to be in the configuration and named by the certificate before DeliveryOf and
    // DeferralOf are called, since both hash the targets of the configuration as it stands at that
    // moment.
    config_.deployments.push_back(config::fixtures::PemPlan());
    config_.certificates[0].deployment_id = "web-plan";
  }
  const config::Certificate& Web() { return config_.certificates[0]; }
  cloud::ManagedCertificateStatus Item() {
    return managedCertificate(issuance_, deliveries_, deferrals_, config_, Web());
  }
  // The target hash comes from the same configuration that Item() passes on, so the delivery
  // counts for the current targets unless a test overwrites the hash.
  Delivery DeliveryOf(std::string generation, std::string phase) {
    Delivery d;
    d.generation = std::move(generation);
    d.target_hash = deliveryTargetHash(config_, Web());
    d.phase = std::move(phase);
    return d;
  }
  // Hashes the targets as DeliveryOf does. The time and the window source are the two values the
  // heartbeat must repeat for a deferred deployment.
  DeploymentDeferral DeferralOf(std::string generation) {
    DeploymentDeferral d;
    d.generation = std::move(generation);
    d.target_hash = deliveryTargetHash(config_, Web());
    d.deferred_until = base::Time::Date(2026, 3, 7, 1, 0, 0);
    d.window_source = "configuration";
    return d;
  }

  FullStateIssuance issuance_;
  config::Config config_;
  std::map<std::string, Delivery> deliveries_;
  std::map<std::string, DeploymentDeferral> deferrals_;
};

TEST_F(ManagedStatusTest, NeverIssuedCertificate) {
  // Comparing the whole text pins what is null and what is left out: the two times appear as null,
  // while the renewal-information block and the deferral members are missing altogether.
  EXPECT_EQ(
      Encoded(Item()),
      R"({"renewal_id":"web","fingerprint_sha256":"","not_after":null,)"
      R"("next_renewal_at":null,"renewal_basis":"lifetime","deployment":{"state":"pending"}})");
  // An unreadable state gives the same record.
  issuance_.unreadable.insert("web");
  EXPECT_EQ(Encoded(Item()), Encoded(managedCertificate(issuance_, {}, {}, config_, Web())));
}

TEST_F(ManagedStatusTest, IssuedCertificateWithItsRenewalInformation) {
  issuance_.states["web"] = IssuedState("web");
  issuance_.ari["web"] = AriRecord('a');
  // "installed" is a delivery phase; the heartbeat reports it under the wider state "deployed",
  // which is checked below.
  deliveries_["web"] = DeliveryOf("g2", "installed");
  const cloud::ManagedCertificateStatus item = Item();
  EXPECT_EQ(item.FingerprintSHA256, FingerprintOf('a'));
  EXPECT_EQ(item.NotAfter, kNotAfter);
  EXPECT_EQ(item.NextRenewalAt, kNextRenewal);
  EXPECT_EQ(item.RenewalBasis, "ari");
  ASSERT_TRUE(item.ARI.has_value());
  // The stored explanation has 623 characters and is cut to 512; the expected JSON below takes the
  // cut text from the item itself.
  EXPECT_EQ(item.ARI->ExplanationURL.size(), 512u);
  // The selected time of the record is not part of the encoded block, although the record carries
  // one.
  EXPECT_EQ(base::json::Marshal(*item.ARI),
            R"({"window_start":"2026-04-20T00:00:00Z","window_end":"2026-04-22T00:00:00Z",)"
            R"("explanation_url":")" +
                item.ARI->ExplanationURL +
                R"(","checked_at":"2026-03-02T09:00:00Z","next_check_at":"2026-03-02T15:00:00Z"})");
  EXPECT_EQ(item.Deployment.State, "deployed");

  // A record for another leaf is not this issuance's: lifetime basis, no block.
  issuance_.ari["web"] = AriRecord('c');
  const cloud::ManagedCertificateStatus other = Item();
  EXPECT_EQ(other.RenewalBasis, "lifetime");
  EXPECT_FALSE(other.ARI.has_value());
}

TEST_F(ManagedStatusTest, DuringARenewalThePreviousLeafIsDescribed) {
  issuance_.states["web"] = RenewingState("web");
  issuance_.ari["web"] = AriRecord('b');
  // The delivery is for g2 while the state's own generation is already g3. Comparing it with g3
  // would turn the state to "pending" for the whole renewal, though the installed certificate is
  // in place.
  deliveries_["web"] = DeliveryOf("g2", "deployed");
  const cloud::ManagedCertificateStatus item = Item();
  EXPECT_EQ(item.FingerprintSHA256, FingerprintOf('b'));
  EXPECT_EQ(item.NextRenewalAt, kNextRenewal);
  EXPECT_EQ(item.RenewalBasis, "ari");
  EXPECT_TRUE(item.ARI.has_value());
  EXPECT_EQ(item.Deployment.State, "deployed") << "keyed by the installed generation g2";
}

// The state holds a next renewal time throughout, so it is the challenge type in the configuration
// that hides it. The installed leaf is still described, and switching to dns-01 brings the same
// time back.
TEST_F(ManagedStatusTest, UnsupportedChallengeHasNoNextRenewal) {
  issuance_.states["web"] = IssuedState("web");
  config::Challenge challenge;
  challenge.type = "http-01";
  config_.certificates[0].challenge = challenge;
  const cloud::ManagedCertificateStatus item = Item();
  EXPECT_EQ(item.FingerprintSHA256, FingerprintOf('a'));
  EXPECT_FALSE(item.NextRenewalAt.has_value());
  challenge.type = "dns-01";
  config_.certificates[0].challenge = challenge;
  EXPECT_EQ(Item().NextRenewalAt, kNextRenewal);
}

// Each row sets at most one delivery and one deferral against installed generation g2. Either
// counts when both its generation and its target hash match; a matching delivery is looked at
// before a matching deferral.
TEST_F(ManagedStatusTest, DeploymentStateTable) {
  struct Case {
    std::string name;
    std::optional<Delivery> delivery;
    std::optional<DeploymentDeferral> deferral;
    std::string state;
  };
  Delivery other_targets = DeliveryOf("g2", "installed");
  // Differs from the hash deliveryTargetHash gives for the configuration, so the generation
  // matches and the targets do not.
  other_targets.target_hash = "0000";
  DeploymentDeferral other_target_deferral = DeferralOf("g2");
  other_target_deferral.target_hash = "0000";
  // The last two rows fix the precedence. A failed delivery of g2 wins over a deferral of g2, but
  // a delivery of g1 no longer counts, so there the deferral of g2 shows through.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, "pending"},
      {"staged", DeliveryOf("g2", "staged"), std::nullopt, "deployed"},
      {"stored", DeliveryOf("g2", "stored"), std::nullopt, "deployed"},
      {"installed", DeliveryOf("g2", "installed"), std::nullopt, "deployed"},
      {"deployed", DeliveryOf("g2", "deployed"), std::nullopt, "deployed"},
      {"failed", DeliveryOf("g2", "failed"), std::nullopt, "failed"},
      {"empty phase", DeliveryOf("g2", ""), std::nullopt, "pending"},
      {"older generation", DeliveryOf("g1", "installed"), std::nullopt, "pending"},
      {"other targets", other_targets, std::nullopt, "pending"},
      {"deferred", std::nullopt, DeferralOf("g2"), "deferred"},
      {"deferral of an older generation", std::nullopt, DeferralOf("g1"), "pending"},
      {"deferral of other targets", std::nullopt, other_target_deferral, "pending"},
      {"record of the generation hides the deferral", DeliveryOf("g2", "failed"), DeferralOf("g2"),
       "failed"},
      {"older record keeps the deferral", DeliveryOf("g1", "installed"), DeferralOf("g2"),
       "deferred"},
  };
  issuance_.states["web"] = IssuedState("web");
  for (const Case& c : cases) {
    // Both maps are emptied for each row; otherwise a record left by the row before could decide
    // this one.
    deliveries_.clear();
    deferrals_.clear();
    if (c.delivery) deliveries_["web"] = *c.delivery;
    if (c.deferral) deferrals_["web"] = *c.deferral;
    const cloud::ManagedCertificateStatus item = Item();
    EXPECT_EQ(item.Deployment.State, c.state) << c.name;
    if (c.state == "deferred") {
      EXPECT_EQ(base::json::Marshal(item.Deployment),
                R"({"state":"deferred","deferred_until":"2026-03-07T01:00:00Z",)"
                R"("window_source":"configuration"})");
    } else {
      // The deferral members belong to the deferred state alone, even in the row where a deferral
      // of g2 exists but the failed delivery hides it.
      EXPECT_FALSE(item.Deployment.DeferredUntil.has_value()) << c.name;
      EXPECT_TRUE(item.Deployment.WindowSource.empty()) << c.name;
    }
  }
}

TEST_F(ManagedStatusTest, LongIdentifiersAreCutByCharacters) {
  // The id has 129 characters in 131 bytes, as each of the two accented letters takes two bytes in
  // UTF-8. The limit of 128 characters leaves 130 bytes; a cut at 128 bytes would split the first
  // accented letter and give invalid text.
  config_.certificates[0].id = std::string(127, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(Item().RenewalID, std::string(127, 'a') + "\xC3\xA9");
}

class ManagedBlockTest : public testing::AgentFixture {
 protected:
  // Can be called again within a test. The old agent is destroyed before the next directory is set
  // up, and the new one starts from the given configuration with an issuance stub of its own.
  void Open(config::Config config) {
    agent_.reset();
    NextDir();
    Put(kConfigFile, config::EncodeIndented(config));
    OpenOptions options = Options();
    auto issuance = std::make_unique<FullStateIssuance>();
    // Taken before the move, because the options and then the agent own the stub. The pointer is
    // valid while that agent lives, and each Open replaces it.
    issuance_ = issuance.get();
    options.neighbours.issuance = std::move(issuance);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }
  static config::Config WithCertificates(const std::vector<std::string>& ids) {
    config::Config c = config::fixtures::ValidConfig();
    c.certificates.clear();
    for (const auto& id : ids) c.certificates.push_back(config::fixtures::ACMECertificate(id));
    return c;
  }

  std::unique_ptr<Agent> agent_;
  FullStateIssuance* issuance_ = nullptr;
};

TEST_F(ManagedBlockTest, OrderOfTheConfigurationDoesNotMatter) {
  // The ids are given out of order, so the sorted result below cannot come from keeping the order
  // of the configuration.
  Open(WithCertificates({"b", "a", "c"}));
  const Agent::ManagedCertificatesBlock first = agent_->managedCertificates(agent_->Config());
  ASSERT_EQ(first.Items.size(), 3u);
  EXPECT_EQ(first.Items[0].RenewalID, "a");
  EXPECT_EQ(first.Items[2].RenewalID, "c");
  EXPECT_TRUE(first.Complete);
  EXPECT_EQ(first.Digest, managedCertificatesDigest(first.Items, true));
  EXPECT_EQ(first.Digest.size(), 64u);

  Open(WithCertificates({"c", "b", "a"}));
  EXPECT_EQ(agent_->managedCertificates(agent_->Config()).Digest, first.Digest);

  // A changed record changes the digest.
  issuance_->states["b"] = IssuedState("b");
  // The stub belongs to the agent opened second, whose digest equalled the first until this state
  // was set. The difference therefore comes from the record of "b" alone.
  EXPECT_NE(agent_->managedCertificates(agent_->Config()).Digest, first.Digest);
}

TEST_F(ManagedBlockTest, SixHundredCertificatesGiveTheFirstFiveHundred) {
  std::vector<std::string> ids;
  // The ids run from cert-599 down to cert-000, so sorting must come before the cut. Cutting first
  // would keep cert-599 to cert-100, and the front would then be cert-100 instead of cert-000.
  for (int i = 599; i >= 0; --i) ids.push_back(fmt::format("cert-{:03}", i));
  config::Config c = WithCertificates(ids);
  Open(c);
  const Agent::ManagedCertificatesBlock block = agent_->managedCertificates(agent_->Config());
  ASSERT_EQ(block.Items.size(), 500u);
  EXPECT_EQ(block.Items.front().RenewalID, "cert-000");
  EXPECT_EQ(block.Items.back().RenewalID, "cert-499");
  EXPECT_FALSE(block.Complete);
  // The digest covers the incomplete flag and the 500 records that are sent, not the 600 that are
  // configured.
  EXPECT_EQ(block.Digest, managedCertificatesDigest(block.Items, false));
}

TEST(UtcTimeTest, ZeroIsAbsent) {
  // A default-constructed time is the zero time; it becomes an absent value, which the record
  // encodes as null.
  EXPECT_FALSE(utcTime(base::Time()).has_value());
  EXPECT_EQ(utcTime(kNotAfter), kNotAfter);
}

}  // namespace
}  // namespace corvane::agent

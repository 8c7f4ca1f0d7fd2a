// Test support for the renewal code: an issuance seam whose states, renewal-information records
// and refresh answers the test sets, a delivery seam that records its calls, and a fixture that
// opens an Agent with both on a simulated clock, host "host-a", renewal windows read in UTC.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"

namespace corvane::agent::testing {

// Tests fill the maps and the queue directly and read the call lists afterwards. Nothing here
// locks, so they should do so while the agent is not using the seam.
class FakeIssuance final : public testing::IssuanceStub {
 public:
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  // A narrower view of LoadFull, so it also adds to `loads` and fails for the same unreadable IDs.
  base::Result<IssuanceState> Load(std::string_view id) override {
    auto s = LoadFull(id);
    if (!s) return base::Fail(s.error());
    return IssuanceState{s->ID, s->RunID, s->Generation, s->Phase, s->Issuer};
  }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }
  base::Result<acmeengine::State> LoadFull(std::string_view id) override {
    ++loads;
    // Checked before `states`, so an ID present in both counts as damaged.
    if (unreadable.contains(std::string(id))) return base::Fail("state file is damaged");
    if (auto it = states.find(std::string(id)); it != states.end()) return it->second;
    // An unknown ID is not an error but a certificate with nothing issued yet. The fresh state is
    // not stored, so `states` holds only what a test or an applied refresh put there.
    acmeengine::State fresh;
    fresh.ID = std::string(id);
    fresh.Phase = acmeengine::kPhaseConfigured;
    return fresh;
  }
  std::optional<acmeengine::RenewalInfo> CurrentRenewalInfo(
      const acmeengine::State& state) override {
    ++info_reads;
    if (auto it = infos.find(state.ID); it != infos.end()) return it->second;
    return std::nullopt;
  }
  RenewalInfoRefresh RefreshRenewalInfo(const base::Context&, bool manual,
                                        const config::Certificate& certificate,
                                        const config::Account& account) override {
    // Noted before anything can fail, for example "manual web acct", so refused and unscripted
    // checks are listed as well.
    refreshes.push_back((manual ? "manual " : "auto ") + certificate.id + " " + account.id);
    // Runs before the queue is looked at, so the hook may still add the answer for this very call,
    // or change other state in the middle of a check.
    if (on_refresh) on_refresh();
    if (answers.empty()) return {{}, base::Fail("no answer scripted")};
    RenewalInfoRefresh r = std::move(answers.front());
    answers.pop_front();
    // An applied check stores what it returns, as the engine does.
    if (r.status && r.result.Checked) {
      states[r.result.State.ID] = r.result.State;
      // Without an Info in the answer, the earlier record for this ID stays in place.
      if (r.result.Info) infos[r.result.State.ID] = *r.result.Info;
    }
    return r;
  }

  base::Result<acmeengine::State> EnsureRunID(std::string_view id) override {
    calls.push_back("EnsureRunID " + std::string(id));
    // The ID must already be in `states`, since at() throws for a missing key; the blank state
    // that LoadFull returns is not enough.
    acmeengine::State& s = states.at(std::string(id));
    // An existing run ID is kept, so repeated calls give the same one. For ID "web" the first call
    // sets "run-web".
    if (s.RunID.empty()) s.RunID = "run-" + s.ID;
    return s;
  }
  base::Result<bool> DiscardSuperseded(std::string_view id) override {
    calls.push_back("DiscardSuperseded " + std::string(id));
    return true;
  }

  std::map<std::string, acmeengine::State> states;
  std::map<std::string, acmeengine::RenewalInfo> infos;
  std::set<std::string> unreadable;
  std::vector<std::string> calls;  // EnsureRunID and DiscardSuperseded
  // Used front to back, one per refresh; once empty, further refreshes fail.
  std::deque<RenewalInfoRefresh> answers;
  std::vector<std::string> refreshes;
  std::function<void()> on_refresh;
  // Counts failed loads too.
  int loads = 0;
  int info_reads = 0;
};

// `calls` and `states` grow together, so the same index in both describes one delivery.
class FakeDelivery final : public testing::DeliveriesStub {
 public:
  base::Status deliverWith(Agent&, const base::Context&, const config::Config&,
                           const config::Certificate& certificate, const IssuanceState& state,
                           DeliveryOptions options) override {
    // An operator's run of web is listed as "web operator", any other as "web". Both lists are
    // filled before `fail` is looked at, so failed attempts are counted.
    calls.push_back(certificate.id + (options.operator_run ? " operator" : ""));
    states.push_back(state);
    return fail ? base::Fail("target unreachable") : base::Ok();
  }
  void loadDeploymentDeferrals(Agent&) override {}

  std::vector<std::string> calls;
  std::vector<IssuanceState> states;  // as handed to each call
  bool fail = false;
};

// A leaf valid from `not_before` for `days` days, with a fingerprint and a chain file, so that
// renewal information applies to it.
inline acmeengine::State IssuedState(std::string id, base::Time not_before, int days = 90) {
  acmeengine::State s;
  s.ID = std::move(id);
  s.Phase = acmeengine::kPhaseIssued;
  s.Generation = "gen-" + s.ID;
  s.CertificateFile = "cert-" + s.ID + "-1.pem";
  certificates::Facts f;
  // Every state made here has the same fingerprint, so a test that needs two different leaves must
  // change one of them.
  f.SHA256 = std::string(64, 'a');
  f.NotBefore = not_before;
  f.NotAfter = not_before.Add(std::chrono::hours(24 * days));
  s.Facts = f;
  // Fixed at 60 days whatever `days` is; with the default 90 that is 30 days before expiry.
  s.NextRenewal = not_before.Add(std::chrono::hours(24 * 60));
  return s;
}

// A record with a window for the state's leaf.
inline acmeengine::RenewalInfo WindowFor(const acmeengine::State& state, base::Time start,
                                         base::Time end, base::Time selected, bool urgent = false) {
  acmeengine::RenewalInfo r;
  // The state must have Facts, as one from IssuedState has; one from StateIn has none, and reading
  // through it would be undefined.
  r.Fingerprint = state.Facts->SHA256;
  r.WindowStart = start;
  r.WindowEnd = end;
  r.SelectedAt = selected;
  r.Urgent = urgent;
  return r;
}

// For an agent whose issuance runs over real peers: renewal times in UTC, and no scans of this
// machine, which are not what such tests are about.
inline void QuietForPeers(Agent& agent) {
  agent.renewal.zone = [] { return static_cast<const config::TimeZone*>(nullptr); };
  agent.steps.scan = [](Agent&, const base::Context&, const config::Config&) {
    return base::Ok();
  };
  // Copies the function just assigned, so it has to come after that assignment.
  agent.steps.scanManaged = agent.steps.scan;
}

inline config::Certificate Cert(std::string id, bool enabled = true) {
  config::Certificate c;
  c.id = std::move(id);
  // Must equal the account ID that ConfigWith creates, or the certificate would refer to an
  // account that is not there.
  c.account_id = "acct";
  c.domains = {"www.example.com"};
  c.key_type = "ec256";
  c.enabled = enabled;
  return c;
}

inline config::Config ConfigWith(std::vector<config::Certificate> certificates) {
  config::Config c;
  config::Account a;
  a.id = "acct";
  a.directory = "https://acme.example/directory";
  a.email = "ops@example.com";
  a.terms_agreed = true;
  c.accounts.push_back(a);
  c.certificates = std::move(certificates);
  return c;
}

// Tests steer the agent through issuance_ and delivery_, which point at the fakes it was opened
// with.
class RenewalFixture : public AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto issuance = std::make_unique<FakeIssuance>();
    auto delivery = std::make_unique<FakeDelivery>();
    // Taken before the moves below, which leave the local owners empty.
    issuance_ = issuance.get();
    delivery_ = delivery.get();
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.delivery = std::move(delivery);
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    agent_->renewal.zone = [] { return static_cast<const config::TimeZone*>(nullptr); };
  }
  void TearDown() override {
    // TearDown also runs when the ASSERT in SetUp failed, and agent_ is null then.
    if (agent_) agent_->Close();
  }

  base::Time Now() { return clock_.Now(); }
  std::vector<Event> Events(std::string_view type) {
    // Takes the mutex itself, so call it without holding mu. The events returned are copies and
    // stay valid once it is released.
    std::lock_guard lock(agent_->mu);
    std::vector<Event> out;
    for (const auto& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<Agent> agent_;
  // Not owned: ownership went to OpenAgent with the options, so neither pointer may be used after
  // the agent is gone.
  FakeIssuance* issuance_ = nullptr;
  FakeDelivery* delivery_ = nullptr;
};

}  // namespace corvane::agent::testing

namespace corvane::agent::testing {

inline Delivery DeliveryOf(std::string generation, std::string target_hash, std::string phase) {
  Delivery d;
  d.generation = std::move(generation);
  d.target_hash = std::move(target_hash);
  d.phase = std::move(phase);
  return d;
}

inline config::Challenge ChallengeOf(std::string type) {
  config::Challenge c;
  c.type = std::move(type);
  return c;
}

// Facts and files stay unset, which suits tests that look at the phase alone.
inline acmeengine::State StateIn(std::string id, std::string phase) {
  acmeengine::State s;
  s.ID = std::move(id);
  s.Phase = std::move(phase);
  return s;
}

}  // namespace corvane::agent::testing

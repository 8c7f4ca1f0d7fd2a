// The managed-certificate block of the heartbeat. The block is rebuilt for every heartbeat: one
// issuance-state file and one renewal-information file per certificate, with `mu` held only to
// copy the delivery records and the deferrals.
#include "agent/connection/managed_status.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "acmeengine/renewal_info.h"
#include "agent/core/agent.h"
#include "base/json/bind.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/challenge.h"

namespace corvane::agent {
namespace {

constexpr size_t kMaxRenewalIDCharacters = 128;
constexpr size_t kMaxARITextCharacters = 512;

// The issuance to describe for renewal information: the state itself when issued, else an issued
// view of its previous record; none otherwise.
std::optional<acmeengine::State> describedIssuance(const acmeengine::State& state) {
  // An issued state describes itself. Otherwise a previous record means a renewal is under way,
  // and without one the first issuance is unfinished and there is nothing to describe.
  if (state.Phase == acmeengine::kPhaseIssued) return state;
  if (!state.Previous) return std::nullopt;
  acmeengine::State view;
  view.ID = state.ID;
  // The phase is set to issued because the state's own phase belongs to the renewal under way, not
  // to the certificate described here.
  view.Phase = std::string(acmeengine::kPhaseIssued);
  view.Issuer = state.Issuer;
  view.Generation = state.Previous->Generation;
  view.CertificateFile = state.Previous->CertificateFile;
  view.Facts = state.Previous->Facts;
  view.NextRenewal = state.Previous->NextRenewal;
  return view;
}

}  // namespace

// Turns the zero time into no value, so the heartbeat does not present an unset time as a real
// date.
std::optional<base::Time> utcTime(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The flag is hashed with the items, so a cut list and a full list with the same items get
// different digests. The order of the items counts too, which is why the caller sorts them.
std::string managedCertificatesDigest(const std::vector<cloud::ManagedCertificateStatus>& items,
                                      bool complete) {
  base::json::Object block;
  block.Set("items", base::json::ToValue(items));
  block.Set("complete", base::json::Value::Bool(complete));
  return base::SHA256Hex(base::json::Write(base::json::Value::MakeObject(std::move(block))));
}

// Leaves the item as it is when renewal information does not apply. When it applies, the basis is
// set even if no information is at hand, and the ARI block only when there is some.
void fillRenewalInformation(Issuance& issuance, cloud::ManagedCertificateStatus& item,
                            const config::Certificate& certificate,
                            const acmeengine::State& state) {
  const std::optional<acmeengine::State> issued = describedIssuance(state);
  if (!issued || !acmeengine::ARIApplies(certificate, *issued)) return;
  const std::optional<acmeengine::RenewalInfo> info = issuance.CurrentRenewalInfo(*issued);
  item.RenewalBasis = acmeengine::RenewalBasis(*issued, info);
  if (!info) return;
  const acmeengine::RenewalInfoStatus view = info->Status();
  item.ARI = cloud::ManagedCertificateARI{
      .WindowStart = view.WindowStart,
      .WindowEnd = view.WindowEnd,
      .ExplanationURL = base::FirstCharacters(view.ExplanationURL, kMaxARITextCharacters),
      .CheckedAt = view.CheckedAt,
      .NextCheckAt = view.NextCheckAt,
      .LastError = base::FirstCharacters(view.LastError, kMaxARITextCharacters),
  };
}

cloud::ManagedCertificateStatus managedCertificate(
    Issuance& issuance, const std::map<std::string, Delivery>& deliveries,
    const std::map<std::string, DeploymentDeferral>& deferrals, const config::Config& config,
    const config::Certificate& certificate) {
  cloud::ManagedCertificateStatus item;
  // Only the reported id is shortened. The lookups below use the full id, since two long ids may
  // share their first 128 characters.
  item.RenewalID = base::FirstCharacters(certificate.id, kMaxRenewalIDCharacters);
  item.RenewalBasis = "lifetime";
  item.Deployment.State = "pending";

  base::Result<acmeengine::State> loaded = issuance.LoadFull(certificate.id);
  // A state that cannot be loaded does not fail the heartbeat; the certificate is reported as
  // pending on a lifetime basis.
  if (!loaded) return item;
  const acmeengine::State& state = *loaded;

  // The installed issuance: the state's own, or the previous one while a renewal is under way.
  const certificates::Facts* facts = nullptr;
  // Must come from the same record as the facts, because it is compared with the generations of
  // the delivery and the deferral.
  std::string generation;
  if (state.Facts) {
    // Points into loaded, which therefore has to live as long as facts is used.
    facts = &*state.Facts;
    generation = state.Generation;
  } else if (state.Previous && state.Previous->Facts) {
    facts = &*state.Previous->Facts;
    generation = state.Previous->Generation;
  }
  if (facts == nullptr) return item;
  item.FingerprintSHA256 = base::ToLowerASCII(facts->SHA256);
  item.NotAfter = utcTime(facts->NotAfter);

  if (!config::ChallengeUnsupported(certificate)) {
    // Chosen by phase, whereas the facts above are chosen by presence. A state that has its own
    // facts but is not yet issued still shows the previous record's renewal time.
    if (state.Phase == acmeengine::kPhaseIssued) {
      item.NextRenewalAt = utcTime(state.NextRenewal);
    } else if (state.Previous) {
      item.NextRenewalAt = utcTime(state.Previous->NextRenewal);
    }
  }
  fillRenewalInformation(issuance, item, certificate, state);

  const std::string target_hash = deliveryTargetHash(config, certificate);
  const auto delivery = deliveries.find(certificate.id);
  const bool delivered_generation =
      delivery != deliveries.end() && delivery->second.generation == generation;
  const auto deferral = deferrals.find(certificate.id);
  // A deferral counts only for this generation and target, and gives way once the generation is
  // delivered. With g1 delivered and g2 installed but deferred, the state is deferred; after g2 is
  // delivered, a deferral still in the map has no effect.
  if (deferral != deferrals.end() && deferral->second.generation == generation &&
      deferral->second.target_hash == target_hash && !delivered_generation) {
    item.Deployment.State = "deferred";
    item.Deployment.DeferredUntil = utcTime(deferral->second.deferred_until);
    item.Deployment.WindowSource = deferral->second.window_source;
  } else if (delivered_generation && delivery->second.target_hash == target_hash &&
             !delivery->second.phase.empty()) {
    // Any recorded phase other than failed counts as deployed. An empty phase, another generation
    // or a changed target leaves the state pending.
    item.Deployment.State = delivery->second.phase == "failed" ? "failed" : "deployed";
  }
  return item;
}

Agent::ManagedCertificatesBlock Agent::managedCertificates(const config::Config& config) {
  // Pointers are sorted so that config stays untouched. Ordering by id keeps the digest the same
  // when only the order in the configuration changes.
  std::vector<const config::Certificate*> certificates;
  certificates.reserve(config.certificates.size());
  for (const config::Certificate& c : config.certificates) certificates.push_back(&c);
  std::sort(
      certificates.begin(), certificates.end(),
      [](const config::Certificate* a, const config::Certificate* b) { return a->id < b->id; });

  std::map<std::string, Delivery> deliveries;
  std::map<std::string, DeploymentDeferral> deferrals;
  {
    // Both maps are copied under one lock, so they show the same moment; the file reads in the
    // loop below then run without it.
    std::lock_guard lock(mu);
    deliveries = state.deliveries;
    deferrals = deploymentDeferrals;
  }
  ManagedCertificatesBlock block;
  for (const config::Certificate* certificate : certificates) {
    // Tested before adding, so exactly kMaxManagedCertificates entries do not clear the flag. One
    // more does, and the entries kept are those with the lowest ids.
    if (block.Items.size() >= kMaxManagedCertificates) {
      block.Complete = false;
      break;
    }
    block.Items.push_back(
        managedCertificate(*neighbours.issuance, deliveries, deferrals, config, *certificate));
  }
  block.Digest = managedCertificatesDigest(block.Items, block.Complete);
  return block;
}

}  // namespace corvane::agent

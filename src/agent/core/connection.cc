/*
 * Validates the credential intents held in the state and brings reporting owners to their stored
 * form. The intent checks build on one another: validateIntents runs the removal check, bound or
 * unbound, then the enrollment check, and returns the first failure without changing anything.
 * Owners pass through persistentReportingOwner, whether one run is bounded or
 * bindLegacyReportingState rewrites a whole State in place. Nothing here takes a lock, so the
 * caller keeps the State from changing during a call.
 */
#include "agent/core/connection.h"

#include <algorithm>

#include "agent/core/bounded_text.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cloud/enrollment.h"

namespace corvane::agent {
namespace {

// True for empty text as well, since all_of holds on an empty range; the caller tests the length
// first.
bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), base::IsHexDigit);
}

bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), base::IsLowerHexDigit);
}

}  // namespace

std::string keyDigest(std::span<const uint8_t> key) { return base::SHA256Hex(key); }

std::string keyDigest(std::string_view key) {
  return keyDigest(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

base::Status validateEnrollmentIntent(const std::optional<EnrollmentIntent>& intent) {
  if (!intent) return base::Ok();
  const std::string& api_base = intent->api_base;
  base::Result<std::string> origin = cloud::Origin(api_base);
  // The test of origin must stay ahead of *origin, which may be read only when the result holds a
  // value.
  if (api_base.empty() || api_base.size() > kMaxIntentAPIBaseBytes || !origin ||
      *origin != api_base) {
    return base::Fail("invalid pending enrollment origin");
  }
  if (!intent->key_hash.empty() && !isLowerHex64(intent->key_hash)) {
    return base::Fail("invalid pending enrollment credential digest");
  }
  return base::Ok();
}

base::Status validateCredentialRemovalIntent(const std::optional<CredentialRemovalIntent>& intent) {
  if (!intent) return base::Ok();
  const auto& bases = intent->api_bases;
  if (bases.empty() || bases.size() > 2) {
    return base::Fail("invalid pending credential-removal state");
  }
  for (size_t i = 0; i < bases.size(); ++i) {
    const std::string& b = bases[i];
    // Looks only at the entries before i. For {a, a}, i = 0 searches an empty range and finds
    // nothing, while i = 1 finds the first a and marks the entry as repeated.
    const bool repeated = std::find(bases.begin(), bases.begin() + i, b) != bases.begin() + i;
    // An origin must exist here but need not equal the entry, so a trailing slash passes, unlike
    // in an enrollment intent.
    if (b.empty() || b.size() > kMaxIntentAPIBaseBytes || repeated || !cloud::Origin(b)) {
      return base::Fail("invalid pending credential-removal origin");
    }
  }
  return base::Ok();
}

base::Status validateCredentialRemovalBinding(const std::optional<CredentialRemovalIntent>& intent,
                                              std::string_view api_base) {
  if (base::Status s = validateCredentialRemovalIntent(intent); !s) return s;
  // Compares exact text: an entry that differs from api_base by a trailing slash does not count as
  // listed.
  if (intent && !api_base.empty() &&
      std::find(intent->api_bases.begin(), intent->api_bases.end(), api_base) ==
          intent->api_bases.end()) {
    return base::Fail("pending credential removal does not include the configured credential");
  }
  return base::Ok();
}

base::Status validateIntents(const State& state, std::string_view api_base, bool bind) {
  base::Status removal =
      bind ? validateCredentialRemovalBinding(state.pending_credential_removal, api_base)
           : validateCredentialRemovalIntent(state.pending_credential_removal);
  if (!removal) return removal;
  if (base::Status s = validateEnrollmentIntent(state.pending_enrollment); !s) return s;
  // Tested last, so a malformed intent reports its own error rather than the overlap.
  if (state.pending_credential_removal && state.pending_enrollment) {
    return base::Fail("invalid overlapping credential lifecycle state");
  }
  return base::Ok();
}

std::string persistentReportingOwner(std::string_view owner) {
  if (owner.empty() || owner == kLegacyUnowned || (owner.size() == 64 && isHex(owner))) {
    return std::string(owner);
  }
  return std::string(kLegacyUnowned);
}

ReportingRun boundedReportingRun(const ReportingRun& run) {
  return ReportingRun{
      .owner = persistentReportingOwner(run.owner),
      .run_id = base::BoundedUTF8(run.run_id, kReportingRunTextBytes),
      .generation = base::BoundedUTF8(run.generation, kReportingRunTextBytes),
      .discarded = run.discarded,
  };
}

void bindLegacyReportingState(State& state) {
  bool legacy = false;
  // Applied after normalising, so an unrecognised owner, by then "legacy-unowned", counts too.
  const auto unowned = [](const std::string& owner) {
    return owner.empty() || owner == kLegacyUnowned;
  };
  for (Report& report : state.outbox) {
    report.owner = persistentReportingOwner(report.owner);
    legacy = legacy || unowned(report.owner);
  }
  for (auto& [id, delivery] : state.deliveries) {
    delivery.owner = persistentReportingOwner(delivery.owner);
    // A discarded delivery still has its owner rewritten; it just cannot raise the flag, and
    // neither can its pending report.
    if (!delivery.discarded) legacy = legacy || unowned(delivery.owner);
    if (delivery.pending_report) {
      Report& pending = *delivery.pending_report;
      pending.owner = persistentReportingOwner(pending.owner);
      if (!delivery.discarded) legacy = legacy || unowned(pending.owner);
    }
  }
  for (auto& [id, run] : state.reporting_runs) {
    run.owner = persistentReportingOwner(run.owner);
    if (!run.discarded) legacy = legacy || unowned(run.owner);
  }
  // Only ever raised here: a flag already set stays set even when every owner is now valid.
  if (legacy) state.legacy_unowned_reporting = true;
}

}  // namespace corvane::agent

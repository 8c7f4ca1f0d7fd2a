/*
 * Settles an assignment's delegation references one after the other and returns the entries to add
 * to the configuration. Each reference takes the first source that fits: a domain already
 * delegated, a record decided earlier in the same call, a configured record with a stored
 * credential, and otherwise a request to the platform. The answer to that request must name the
 * right record and target and pass discovery before its secret is written. The Stored flag links
 * the parts: cleanup removes secrets only for entries that carry it, and the event text is chosen
 * by it.
 */
#include "agent/provisioning/platform_delegations.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/platform_accounts.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloud/credentials.h"
#include "cloud/errors.h"
#include "config/identifiers.h"
#include "dns01/discover.h"
#include "dns01/provider.h"

namespace corvane::agent {
namespace {

// The two deadlines apply one after the other to each fetched record, so two records may take up
// to 2 x (30 + 30) = 120 seconds unless the caller's context ends first.
constexpr base::Duration kRequestDeadline = std::chrono::seconds(30);
constexpr base::Duration kVerifyDeadline = std::chrono::seconds(30);
constexpr std::string_view kDelegationEvent = "platform-dns-delegation";

// Compares the exact text of all four fields, so two entries for one record but different domains
// are not the same delegation.
bool sameDelegation(const config::Delegation& a, const config::Delegation& b) {
  return a.id == b.id && a.domain == b.domain && a.api_base == b.api_base &&
         a.cname_target == b.cname_target;
}

// Whether a credential for `d` is stored: readable and not empty. The bytes are wiped at once.
bool credentialStored(Agent& agent, const config::Delegation& d) {
  // A failed read counts as no credential, which sends the approval on to a platform request
  // instead of ending it.
  base::Result<base::SecretBuffer> stored = agent.Secrets->Get(dns01::SecretRef(d));
  return stored && !stored->empty();
}

// A final failure: `unavailable` keeps its default of false, so the approval does not wait for a
// retry.
DelegationCredentialFetch refusal(base::Error err) {
  return {.status = base::Fail(std::move(err))};
}
// The flag decides the outcome, not the function's name: with `unavailable` false this failure is
// as final as a refusal.
DelegationCredentialFetch temporary(bool unavailable, base::Error err) {
  return {.unavailable = unavailable, .status = base::Fail(std::move(err))};
}

}  // namespace

std::string platformDelegationAPIBase(const config::Config& config) {
  std::string_view base = config.api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/api/v1";
}

Provisioning::DelegationsForApproval platformDelegationsForApproval(
    Agent& agent, const base::Context& ctx, const config::Config& config,
    const assignments::Assignment& assignment,
    const std::vector<assignments::DNSDelegationRef>& refs) {
  Provisioning::DelegationsForApproval out;
  // Captures `out` by reference, so it cleans up whatever has been stored by the time it runs. The
  // result it returns is a new one with an empty `added`.
  const auto fail = [&](bool unavailable, base::Error err) {
    forgetUnsavedDelegationSecrets(agent, out.added);
    return Provisioning::DelegationsForApproval{.unavailable = unavailable,
                                                .status = base::Fail(std::move(err))};
  };
  if (config.api_base.empty() || !agent.credentialPresent(config.api_base)) {
    return fail(true, base::Error(std::string(kNotConnected)));
  }
  const std::string api_base = platformDelegationAPIBase(config);
  // Holds fetched and reused records alike, so a later reference to the same record needs neither
  // a request nor a look at the secret store.
  std::map<std::string, config::Delegation> decided;  // by record id in lower case

  for (const assignments::DNSDelegationRef& ref : refs) {
    // Domains are compared without regard to ASCII case. A match skips the reference before its
    // record or target is looked at, so even an invalid target does no harm there.
    bool served = false;
    for (const config::Delegation& d : config.delegations) {
      served = served || base::EqualFoldASCII(d.domain, ref.domain);
    }
    if (served) continue;

    // Later checks use this normalized form, so "ABC.dns01.example.net" and
    // "abc.dns01.example.net" count as the same target.
    base::Result<std::string> target = config::Domain(ref.cname_target, false);
    if (!target) {
      return fail(false, base::Errorf("DNS-01 delegation for {}: the CNAME target is not a valid "
                                      "domain name",
                                      ref.domain));
    }
    const std::string key = base::ToLowerASCII(ref.id);
    if (const auto earlier = decided.find(key); earlier != decided.end()) {
      const config::Delegation& record = earlier->second;
      if (record.cname_target != *target) {
        return fail(false, base::Errorf("DNS-01 delegation for {}: the proposal names record {} "
                                        "with two different CNAME targets",
                                        ref.domain, ref.id));
      }
      // The record's credential was dealt with at its first reference. Stored stays false here so
      // that cleanup acts at most once for each secret this call wrote.
      out.added.push_back({.Delegation = {.id = record.id,
                                          .domain = ref.domain,
                                          .api_base = record.api_base,
                                          .cname_target = record.cname_target},
                           .Stored = false});
      continue;
    }

    // Points into `config`, which stays unchanged for the whole call.
    const config::Delegation* configured = nullptr;
    for (const config::Delegation& d : config.delegations) {
      if (base::EqualFoldASCII(d.id, ref.id)) {
        configured = &d;
        break;
      }
    }
    // Checked before the stored credential is considered: an id means a record of one particular
    // API, so a credential held for another API must not be used or replaced here.
    if (configured != nullptr && configured->api_base != api_base) {
      return fail(false, base::Errorf("DNS-01 delegation for {}: record {} is already configured "
                                      "on this device for another API ({}); replace or delete "
                                      "that delegation first",
                                      ref.domain, ref.id, configured->api_base));
    }
    if (configured != nullptr && credentialStored(agent, *configured)) {
      // Both sides are normalized before comparing. A configured target that does not parse is
      // compared as written.
      const std::string configured_target =
          config::Domain(configured->cname_target, false).value_or(configured->cname_target);
      if (configured_target != *target) {
        return fail(false, base::Errorf("DNS-01 delegation for {}: the platform names CNAME "
                                        "target {}, but record {} is configured on this device "
                                        "with {}",
                                        ref.domain, *target, ref.id, configured->cname_target));
      }
      // Only the domain is new. The id spelling, API and target are copied from the configured
      // entry, so the new one refers to the same record and its stored credential.
      config::Delegation d{.id = configured->id,
                           .domain = ref.domain,
                           .api_base = configured->api_base,
                           .cname_target = configured->cname_target};
      decided.emplace(key, d);
      out.added.push_back({.Delegation = std::move(d), .Stored = false});
      continue;
    }

    // A configured record whose credential is missing keeps its id spelling, while the target
    // comes from the assignment and is proven by the fetch.
    config::Delegation d{.id = configured != nullptr ? configured->id : ref.id,
                         .domain = ref.domain,
                         .api_base = api_base,
                         .cname_target = *target};
    DelegationCredentialFetch fetched =
        fetchPlatformDelegationCredential(agent, ctx, config, assignment, d);
    // `d` is not in `out.added` yet and need not be: the fetch writes the secret as its last step,
    // so a failed one leaves nothing of its own to remove.
    if (!fetched.status) return fail(fetched.unavailable, fetched.status.error());
    decided.emplace(key, d);
    out.added.push_back({.Delegation = std::move(d), .Stored = true});
  }
  return out;
}

// `d.cname_target` must already be normalized, because the normalized answer is compared with it
// exactly.
DelegationCredentialFetch fetchPlatformDelegationCredential(
    Agent& agent, const base::Context& ctx, const config::Config& config,
    const assignments::Assignment& assignment, const config::Delegation& d) {
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
  if (config.api_base.empty() || !key || key->empty()) {
    return temporary(true, base::Error("platform credential is unavailable"));
  }
  auto answer = [&] {
    auto [bounded, cancel] = base::WithTimeout(ctx, kRequestDeadline);
    auto issued = cloud::DNSDelegationCredential(
        agent.Cloud, bounded, config.api_base, *key, d.id,
        {.AssignmentID = assignment.id, .Revision = assignment.revision});
    cancel();
    return issued;
  }();
  // Wiped before the answer is examined, so none of the returns below leaves the platform
  // credential in this buffer.
  key->Clear();
  if (!answer) {
    return temporary(
        delegationErrorUnavailable(ctx, answer.error()),
        base::Wrapf(answer.error(),
                    "the platform did not issue a DNS-01 credential for {} (record {})", d.domain,
                    d.id));
  }
  // Case is ignored because `d.id` may carry the configured spelling while the platform answers in
  // lower case.
  if (!base::EqualFoldASCII(answer->DelegationID, d.id)) {
    return refusal(
        base::Errorf("the platform answered for record {} instead of record {}, named for {}",
                     answer->DelegationID, d.id, d.domain));
  }
  base::Result<std::string> answered_target = config::Domain(answer->CNAMETarget, false);
  if (!answered_target || *answered_target != d.cname_target) {
    return refusal(base::Errorf(
        "the platform's DNS-01 credential for {} names CNAME target {}, not {} as the assignment "
        "does",
        d.domain, base::Quote(answer->CNAMETarget), d.cname_target));
  }
  // Asks the delegation API itself, using the new secret, which record it belongs to. This must
  // come before the Put, or an unproven secret could be stored.
  base::Result<config::Delegation> derived = [&] {
    auto [bounded, cancel] = base::WithTimeout(ctx, kVerifyDeadline);
    auto verified = dns01::Discover(bounded, agent.Cloud, d, answer->Secret);
    cancel();
    return verified;
  }();
  if (!derived) {
    return temporary(
        delegationErrorUnavailable(ctx, derived.error()),
        base::Wrapf(derived.error(), "the DNS-01 credential for {} did not verify against {}",
                    d.domain, d.api_base));
  }
  // The earlier target check covered what the platform claimed; this one covers what the
  // delegation API reports for the secret.
  if (derived->cname_target != d.cname_target) {
    return refusal(base::Errorf(
        "the DNS-01 credential for {} belongs to CNAME target {}, not {} as the assignment says",
        d.domain, derived->cname_target, d.cname_target));
  }
  // A storage failure says nothing against the assignment, so it counts as temporary.
  if (!agent.Secrets->Put(dns01::SecretRef(d), answer->Secret)) {
    return temporary(true, base::Errorf("the DNS-01 credential for {} could not be stored: secret "
                                        "protection failed",
                                        d.domain));
  }
  answer->Clear();
  return {};
}

bool delegationErrorUnavailable(const base::Context& ctx, const base::Error& err) {
  // The context comes first: once it has ended, whatever error came back may only be a consequence
  // of that, so it is not held against the assignment.
  if (ctx.Done() || err.Is(base::kErrCanceled) || err.Is(base::kErrDeadlineExceeded)) return true;
  if (const auto* refused = err.As<cloud::DNSDelegationCredentialRefused>()) {
    return refused->Temporary();
  }
  if (const auto* http = err.As<cloud::HTTPError>()) return http->Temporary();
  // Errors that match none of these kinds, such as a plain mismatch message, are final.
  return err.Is(cloud::ErrTransport) || err.Is(cloud::ErrInvalidResponse);
}

void forgetUnsavedDelegationSecrets(Agent& agent, const std::vector<platformDelegation>& added) {
  if (added.empty()) return;
  std::vector<config::Delegation> configured;
  {
    // Reads the agent's current configuration, not the caller's snapshot, so a delegation saved in
    // the meantime keeps its secret. The copy lets the removals below run without holding `mu`.
    std::lock_guard lock(agent.mu);
    configured = agent.configLocked().delegations;
  }
  for (const platformDelegation& item : added) {
    if (!item.Stored) continue;
    bool saved = false;
    for (const config::Delegation& d : configured) {
      saved = saved || sameDelegation(d, item.Delegation);
    }
    // Best effort: a failed removal is ignored and the loop goes on with the next entry.
    if (!saved) (void)agent.Secrets->Remove(dns01::SecretRef(item.Delegation));
  }
}

void platformDelegationEvent(Agent& agent, std::string_view assignment_id,
                             const platformDelegation& item) {
  const config::Delegation& d = item.Delegation;
  // The record id is the event's subject, so two domains on one record give two events that differ
  // only in their text.
  agent.event(kDelegationEvent, d.id,
              "DNS-01 delegation for " + d.domain + " (record " + d.id + ", CNAME target " +
                  d.cname_target + ") added for dashboard assignment " +
                  std::string(assignment_id) + "; " +
                  (item.Stored ? "its credential was issued by the Corvane platform for this agent"
                               : "it uses the credential already stored on this device for that "
                                 "record"));
}

}  // namespace corvane::agent

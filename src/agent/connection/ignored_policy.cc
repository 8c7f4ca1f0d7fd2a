// The ignored-certificate policy: its normal form and slot files, loading and storing it, the
// daily refresh, the decision whether a discovered certificate is reported, and reading back
// what a queued report describes.
//
// Threading: every change of the policy happens under `mu` on the work pass (or inside Open); the
// fetch runs without it. reportingPolicy hands out copies that share the immutable look-up set.
#include "agent/connection/ignored_policy.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>

#include "agent/connection/chain_evidence.h"
#include "agent/connection/credential_custody.h"
#include "agent/connection/outbox.h"
#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "certificates/certificate.h"
#include "cloud/monitoring.h"

namespace corvane::agent {
namespace {

// 32 raw bytes per fingerprint at 50,000 entries gives 1,600,000 bytes, the most a slot file can
// hold. It bounds the read in loadIgnoredPolicy.
constexpr int64_t kMaxSlotBytes = 32 * static_cast<int64_t>(kMaxIgnoredFingerprints);
constexpr base::Duration kRefreshInterval = std::chrono::hours(24);
constexpr base::Duration kRetryInterval = std::chrono::hours(1);
constexpr base::Duration kFetchLimit = std::chrono::seconds(120);
constexpr std::string_view kRestartText = "ignored-certificate policy persistence requires restart";

// Keeps a file name taken from the state file to the two known slots, so that loading never reads
// another path.
bool slotName(std::string_view name) {
  return name == kIgnoredPolicySlotA || name == kIgnoredPolicySlotB;
}

// Accepts both letter cases and returns -1 for anything else, which the encoder turns into an
// error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The binding and content of two policies agree, so a state file holding either is the same.
bool sameStoredPolicy(const IgnoredPolicy& a, const IgnoredPolicy& b) {
  // The times refreshed_at and next_attempt are left out, because losing them changes neither the
  // list nor the slot that is named. The list itself is compared through its hash and count.
  return a.api_base == b.api_base && a.organization == b.organization && a.key_hash == b.key_hash &&
         a.scope == b.scope && a.fingerprint_file == b.fingerprint_file &&
         a.fingerprint_hash == b.fingerprint_hash && a.fingerprint_count == b.fingerprint_count;
}

// A policy belongs to one API base, organization and key digest. When any of the three differs,
// refreshIgnoredPolicy drops the list before it fetches a new one.
bool currentFor(const IgnoredPolicy& policy, const config::Config& config,
                std::string_view digest) {
  return policy.api_base == config.api_base &&
         policy.organization == config.policy_organization_id && policy.key_hash == digest;
}

}  // namespace

IgnoredPolicy indexedIgnoredPolicy(IgnoredPolicy policy) {
  // Normalizing has to come before sorting, and sorting before unique, which removes only adjacent
  // equals. " AB.." and "ab.." thus become one entry, and the same set in any order encodes to the
  // same bytes and hash.
  for (std::string& f : policy.fingerprints) f = base::ToLowerASCII(base::TrimSpace(f));
  std::ranges::sort(policy.fingerprints);
  policy.fingerprints.erase(std::unique(policy.fingerprints.begin(), policy.fingerprints.end()),
                            policy.fingerprints.end());
  // A new set is built each time and never changed afterwards, so policy copies that hold the
  // earlier one can go on reading it without the lock.
  policy.index.set = std::make_shared<const std::unordered_set<std::string>>(
      policy.fingerprints.begin(), policy.fingerprints.end());
  return policy;
}

base::Result<EncodedFingerprints> encodeIgnoredFingerprints(const std::vector<std::string>& list) {
  if (list.size() > kMaxIgnoredFingerprints) {
    return base::Fail("ignored-certificate policy entry limit exceeded");
  }
  EncodedFingerprints out;
  out.bytes.reserve(list.size() * 32);
  for (const std::string& f : list) {
    if (f.size() != 64) return base::Fail("invalid ignored-certificate fingerprint");
    for (size_t i = 0; i < 64; i += 2) {
      const int hi = hexValue(f[i]);
      const int lo = hexValue(f[i + 1]);
      if (hi < 0 || lo < 0) return base::Fail("invalid ignored-certificate fingerprint");
      // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
      out.bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  out.hash = base::SHA256Hex(out.bytes);
  return out;
}

base::Result<std::vector<std::string>> decodeIgnoredFingerprints(std::string_view bytes,
                                                                 int64_t count) {
  // The range of count is checked first, so the cast cannot turn a negative number into a huge
  // size and the product cannot wrap. A count of 3 needs exactly 96 bytes.
  if (count < 0 || count > static_cast<int64_t>(kMaxIgnoredFingerprints) ||
      bytes.size() != static_cast<size_t>(count) * 32) {
    return base::Fail("invalid persisted ignored-certificate policy");
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < bytes.size(); i += 32) out.push_back(base::Hex(bytes.substr(i, 32)));
  return out;
}

// Works on a copy and assigns it to the state only on success, so every error return leaves
// state.ignored_policy as it was. An empty slot name means an empty or inline list; otherwise the
// list comes from the named slot.
base::Status Agent::loadIgnoredPolicy() {
  std::lock_guard lock(mu);
  // Indexing first removes duplicates from an inline list, so the bytes, hash and count taken from
  // it below agree with each other.
  IgnoredPolicy policy = indexedIgnoredPolicy(state.ignored_policy);
  if (policy.fingerprint_file.empty()) {
    if (!policy.fingerprints.empty()) {
      // A state file of an older version kept the list inline: it moves to the first slot; the
      // state file is rewritten by the next persist.
      base::Result<EncodedFingerprints> encoded = encodeIgnoredFingerprints(policy.fingerprints);
      if (!encoded) return base::Fail(encoded.error());
      // The slot is written before the policy names it, so a failed write leaves no reference to a
      // slot without its content.
      if (!Files->Write(kIgnoredPolicySlotA, encoded->bytes)) {
        return base::Fail("legacy ignored-certificate policy could not be migrated");
      }
      policy.fingerprint_file = std::string(kIgnoredPolicySlotA);
      policy.fingerprint_hash = encoded->hash;
      policy.fingerprint_count = static_cast<int64_t>(policy.fingerprints.size());
    }
    state.ignored_policy = std::move(policy);
    return base::Ok();
  }
  if (!slotName(policy.fingerprint_file) || policy.fingerprint_count < 0 ||
      policy.fingerprint_count > static_cast<int64_t>(kMaxIgnoredFingerprints) ||
      policy.fingerprint_hash.size() != 64) {
    return base::Fail("invalid persisted ignored-certificate policy reference");
  }
  base::Result<std::string> bytes = Files->Read(policy.fingerprint_file, kMaxSlotBytes);
  if (!bytes) return base::Fail("persisted ignored-certificate policy is unavailable");
  // The hash ties the slot's content to the state file's reference, so a slot that was altered,
  // cut short or overwritten is refused before it is decoded. Case is ignored because both sides
  // are hex text.
  if (!base::EqualFoldASCII(base::SHA256Hex(*bytes), policy.fingerprint_hash)) {
    return base::Fail("persisted ignored-certificate policy failed integrity validation");
  }
  base::Result<std::vector<std::string>> list =
      decodeIgnoredFingerprints(*bytes, policy.fingerprint_count);
  if (!list) return base::Fail(list.error());
  policy.fingerprints = std::move(*list);
  // Indexed again because the set built above came from the inline list, not from the entries just
  // read.
  state.ignored_policy = indexedIgnoredPolicy(std::move(policy));
  return base::Ok();
}

// The caller holds `mu`. The order is slot file, then state file, then removal of the old slot, so
// at each step the slot named by the stored state still exists with matching content. Once it is
// unclear which state was stored, further changes are refused until a restart, since the next
// write could overwrite the slot that the stored state names.
base::Status Agent::persistIgnoredPolicyLocked(IgnoredPolicy next) {
  if (persistence.policyUncertain || persistence.stateUncertain) {
    return base::Fail(std::string(kRestartText));
  }
  // Copied because the state change below replaces the live policy, while the old slot name is
  // still needed for the comparison and the clean-up.
  const IgnoredPolicy previous = state.ignored_policy;
  next = indexedIgnoredPolicy(std::move(next));
  base::Result<EncodedFingerprints> encoded = encodeIgnoredFingerprints(next.fingerprints);
  if (!encoded) return base::Fail(encoded.error());
  // An empty list has no slot file, and loadIgnoredPolicy takes the empty name to mean just that.
  if (next.fingerprints.empty()) {
    next.fingerprint_file.clear();
    next.fingerprint_hash.clear();
    next.fingerprint_count = 0;
  } else if (next.fingerprint_file.empty() || next.fingerprint_hash != encoded->hash ||
             next.fingerprint_count != static_cast<int64_t>(next.fingerprints.size())) {
    // Writes the slot the current state does not name: A is followed by B, and B or no slot by A.
    // A failure during this write leaves the named slot intact. If the list still matches its hash
    // and count, this branch is skipped and only the state file changes.
    const std::string_view slot = previous.fingerprint_file == kIgnoredPolicySlotA
                                      ? kIgnoredPolicySlotB
                                      : kIgnoredPolicySlotA;
    if (!Files->Write(slot, encoded->bytes)) {
      return base::Fail("ignored-certificate policy file could not be persisted");
    }
    next.fingerprint_file = std::string(slot);
    next.fingerprint_hash = encoded->hash;
    next.fingerprint_count = static_cast<int64_t>(next.fingerprints.size());
  }
  // Both values are taken now because `next` is moved into the live state below.
  const bool same = sameStoredPolicy(previous, next);
  const std::string next_file = next.fingerprint_file;
  base::Status written = changeStateLocked<&State::ignored_policy>(
      [&](State& live) { live.ignored_policy = std::move(next); });
  if (!written) {
    // After a failed write the stored state may be the old or the new one. That matters only if
    // they differ in binding or content; if just the times changed, both name the same slot and
    // later changes can go on.
    if (!same) persistence.policyUncertain = true;
    return written;
  }
  // The old slot is kept here, since the stored state may still name it.
  if (persistence.stateUncertain) {
    persistence.policyUncertain = true;
    return base::Fail(std::string(kRestartText));
  }
  persistence.policyUncertain = false;
  if (!previous.fingerprint_file.empty() && previous.fingerprint_file != next_file) {
    // A failed removal is only logged: the state no longer names this slot, and the next changed
    // list can overwrite it.
    if (base::Status removed = Files->Remove(previous.fingerprint_file); !removed) {
      Log.Warn("Obsolete ignored-certificate policy slot could not be removed",
               {{"error", removed.error()}});
    }
  }
  return base::Ok();
}

// Runs in two locked sections with the fetch between them: the first binds the policy to the
// current connection and decides whether a fetch is due, the second stores the result. Without a
// key nothing is changed.
void Agent::refreshIgnoredPolicy(const base::Context& ctx, const config::Config& config) {
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key) return;
  const std::string digest = keyDigest(key->span());
  bool due = false;
  {
    std::lock_guard lock(mu);
    const base::Time now = clock->Now();
    // A list from another platform, organization or key must not suppress reports here, so it is
    // replaced by an empty bound policy before the fetch, even if that fetch then fails.
    if (!currentFor(state.ignored_policy, config, digest)) {
      IgnoredPolicy bound;
      bound.api_base = config.api_base;
      bound.organization = config.policy_organization_id;
      bound.key_hash = digest;
      if (base::Status s = persistIgnoredPolicyLocked(std::move(bound)); !s) {
        Log.Error("Ignored-certificate policy scope reset could not be persisted",
                  {{"error", s.error()}});
        return;
      }
    }
    const IgnoredPolicy& policy = state.ignored_policy;
    // The first check of a run always fetches, whatever the stored times say. Later ones need a
    // list that is missing or at least 24 hours old and no retry time still ahead. With such a
    // list, a failure at 10:00 blocks a pass at 10:30 and allows one at 11:00.
    due = !reporting.policyCheckedThisRun ||
          ((policy.refreshed_at.IsZero() || now.Sub(policy.refreshed_at) >= kRefreshInterval) &&
           (policy.next_attempt.IsZero() || !(policy.next_attempt > now)));
    // Set before the fetch, so a failed first attempt falls under the retry time instead of being
    // repeated on every pass.
    reporting.policyCheckedThisRun = true;
  }
  if (!due) return;
  base::Result<cloud::IgnoredPolicy> fetched;
  {
    auto [fetch, cancel] = base::WithTimeout(ctx, kFetchLimit);
    fetched = cloud::IgnoredCertificates(Cloud, fetch, config.api_base, *key,
                                         config.policy_organization_id);
    cancel();
  }
  std::lock_guard lock(mu);
  // The time is read again because the fetch may have taken up to two minutes.
  const base::Time now = clock->Now();
  if (!fetched) {
    // Copying the live policy keeps its list and refreshed_at. Only the retry time changes, so no
    // slot file is rewritten.
    IgnoredPolicy retry = state.ignored_policy;
    retry.next_attempt = now.Add(kRetryInterval);
    if (base::Status s = persistIgnoredPolicyLocked(std::move(retry)); !s) {
      Log.Error("Ignored-certificate policy retry state could not be persisted",
                {{"error", s.error()}});
    }
    Log.Warn("Ignored-certificate policy refresh failed; retaining the last valid policy",
             {{"error", fetched.error()}});
    return;
  }
  // Starts from the live policy to carry its slot name, hash and count along.
  // persistIgnoredPolicyLocked compares them with the fetched list and writes a slot only if the
  // content changed.
  IgnoredPolicy next = state.ignored_policy;
  next.api_base = config.api_base;
  next.organization = config.policy_organization_id;
  next.key_hash = digest;
  next.scope = fetched->Scope;
  next.fingerprints = std::move(fetched->Fingerprints);
  next.refreshed_at = now;
  next.next_attempt = base::Time();
  if (base::Status s = persistIgnoredPolicyLocked(std::move(next)); !s) {
    Log.Error("Ignored-certificate policy could not be persisted", {{"error", s.error()}});
  }
}

IgnoredPolicy Agent::currentReportingPolicy() {
  const config::Config config = Config();
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key) return {};
  return reportingPolicy(*key, config);
}

// Returns true only when the policy kept the certificate from being reported, either because it is
// ignored or because no usable policy exists. False covers both a queued report and one withheld
// for its size.
bool Agent::queueInternalCertificate(std::string_view computer, std::string_view host, int port,
                                     std::string_view notes, const certificates::Facts& facts,
                                     const std::vector<std::vector<uint8_t>>& chain) {
  const IgnoredPolicy policy = currentReportingPolicy();
  const PolicyVerdict verdict = policyStatus(policy, facts);
  if (verdict.usable && !verdict.ignored) {
    // reportCertificateFacts holds a payload to the same limit, so a larger certificate would be
    // refused when the report is read back.
    if (facts.CertificateB64.size() > kMaxReportCertificateB64) {
      logChainEvidence("withheld",
                       ChainEvidence{.captured = static_cast<int64_t>(chain.size()),
                                     .submitted = 0,
                                     .omission = "size_limit"},
                       facts);
      return false;
    }
    CertificateReport report = makeCertificateReport(computer, host, port, notes, facts, chain);
    logChainEvidence("queued", report.evidence, facts);
    base::json::Object object;
    // The values are moved out of report.report, so only report.evidence is used after this loop.
    for (auto& [k, v] : report.report) object.Append(k, std::move(v));
    queueReportWithEvidence(kRouteInternalCerts,
                            base::json::Write(base::json::Value::MakeObject(std::move(object))),
                            report.evidence);
    return false;
  }
  Log.Info("Certificate report skipped by ignore policy",
           {{"fingerprint_sha256", facts.SHA256},
            {"subject", facts.Subject},
            {"issuer", facts.Issuer},
            {"host", host},
            {"notes", notes},
            {"reason", verdict.usable ? "ignore policy" : "ignore policy is unavailable"}});
  return true;
}

// Members are gathered in locals, and `facts` is filled only after the last check that can fail on
// its path.
base::Status reportCertificateFacts(const base::json::Value& payload, certificates::Facts& facts) {
  facts = {};
  if (!payload.is_object()) return base::Fail("report payload must be a JSON object");
  // A missing or null member leaves the text empty and is no error; any other type than string is.
  auto text = [&](std::string_view member, std::string& out) -> base::Status {
    const base::json::Value* v = payload.Find(member);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) {
      return base::Fail("report member \"" + std::string(member) + "\" is not a string");
    }
    out = v->text();
    return base::Ok();
  };
  std::string certificate_b64, fingerprint, source;
  bool is_ca = false;
  if (base::Status s = text("certificate_b64", certificate_b64); !s) return s;
  if (base::Status s = text("fingerprint_sha256", fingerprint); !s) return s;
  if (base::Status s = text("source_method", source); !s) return s;
  if (const base::json::Value* v = payload.Find("is_ca"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return base::Fail("report member \"is_ca\" is not a boolean");
    is_ca = v->bool_value();
  }
  if (certificate_b64.size() > kMaxReportCertificateB64) {
    return base::Fail("certificate exceeds report size limit");
  }
  // With a certificate present the facts come from its parsed DER, and the payload's own
  // fingerprint_sha256 and is_ca values are not used, though a wrong type in either has already
  // failed.
  if (!certificate_b64.empty()) {
    std::optional<base::SecretBuffer> der = base::DecodeBase64(
        certificate_b64, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    if (!der) return base::Fail("report certificate is not valid base64");
    base::Result<certificates::Certificate> parsed =
        certificates::Certificate::FromDER(der->span());
    if (!parsed) return base::Fail(parsed.error());
    facts = certificates::From(*parsed);
    facts.Source = std::move(source);
    return base::Ok();
  }
  // An absent fingerprint is empty and fails here too. Nothing is trimmed, so 64 digits with a
  // space in front are refused.
  if (fingerprint.size() != 64) {
    return base::Fail("report has no trustworthy certificate fingerprint");
  }
  for (char c : fingerprint) {
    if (!base::IsHexDigit(c)) return base::Fail("report has an invalid certificate fingerprint");
  }
  // Lower case matches the form indexedIgnoredPolicy gives the list; otherwise an upper-case
  // fingerprint would miss its entry.
  facts.SHA256 = base::ToLowerASCII(fingerprint);
  facts.IsCA = is_ca;
  facts.Source = std::move(source);
  return base::Ok();
}

base::json::Value withoutOptionalChain(const base::json::Value& payload) {
  // A "chain_b64" member that is present but null is still found, and so is removed as well.
  if (!payload.is_object() || payload.Find("chain_b64") == nullptr) return payload;
  base::json::Value out = payload;
  out.object().Remove("chain_b64");
  return out;
}

}  // namespace corvane::agent

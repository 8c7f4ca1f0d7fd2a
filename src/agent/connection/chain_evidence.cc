// The chain check, the certificate row with its chain, the evidence line of its notes, the
// ignored-certificate verdict, and the Agent's view of the policy and log of the evidence.
#include "agent/connection/chain_evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "agent/connection/ignored_policy.h"
#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "base/base64.h"
#include "base/strings.h"
#include "certificates/certificate.h"
#include "certificates/inventory.h"

namespace corvane::agent {
namespace {

// Length of padded base64, four characters for each begun group of three bytes: 100 bytes give 34
// groups and 136 characters. It lets a size be refused without encoding anything.
constexpr size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// A refusal keeps the captured count but submits nothing, since a chain is never sent in part.
ChainEvidence refused(size_t captured, std::string_view omission) {
  return ChainEvidence{.captured = static_cast<int64_t>(captured),
                       .submitted = 0,
                       .omission = std::string(omission)};
}

}  // namespace

// All or nothing: either each certificate passes and the whole chain is returned, or the list is
// empty and the evidence names the first check that failed. The order of the checks therefore
// decides the omission word.
SafeChain safeChain(const std::vector<std::vector<uint8_t>>& chain,
                    const certificates::Facts& leaf) {
  const size_t captured = chain.size();
  if (chain.empty()) return {{}, refused(0, "not_captured")};
  if (captured > kMaxReportChain) return {{}, refused(captured, "count_limit")};
  // Sizes are compared before the leaf is decoded, so an oversized text costs no decoding.
  if (leaf.CertificateB64.size() > kMaxReportCertificateB64 ||
      base64Length(chain.front().size()) > kMaxReportCertificateB64) {
    return {{}, refused(captured, "size_limit")};
  }
  std::optional<base::SecretBuffer> reported = base::DecodeBase64(
      leaf.CertificateB64, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  // The first certificate must equal the reported leaf byte for byte; otherwise the chain would be
  // sent with a certificate it does not belong to. A leaf that cannot be decoded, or decodes to
  // nothing, counts as a mismatch.
  if (!reported || reported->empty() ||
      !std::ranges::equal(reported->span(), std::span<const uint8_t>(chain.front()))) {
    return {{}, refused(captured, "leaf_mismatch")};
  }
  SafeChain out;
  out.b64.reserve(captured);
  for (const std::vector<uint8_t>& der : chain) {
    if (base64Length(der.size()) > kMaxReportCertificateB64) {
      return {{}, refused(captured, "size_limit")};
    }
    // Only asks whether the bytes parse as a certificate; signatures and the links between issuers
    // are not checked here.
    if (!certificates::Certificate::FromDER(der)) {
      return {{}, refused(captured, "malformed_certificate")};
    }
    out.b64.push_back(
        base::EncodeBase64(der, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded));
  }
  out.evidence = ChainEvidence{.captured = static_cast<int64_t>(captured),
                               .submitted = static_cast<int64_t>(captured),
                               .omission = {}};
  return out;
}

// Builds the row from the facts and adds "chain_b64" only when safeChain accepts the chain. The
// evidence is returned beside the row, and its line is not yet written into the notes.
CertificateReport makeCertificateReport(std::string_view computer, std::string_view host, int port,
                                        std::string_view notes, const certificates::Facts& facts,
                                        const std::vector<std::vector<uint8_t>>& chain) {
  CertificateReport out;
  out.report = certificates::Inventory(facts, computer, host, port, notes);
  SafeChain checked = safeChain(chain, facts);
  out.evidence = std::move(checked.evidence);
  if (!checked.b64.empty()) {
    std::vector<base::json::Value> items;
    items.reserve(checked.b64.size());
    for (std::string& b64 : checked.b64) items.push_back(base::json::Value::String(std::move(b64)));
    out.report["chain_b64"] = base::json::Value::Array(std::move(items));
  }
  return out;
}

// Adds the evidence as a last line after existing notes; notes that are missing or not text are
// replaced by that line alone. Each call adds a line, so a report should pass through once.
void annotateChainReport(std::map<std::string, base::json::Value>& report,
                         const ChainEvidence& evidence) {
  std::string notes;
  if (auto it = report.find("notes"); it != report.end() && it->second.is_string()) {
    notes = it->second.text();
  }
  if (!notes.empty()) notes += '\n';
  // Stays "unknown" for a source_method that is missing, not text, or neither "https" nor
  // "local_store".
  std::string_view source = "unknown";
  if (auto it = report.find("source_method"); it != report.end() && it->second.is_string()) {
    if (it->second.text() == "https") source = "tls_server";
    if (it->second.text() == "local_store") source = "local_material";
  }
  notes += fmt::format("Corvane chain evidence: source={}; captured={}; submitted={}; omission={}.",
                       source, evidence.captured, evidence.submitted,
                       evidence.omission.empty() ? "none" : evidence.omission);
  report["notes"] = base::json::Value::String(std::move(notes));
}

// Checks a report's chain again, against the current limits and the given facts, and returns the
// report with its notes annotated. The chain stays only if all of it passes; the other fields are
// kept either way. Without stored evidence the captured count starts as -1, for unknown.
ChainPayload safeOptionalChainPayload(const base::json::Value& payload,
                                      const std::optional<ChainEvidence>& stored,
                                      const certificates::Facts& facts) {
  ChainEvidence evidence =
      stored ? *stored
             : ChainEvidence{.captured = -1, .submitted = 0, .omission = "legacy_capture_unknown"};
  // Counts what this payload carries, so an earlier number is dropped until the chain has passed
  // again.
  evidence.submitted = 0;
  if (!payload.is_object()) return {withoutOptionalChain(payload), evidence};
  std::map<std::string, base::json::Value> report;
  // Going through a map puts the fields of the result in key order, and a repeated key keeps its
  // last value.
  for (const base::json::Member& m : payload.object().members()) report[m.key] = m.value;

  auto chain = report.find("chain_b64");
  if (chain != report.end()) {
    const base::json::Value& value = chain->second;
    // A value that is not an array counts as zero certificates.
    const int64_t count = value.is_array() ? static_cast<int64_t>(value.items().size()) : 0;
    // If 3 were captured and the payload holds 2, the evidence becomes captured=3, submitted=0,
    // and the chain is dropped without looking at its items.
    if (stored && count != stored->captured) {
      evidence = {
          .captured = stored->captured, .submitted = 0, .omission = "queued_evidence_incomplete"};
    } else {
      evidence = {.captured = count, .submitted = 0, .omission = {}};
      // The first bad item sets the omission and ends the loop. The certificates collected so far
      // are then not used, because safeChain runs only without an omission.
      std::vector<std::vector<uint8_t>> ders;
      if (count == 0) {
        evidence.omission = "malformed_chain";
      } else if (static_cast<size_t>(count) > kMaxReportChain) {
        evidence.omission = "count_limit";
      } else {
        for (const base::json::Value& item : value.items()) {
          if (!item.is_string()) {
            evidence.omission = "malformed_chain";
            break;
          }
          // The text length is checked before decoding, so the work for each item stays bounded.
          if (item.text().size() > kMaxReportCertificateB64) {
            evidence.omission = "size_limit";
            break;
          }
          std::optional<base::SecretBuffer> der = base::DecodeBase64(
              item.text(), base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
          if (!der) {
            evidence.omission = "malformed_base64";
            break;
          }
          ders.emplace_back(der->span().begin(), der->span().end());
        }
      }
      if (evidence.omission.empty()) {
        // safeChain repeats the leaf comparison and the parsing on the decoded bytes. Its own
        // encoding then replaces the text from the payload.
        SafeChain checked = safeChain(ders, facts);
        evidence = checked.evidence;
        if (!checked.b64.empty()) {
          std::vector<base::json::Value> items;
          for (std::string& b64 : checked.b64) {
            items.push_back(base::json::Value::String(std::move(b64)));
          }
          chain->second = base::json::Value::Array(std::move(items));
        }
      }
    }
  } else if (stored && stored->omission.empty()) {
    // The stored evidence names no omission, yet the payload has no chain. An omission already
    // stored is kept as the reason instead.
    evidence.omission = "queued_evidence_missing";
  }
  // From here "chain_b64" is present only when something is submitted. The notes come after this,
  // when the evidence is final.
  if (evidence.submitted == 0) report.erase("chain_b64");
  annotateChainReport(report, evidence);
  base::json::Object object;
  for (auto& [key, value] : report) object.Append(key, std::move(value));
  return {base::json::Value::MakeObject(std::move(object)), evidence};
}

PolicyVerdict policyStatus(const IgnoredPolicy& policy, const certificates::Facts& facts) {
  // A policy that was never refreshed or has no scope gives the default verdict, before any
  // fingerprint is compared.
  if (policy.refreshed_at.IsZero() || policy.scope.empty()) return {};
  if (policy.index.set) {
    // The lookup is exact, so the set must hold its fingerprints in lower case. The scan used
    // without an index ignores case by itself.
    return {.ignored = policy.index.set->contains(base::ToLowerASCII(facts.SHA256)),
            .usable = true};
  }
  const bool ignored =
      std::ranges::any_of(policy.fingerprints, [&](const std::string& fingerprint) {
        return base::EqualFoldASCII(fingerprint, facts.SHA256);
      });
  return {.ignored = ignored, .usable = true};
}

// Returns a copy of the stored policy only if it belongs to the configured api_base and
// organization and to this very key; otherwise an empty policy. Either uncertain flag withholds it
// as well.
IgnoredPolicy Agent::reportingPolicy(const base::SecretBuffer& key, const config::Config& config) {
  // Hashed before the lock is taken, so `mu` is held only for the comparison and the copy.
  const std::string digest = keyDigest(key.span());
  std::lock_guard lock(mu);
  const IgnoredPolicy& policy = state.ignored_policy;
  if (persistence.policyUncertain || persistence.stateUncertain || config.api_base.empty() ||
      policy.api_base != config.api_base || policy.organization != config.policy_organization_id ||
      policy.key_hash != digest) {
    return {};
  }
  return policy;
}

// Logs the fingerprint and the counts, not the certificates. A complete chain has an empty
// omission_reason here, where the notes say "none".
void Agent::logChainEvidence(std::string_view stage, const ChainEvidence& evidence,
                             const certificates::Facts& facts) {
  Log.Info("Certificate chain evidence", {{"stage", stage},
                                          {"source_method", facts.Source},
                                          {"fingerprint_sha256", facts.SHA256},
                                          {"captured_count", evidence.captured},
                                          {"submitted_count", evidence.submitted},
                                          {"omission_reason", evidence.omission}});
}

}  // namespace corvane::agent

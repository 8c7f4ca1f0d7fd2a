// The chain evidence of certificate reports: how much of an observed chain may travel with a
// report of the certificate ("chain_b64"), the platform's certificate row built with it, and the
// line that records the outcome in the row's notes. Pure functions on values; safe from any
// thread. (Logging the evidence is logChainEvidence of Agent.)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/json/value.h"
#include "certificates/facts.h"

namespace corvane::agent {

// At most this many certificates travel in "chain_b64", each (and the reported certificate) at
// most kMaxReportCertificateB64 characters of base64.
inline constexpr size_t kMaxReportChain = 10;
inline constexpr size_t kMaxReportCertificateB64 = 32'768;

// The chain check: the standard base64 of every certificate of `chain` (DER, leaf first), or an
// empty list with the reason ("not_captured", "count_limit", "size_limit", "leaf_mismatch",
// "malformed_certificate"). A failure submits no part of the chain.
struct SafeChain {
  std::vector<std::string> b64;
  ChainEvidence evidence;
};
SafeChain safeChain(const std::vector<std::vector<uint8_t>>& chain,
                    const certificates::Facts& leaf);

// The platform's row for one certificate (`certificates::Inventory`) with "chain_b64" added when
// the chain check passes, and the check's evidence.
struct CertificateReport {
  std::map<std::string, base::json::Value> report;
  ChainEvidence evidence;
};
CertificateReport makeCertificateReport(std::string_view computer, std::string_view host, int port,
                                        std::string_view notes, const certificates::Facts& facts,
                                        const std::vector<std::vector<uint8_t>>& chain);

// Appends "Corvane chain evidence: source=...; captured=...; submitted=...; omission=..." to the
// report's "notes" member, after a line feed when it holds text.
void annotateChainReport(std::map<std::string, base::json::Value>& report,
                         const ChainEvidence& evidence);

// The re-check of a queued report's chain right before it is sent: the payload as it may go out
// (its "chain_b64" checked again against `facts` and the stored evidence, or dropped) with the
// notes line of the final evidence appended, and that evidence.
struct ChainPayload {
  base::json::Value payload;
  ChainEvidence evidence;
};
ChainPayload safeOptionalChainPayload(const base::json::Value& payload,
                                      const std::optional<ChainEvidence>& stored,
                                      const certificates::Facts& facts);

// Whether a certificate is on the ignored-certificate policy, and whether the policy can be
// applied at all (refreshed and scoped). Unusable policies answer {false, false}.
struct PolicyVerdict {
  bool ignored = false;
  bool usable = false;
};
PolicyVerdict policyStatus(const IgnoredPolicy& policy, const certificates::Facts& facts);

}  // namespace corvane::agent

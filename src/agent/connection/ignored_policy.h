// The ignored-certificate policy of the current platform connection: the fingerprints the
// platform asks the agent not to report, kept in slot files outside the state file, and the facts
// of a queued internal-certificate report that the outbox tests against it before sending.
//
// The free functions are pure and take no lock; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/error.h"
#include "base/json/value.h"
#include "certificates/facts.h"

namespace corvane::agent {

inline constexpr std::string_view kIgnoredPolicySlotA = "ignored-policy-a.bin";
inline constexpr std::string_view kIgnoredPolicySlotB = "ignored-policy-b.bin";
inline constexpr size_t kMaxIgnoredFingerprints = 50'000;

// The policy with its fingerprints trimmed, lower-cased, sorted and unique, and its look-up set
// built from them. Every stored and every fetched policy passes through it.
IgnoredPolicy indexedIgnoredPolicy(IgnoredPolicy policy);

// The slot file of a fingerprint list: the raw 32-byte values in list order, and the lower-case
// hex SHA-256 of those bytes. "ignored-certificate policy entry limit exceeded" over 50,000
// entries; "invalid ignored-certificate fingerprint" for an entry that is not 64 hex digits.
struct EncodedFingerprints {
  std::string bytes;
  std::string hash;
};
base::Result<EncodedFingerprints> encodeIgnoredFingerprints(const std::vector<std::string>& list);
// The list of a slot file of `count` entries; "invalid persisted ignored-certificate policy"
// unless count is at most 50,000 and the bytes are exactly 32 per entry.
base::Result<std::vector<std::string>> decodeIgnoredFingerprints(std::string_view bytes,
                                                                 int64_t count);

// The facts an "internal-certs" payload describes: from its "certificate_b64" (with
// "source_method" as the source), or else only its "fingerprint_sha256" (lower-cased), "is_ca"
// and source. On any error `facts` is left empty.
base::Status reportCertificateFacts(const base::json::Value& payload, certificates::Facts& facts);

// The payload without its optional "chain_b64" member; unchanged when it is no object or has none.
base::json::Value withoutOptionalChain(const base::json::Value& payload);

}  // namespace corvane::agent

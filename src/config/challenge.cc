/*
 * Classifies a certificate's legacy challenge block and decides which blocks may stay. The type
 * checks ignore blanks and letter case, while CheckChallengeChanges compares the raw fields of two
 * configurations, so even respelling the type counts as a change.
 */
#include "config/challenge.h"

#include "base/strings.h"
#include "config/config.h"

namespace corvane::config {
namespace {

std::string NormalizedType(const Challenge& challenge) {
  return base::ToLowerASCII(base::TrimSpace(challenge.type));
}

// A setting left out of this comparison could be changed without CheckChallengeChanges noticing.
bool SameBlock(const Challenge& a, const Challenge& b) {
  return a.type == b.type && a.mode == b.mode && a.webroot_path == b.webroot_path &&
         a.bind_address == b.bind_address && a.port == b.port;
}

// The pointer refers into config.certificates and is valid only while that vector is unchanged.
const Certificate* FindCertificate(const Config& config, std::string_view id) {
  for (const Certificate& certificate : config.certificates) {
    if (certificate.id == id) return &certificate;
  }
  return nullptr;
}

}  // namespace

bool dns01(const Challenge& challenge) {
  const std::string type = NormalizedType(challenge);
  return type.empty() || type == "dns-01";
}

bool ChallengeUnsupported(const Certificate& certificate) {
  return certificate.challenge.has_value() && !dns01(*certificate.challenge);
}

base::Result<std::optional<Challenge>> NormalizeChallenge(const std::optional<Challenge>& block) {
  if (!block) return std::optional<Challenge>();
  if (dns01(*block)) {
    // Stray settings are refused rather than dropped silently along with the block.
    if (!block->mode.empty() || !block->webroot_path.empty() || !block->bind_address.empty() ||
        block->port != 0) {
      return base::Fail(std::string(kDNS01TakesNoSettings));
    }
    return std::optional<Challenge>();
  }
  if (NormalizedType(*block) == "http-01") return block;
  return base::Fail(kErrChallengeUnsupported);
}

base::Status CheckChallengeChanges(const Config& previous, const Config& next) {
  for (const Certificate& certificate : next.certificates) {
    // Skipping certificates without a block is what allows a block to be removed.
    if (!certificate.challenge) continue;
    const Certificate* before = FindCertificate(previous, certificate.id);
    // The null and presence tests must come first, as SameBlock reads through both.
    if (before == nullptr || !before->challenge ||
        !SameBlock(*before->challenge, *certificate.challenge)) {
      return base::Fail(kErrChallengeUnsupported);
    }
  }
  return base::Ok();
}

}  // namespace corvane::config

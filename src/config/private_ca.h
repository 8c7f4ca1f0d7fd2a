// Settings of certificates issued by one of the platform's private CAs (issuer "private-ca"):
// subject name normalisation, validation of the private_ca block, and the small accessors the
// issuance engine and the change review use. Everything works on records in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

inline constexpr int64_t kMaxPrivateCAValidityDays = 825;
inline constexpr size_t kMaxPrivateCANames = 100;

// A subject name for a private CA certificate: trimmed, lower-case, without a trailing dot, in
// IDNA ASCII form, with a leading "*." kept. Unlike Domain, single-label names are accepted and
// the wildcard is always allowed. Errors: "invalid DNS name", "invalid DNS label".
base::Result<std::string> PrivateCAName(std::string_view s);

// Checks the private CA settings of certificate `p` (issuer "private-ca"); the first rule broken
// gives the whole error, "certificate <id>: ...". Normalises in place as the rules pass: the CA
// fingerprint trimmed and lower-cased, each domain by PrivateCAName, each IP address in its
// canonical text (so a certificate that fails a later rule may already be partly normalised).
// `config` is not read; it is taken so the rule sits with the other whole-document checks.
base::Status validatePrivateCACertificate(const Config& config, Certificate& p);

// True for "", "server", "client" and "both" (exact letter case).
bool ValidPrivateCAProfile(std::string_view value);

// The profile requested from the CA: `profile`, or "server" when it is empty.
std::string EffectiveProfile(const PrivateCAIssuer& issuer);

// Copies of the certificate's DNS names and of its private CA IP addresses (empty when it has no
// private_ca block); the caller may change them.
struct PrivateCANameLists {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
PrivateCANameLists PrivateCANames(const Certificate& certificate);

}  // namespace corvane::config

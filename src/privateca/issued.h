// The checks of a certificate that a private CA issued, before the issuance engine keeps it: the
// certificate against the request that was sent and the CA it was requested from, and its
// extended key usage against the requested profile.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "certificates/facts.h"
#include "config/ip_literal.h"
#include "privateca/ca.h"

namespace corvane::privateca {

// The platform's answer to an issuance request. Only CertificatePEM, ChainPEM, FingerprintSHA256
// and Profile enter the checks; the rest is carried for the callers.
struct Issued {
  std::string ID{};    // the platform's id of the issuance, a UUID
  std::string CAID{};  // the issuing CA
  std::string SerialHex{};
  std::string FingerprintSHA256{};  // may be empty
  std::string SubjectCN{};
  std::vector<std::string> SANs{};
  std::string Profile{};  // "server", "client", "both"; may be empty
  base::Time NotBefore{};
  base::Time NotAfter{};
  std::string CertificatePEM{};
  std::string ChainPEM{};  // may be empty: the CA's chain is used then
  std::string CRLURL{};
  std::string RequesterLabel{};

  static const base::json::Table<Issued>& JsonTable();
};

// A validated issuance.
struct Result {
  std::string FullChainPEM{};  // the certificate, then its chain, one PEM block each
  certificates::Facts Facts{};
  std::string Serial{};       // lower-case hex without leading zeros
  std::string Fingerprint{};  // of the issued certificate
};

// Names compared without regard to case and order; duplicates count.
bool sameNames(std::vector<std::string> actual, std::vector<std::string> expected);
// Addresses compared in canonical form without regard to order; duplicates count.
bool sameIPs(std::span<const config::IPAddress> actual,
             std::span<const config::IPAddress> expected);

// Checks `issued` against the request `csrDER` that was sent for `dns` and `ips`, against `ca` (the
// CA it was requested from) and `now`; the first failing rule ends the check with its text. The
// certificate must be a plain end entity for exactly the requested names and key, signed directly
// by the first certificate of the chain (the answer's, or the CA's when the answer has none),
// whose fingerprint is the CA's, and chain at `now` to the CA's root as the only trust anchor. It
// may start up to one hour after `now`, for clocks that run behind.
base::Result<Result> ValidateIssued(const Issued& issued, const CA& ca,
                                    std::span<const uint8_t> csrDER,
                                    const std::vector<std::string>& dns,
                                    std::span<const config::IPAddress> ips, base::Time now);

// The issued profile must be the one requested (`profile`, empty meaning "server"; an issued
// profile left empty counts as "server"), and the certificate's extended key usage, when it names
// purposes this library knows and not anyExtendedKeyUsage, must allow what the profile needs.
base::Status CheckIssuedProfile(const Issued& issued, std::string_view profile);

}  // namespace corvane::privateca

// The two policy hashes that tie an issuance state to the settings its generation was issued
// under. A state whose stored hash differs from the hash of the current settings was issued under
// another policy. Pure functions, safe on any thread.
#pragma once

#include <string>

#include "config/config.h"

namespace corvane::acmeengine {

// SHA-256 (64 lower-case hex digits) of the compact JSON object {"ID", "AccountID", "Directory",
// "KeyType", "Profile", "PreferredChain", "Domains"} of an ACME certificate and its account, the
// domains sorted by byte order (null when there are none). Friendly name, challenge, common-name
// omission, deployments, workflow and enabled do not enter it.
std::string PolicyHash(const config::Certificate& certificate, const config::Account& account);

// The same over {"ID", "Issuer": "private-ca", "APIBase", "CAID", "KeyType", "ValidityDays",
// "Domains", "IPs"} of a private CA certificate; without a private_ca block the issuer's texts are
// empty, ValidityDays is 0 and IPs null.
std::string PrivateCAPolicyHash(const config::Certificate& certificate);

}  // namespace corvane::acmeengine

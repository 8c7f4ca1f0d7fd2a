// The checks an issued certificate passes before it becomes a generation, shared by the ACME
// pipeline and private CA issuance: name-set comparison, key-type match, and validation of a
// chain issued for a key the engine does not hold. Pure functions, safe from any thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "certificates/facts.h"

namespace corvane::acmeengine {

// The store file of a generation's chain: "cert-<id>-<generation>.pem".
std::string certificateFile(std::string_view id, std::string_view generation);

// The same names, duplicates counted, whatever their order and ASCII letter case.
bool sameNames(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// The public key is of the configured key type: "ec256" (P-256), "ec384" (P-384), or "rsa"
// followed by the modulus length in bits.
bool keyTypeMatches(const EVP_PKEY* key, std::string_view keyType);

// Checks a chain (PEM, leaf first) issued for the key of `request` (DER): the request's
// self-signature, the same public key, the leaf's validity at `now` (5 minutes of tolerance
// before not-before), no CA flag, exactly `domains` as DNS names and no other kind of name, and
// each certificate signed by the next. Returns the leaf's facts. Errors: those of Parse, "stored
// external CSR is invalid", "certificate and Java keystore key mismatch", "issued certificate
// identifiers or validity differ from policy", "invalid certificate chain signature".
base::Result<certificates::Facts> validateExternalCertificate(
    std::string_view chain, std::span<const uint8_t> request,
    const std::vector<std::string>& domains, base::Time now);

}  // namespace corvane::acmeengine

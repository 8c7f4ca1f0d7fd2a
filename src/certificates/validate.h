// The acceptance check of a freshly issued certificate before anything is deployed.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "certificates/certificate.h"
#include "certificates/facts.h"

namespace corvane::certificates {

// A leaf may be accepted this long before its validity starts, for clocks that run behind.
inline constexpr base::Duration kNotBeforeTolerance{std::chrono::minutes(5)};

// Checks that `chain` (PEM, leaf first) is usable with `key` (the leaf's PEM private key: PKCS#1,
// PKCS#8 or SEC 1) for exactly the DNS names `domains` at `now`, and returns the leaf's facts.
// The first failing rule ends the check with its fixed text: the errors of Parse,
// "certificate and private key mismatch", "certificate is outside validity interval",
// "CA certificate cannot be deployed as leaf",
// "issued certificate contains unrequested identifiers", "issued SAN set differs from policy",
// "invalid certificate chain signature". The chain is not checked against any trust store.
base::Result<Facts> Validate(std::string_view chain, std::string_view key,
                             const std::vector<std::string>& domains, base::Time now);

// The same check over a chain already read with Parse (not empty) and the key already read the
// way Validate reads it (null when it could not be read, which fails as a mismatch), for a caller
// that goes on to use both and so reads each once.
base::Result<Facts> Validate(std::span<const Certificate> certs, const EVP_PKEY* key,
                             const std::vector<std::string>& domains, base::Time now);

}  // namespace corvane::certificates

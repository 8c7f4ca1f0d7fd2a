// The name of a CRL's signature algorithm as the agent reports it. Internal to the package.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::crl::internal {

// The name for the AlgorithmIdentifier element `algorithm`: "SHA256-RSA", "ECDSA-SHA384",
// "Ed25519", ... RSA-PSS is named only in its three usual forms (SHA-256, -384 or -512 for both
// the message and MGF1, a salt as long as the hash, trailer 1). A known algorithm without a name
// of its own (MD2 with RSA) is written as its number, anything else as "0".
std::string SignatureAlgorithmName(std::span<const uint8_t> algorithm);

}  // namespace corvane::crl::internal

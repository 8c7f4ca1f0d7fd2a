// Keys and certificate requests of new generations. Internal to the engine; pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "config/ip_literal.h"

namespace corvane::acmeengine {

// A generation's new private key and its certificate request.
struct generatedKey {
  base::SecretBuffer pem{};    // "PRIVATE KEY" (PKCS#8); wiped when destroyed
  std::vector<uint8_t> csr{};  // DER
};

// A key of `keyType` (ec256, ec384, rsa2048, rsa3072, rsa4096) and a request signed by it, as
// privateca::CSR makes it: subject only the common name certificates::RequestCommonName picks
// (none when `omitCommonName`), then alternative names `dns` and `ips` in order. The intermediate
// key encodings are wiped before it returns. Errors: those of privateca's GenerateKey, EncodeKey
// and CSR.
base::Result<generatedKey> newKeyAndRequest(std::string_view keyType,
                                            const std::vector<std::string>& dns,
                                            std::span<const config::IPAddress> ips,
                                            bool omitCommonName);

// A request supplied for an outside key: it must parse, verify its self-signature, name exactly
// `domains` (sameNames) and `ipAddresses` IP addresses, and hold a key of `keyType`.
bool validExternalRequest(std::span<const uint8_t> csr, const std::vector<std::string>& domains,
                          std::string_view keyType, size_t ipAddresses = 0);

}  // namespace corvane::acmeengine

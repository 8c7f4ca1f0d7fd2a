// The agent's one reader of PEM certificate chains.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "certificates/certificate.h"

namespace corvane::certificates {

inline constexpr size_t kMaxPEMInputBytes = 1048576;
inline constexpr size_t kMaxChainCertificates = 16;

// Reads the CERTIFICATE blocks of PEM text, in input order. Text before a block and malformed
// blocks are skipped; anything else that is not white space is an error. Errors are plain texts:
// "certificate input too large", "no certificate", "invalid PEM certificate",
// "expected public certificate PEM only", "invalid X.509 certificate", "chain limit".
base::Result<std::vector<Certificate>> Parse(std::string_view data);

}  // namespace corvane::certificates

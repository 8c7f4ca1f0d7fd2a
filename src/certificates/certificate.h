// A parsed X.509 certificate that keeps the exact DER bytes it was read from, so that digests and
// the encoded form are always those of the input, never of a re-encoding.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace corvane::certificates {

// Immutable once made; copies share the parsed object and are safe to read from any thread.
class Certificate {
 public:
  // Parses exactly one DER certificate with nothing after it; a certificate whose standard
  // extensions do not decode is refused too. The only error is "invalid X.509 certificate".
  static base::Result<Certificate> FromDER(std::span<const uint8_t> der);

  // The bytes the certificate was parsed from.
  std::span<const uint8_t> DER() const;
  // The SubjectPublicKeyInfo element as it appears inside DER().
  std::span<const uint8_t> SubjectPublicKeyInfoDER() const;

  base::Time NotBefore() const;
  base::Time NotAfter() const;

  // The parsed form, owned by this object, for reading with OpenSSL. It is not const because
  // several OpenSSL readers (extension flags, key usage, signature checks) take a non-const
  // pointer; callers must not change it.
  X509* get() const;

 private:
  struct State;
  explicit Certificate(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace corvane::certificates

// The certificate bundle an appliance step deploys, made from a workflow run's issued chain and
// key, with the forms drivers need: PEM of the leaf and of the chain, the key, fingerprints, and a
// PKCS#12 archive in the legacy profile appliances import.
//
// A bundle belongs to one step attempt; the caller wipes its key with Clear when the step ends.
// Reading it from several threads is safe; Clear is not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "certificates/certificate.h"

namespace corvane::remote {

class Redactor;

// A PKCS#12 archive and the random passphrase that protects it, both in wiping buffers.
struct PKCS12Archive {
  base::SecretBuffer archive{};
  base::SecretBuffer passphrase{}; // 48 lower-case hexadecimal characters
};

struct Certificate {
  std::vector<std::string> Names{};  // the run's domains, else the leaf's DNS names
  certificates::Certificate Leaf;
  std::string CertificatePEM{};     // the leaf alone, one "CERTIFICATE" block
  std::string ChainPEM{};           // the further certificates in issued order; empty for none
  base::SecretBuffer PrivateKeyPEM{};
  std::string FingerprintSHA256{};  // lower-case hex SHA-256 of the leaf's DER
  std::string ThumbprintSHA1{};     // lower-case hex SHA-1 of the leaf's DER
  base::Time NotAfter{};

  // Zeroes and drops the private key; the other fields hold no secret and stay.
  void Clear();
  // Each certificate of ChainPEM as a PEM text of its own, in order.
  std::vector<std::string> ChainCertificates() const;
  // The leaf and the key (no chain) as a PKCS#12 archive with a new random passphrase: key and
  // certificate bags under pbeWithSHAAnd3-KeyTripleDES-CBC, 2048 iterations, 8-byte salts, and an
  // HMAC-SHA-1 MAC of 1 iteration. The passphrase is added to `redactor` when one is given.
  base::Result<PKCS12Archive> PKCS12(Redactor* redactor) const;
};

// Builds the bundle: the "CERTIFICATE" blocks of `chain` (the first is the leaf; blocks of other
// types are skipped) and `key`, PEM unchanged or DER wrapped as a "PRIVATE KEY" block.
base::Result<Certificate> NewCertificate(std::string_view chain, std::span<const uint8_t> key,
                                         std::vector<std::string> names);

// The lower-case hex SHA-256 of the first "CERTIFICATE" block in `text`; "the device returned no
// certificate" when there is none.
base::Result<std::string> FingerprintPEM(std::string_view text);

// `der` as one PEM block of `type`, with 64-character lines.
std::string EncodePEM(std::string_view type, std::span<const uint8_t> der);

}  // namespace corvane::remote

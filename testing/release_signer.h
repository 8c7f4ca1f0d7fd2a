// Release information signed at test time: an Ed25519 key made with OpenSSL, and documents whose
// signature member is computed over their canonical unsigned form, so tests can sign exactly the
// document they need (or a deliberately broken one).
//
// For tests only; a fixture that cannot be built aborts the test program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace corvane::testing {

class ReleaseKey {
 public:
  ReleaseKey();  // a new random key

  // The 32 raw public key bytes.
  const std::vector<uint8_t>& PublicKey() const { return public_key_; }
  // The 64-byte signature of `message`, in standard base64 with padding.
  std::string Sign(std::string_view message) const;
  // The raw 32-byte private key, for an independent signer.
  std::vector<uint8_t> PrivateKey() const;

 private:
  std::shared_ptr<void> pkey_;
  std::vector<uint8_t> public_key_;
};

// `fields` (an object without "signature") written compactly, in its member order, with a
// "signature" member added whose value is `key`'s signature over the canonical unsigned form.
std::string SignRelease(const ReleaseKey& key, std::string_view key_id,
                        const base::json::Object& fields);

// The same document with a given signature member text (a JSON object written as is).
std::string WithSignature(const base::json::Object& fields, std::string_view signature_json);

}  // namespace corvane::testing

// The stored ACME account key (PKCS#8 DER) and the JWK made from it, which is signed into every
// request. A key that loads must give a JWK that is JSON, and store and load to the same key.
#include <cstddef>
#include <cstdint>

#include "acme/jws.h"
#include "base/json/json.h"
#include "fuzz/fuzz.h"

using corvane::acme::AccountKey;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = AccountKey::FromPKCS8(corvane::fuzz::Bytes(data, size));
  if (!key) return 0;
  auto jwk = corvane::base::json::Parse(key->jwk());
  Check(jwk.has_value() && jwk->is_object(), "a JWK is not a JSON object");
  (void)key->Thumbprint();
  auto stored = key->PKCS8();
  Check(stored.has_value(), "a loaded key cannot be stored");
  auto again = AccountKey::FromPKCS8(stored->span());
  Check(again.has_value() && again->jwk() == key->jwk(), "a stored key loads as another key");
  return 0;
}

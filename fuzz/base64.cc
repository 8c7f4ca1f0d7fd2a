// Base64 in both alphabets, padded and not. Whatever decodes must encode to a text that decodes
// to the same bytes, and the input taken as bytes must come back from its own encoding.
#include "base/base64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz.h"

namespace base = corvane::base;
using corvane::fuzz::Check;

namespace {

bool Same(const base::SecretBuffer& a, std::span<const uint8_t> b) {
  std::span<const uint8_t> x = a.span();
  return x.size() == b.size() && std::equal(x.begin(), x.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  for (auto alphabet : {base::Base64Alphabet::kStandard, base::Base64Alphabet::kURL}) {
    for (auto padding : {base::Base64Padding::kPadded, base::Base64Padding::kUnpadded}) {
      if (auto decoded = base::DecodeBase64(text, alphabet, padding)) {
        std::string encoded = base::EncodeBase64(decoded->span(), alphabet, padding);
        auto again = base::DecodeBase64(encoded, alphabet, padding);
        Check(again.has_value() && Same(*again, decoded->span()),
              "decoded bytes do not survive encoding");
      }
      std::string encoded = base::EncodeBase64(corvane::fuzz::Bytes(data, size), alphabet, padding);
      auto back = base::DecodeBase64(encoded, alphabet, padding);
      Check(back.has_value() && Same(*back, corvane::fuzz::Bytes(data, size)),
            "bytes do not survive encoding");
      base::SecretBuffer secret =
          base::EncodeBase64Secret(corvane::fuzz::Bytes(data, size), alphabet, padding);
      Check(secret.size() == encoded.size(), "the secret encoding differs in length");
    }
  }
  return 0;
}

// A strict reader of single DER elements, for the few structures this package decodes by hand
// (the template extensions and the position of the public key inside a certificate). Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace corvane::certificates::internal {

struct Element {
  int tag = 0;    // tag number
  int klass = 0;  // V_ASN1_UNIVERSAL, V_ASN1_CONTEXT_SPECIFIC, ...
  bool constructed = false;
  std::span<const uint8_t> content;  // the contents octets
  std::span<const uint8_t> whole;    // identifier, length and contents
};

// Reads the element at the front of `in` and moves `in` past it. Empty when the bytes are not one
// definite-length element: a malformed header, an indefinite length, contents running past the
// input, or (with `minimal_length`, as DER requires) a length not in its shortest form. Walking a
// structure that OpenSSL has already accepted needs `minimal_length` off, since OpenSSL's parser
// accepts longer length forms.
std::optional<Element> ReadElement(std::span<const uint8_t>& in, bool minimal_length = true);

}  // namespace corvane::certificates::internal

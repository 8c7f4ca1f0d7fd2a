#include "certificates/der.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <climits>

namespace corvane::certificates::internal {

std::optional<Element> ReadElement(std::span<const uint8_t>& in, bool minimal_length) {
  if (in.empty() || in.size() > static_cast<size_t>(LONG_MAX)) return std::nullopt;
  const unsigned char* p = in.data();
  long length = 0;
  int tag = 0;
  int klass = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &klass, static_cast<long>(in.size()));
  // 0x80 marks a malformed header or contents longer than the input; bit 0 an indefinite length.
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (length > INT_MAX) return std::nullopt;
  const auto header = static_cast<size_t>(p - in.data());
  const auto total = header + static_cast<size_t>(length);
  if (total > in.size()) return std::nullopt;
  // DER allows one encoding of each length; ASN1_object_size gives its size.
  const bool constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  if (minimal_length && ASN1_object_size(constructed ? 1 : 0, static_cast<int>(length), tag) !=
                            static_cast<int>(total)) {
    return std::nullopt;
  }
  Element e;
  e.tag = tag;
  e.klass = klass;
  e.constructed = constructed;
  e.whole = in.first(total);
  e.content = in.subspan(header, static_cast<size_t>(length));
  in = in.subspan(total);
  return e;
}

}  // namespace corvane::certificates::internal

#include "certificates/der.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <climits>
#include <memory>
#include <string_view>

#include "base/openssl.h"
#include "base/utf8.h"

namespace corvane::certificates::der {
namespace {

// Whether the contents fit the character set of the restricted string types; the other types
// are checked by the UTF-8 conversion.
bool CharactersAllowed(int type, std::span<const uint8_t> s) {
  for (uint8_t c : s) {
    switch (type) {
      case V_ASN1_NUMERICSTRING:
        if (!(c == ' ' || (c >= '0' && c <= '9'))) return false;
        break;
      case V_ASN1_PRINTABLESTRING:
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?*&").find(static_cast<char>(c)) !=
                  std::string_view::npos)) {
          return false;
        }
        break;
      case V_ASN1_IA5STRING:
        if (c >= 0x80) return false;
        break;
      default:
        return true;
    }
  }
  return true;
}

// Windows writes BMPStrings as UTF-16 (surrogate pairs included, sometimes with a terminating
// NUL), which OpenSSL's strict UCS-2 reading refuses; decode them as UTF-16BE instead. An
// unpaired surrogate becomes U+FFFD.
std::optional<std::string> DecodeBMPString(std::span<const uint8_t> s) {
  if (s.size() % 2 != 0) return std::nullopt;
  if (s.size() >= 2 && s[s.size() - 2] == 0 && s[s.size() - 1] == 0) s = s.first(s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(s[i] << 8 | s[i + 1]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < s.size()) {
      const char32_t low = static_cast<char32_t>(s[i + 2] << 8 | s[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    base::AppendRune(out, unit);
  }
  return out;
}

}  // namespace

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

std::optional<Element> ReadIf(std::span<const uint8_t>& in, int universal_tag) {
  std::span<const uint8_t> rest = in;
  std::optional<Element> e = ReadElement(rest);
  if (!e || !e->Is(universal_tag)) return std::nullopt;
  in = rest;
  return e;
}

bool MinimalInteger(std::span<const uint8_t> c) {
  if (c.empty()) return false;
  if (c.size() == 1) return true;
  if (c[0] == 0x00 && c[1] < 0x80) return false;
  if (c[0] == 0xFF && c[1] >= 0x80) return false;
  return true;
}

std::optional<std::string> DecodeString(const Element& e) {
  if (e.klass != kUniversal || e.constructed) return std::nullopt;
  switch (e.tag) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
      break;
    default:
      return std::nullopt;
  }
  if (!CharactersAllowed(e.tag, e.content)) return std::nullopt;
  // T61String and GeneralString may switch character sets mid-string; like other readers, take
  // their bytes as they are rather than guess a conversion.
  if (e.tag == V_ASN1_T61STRING || e.tag == V_ASN1_GENERALSTRING) {
    return std::string(e.content.begin(), e.content.end());
  }
  if (e.tag == V_ASN1_BMPSTRING) return DecodeBMPString(e.content);
  if (e.tag == V_ASN1_UTF8STRING) {
    std::string text(e.content.begin(), e.content.end());
    if (!base::ValidUTF8(text)) return std::nullopt;
    return text;
  }
  // The remaining types are ASCII subsets, checked above.
  return std::string(e.content.begin(), e.content.end());
}

}  // namespace corvane::certificates::der

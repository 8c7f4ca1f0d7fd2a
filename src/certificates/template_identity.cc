// Microsoft certificate template identity: the template name extension and the template
// information extension, decoded from their DER values.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "certificates/der.h"
#include "certificates/facts.h"
#include "certificates/fields.h"
#include "certificates/ossl.h"

namespace corvane::certificates {
namespace {

constexpr std::string_view kTemplateNameOID = "1.3.6.1.4.1.311.20.2";
constexpr std::string_view kTemplateInformationOID = "1.3.6.1.4.1.311.21.7";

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

// One character string, either bare (as Windows certification authorities write it, a BMPString)
// or as the only element of a SEQUENCE, with nothing after it.
std::optional<std::string> DecodeTemplateName(std::span<const uint8_t> value) {
  auto outer = internal::ReadElement(value);
  if (!outer || !value.empty() || outer->klass != V_ASN1_UNIVERSAL) return std::nullopt;
  std::optional<internal::Element> str = outer;
  if (outer->tag == V_ASN1_SEQUENCE) {
    if (!outer->constructed) return std::nullopt;
    std::span<const uint8_t> in = outer->content;
    str = internal::ReadElement(in);
    if (!in.empty()) return std::nullopt;
  }
  if (!str || str->klass != V_ASN1_UNIVERSAL || str->constructed) return std::nullopt;
  switch (str->tag) {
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
  if (!CharactersAllowed(str->tag, str->content)) return std::nullopt;
  // T61String and GeneralString may switch character sets mid-string; like other readers, take
  // their bytes as they are rather than guess a conversion.
  if (str->tag == V_ASN1_T61STRING || str->tag == V_ASN1_GENERALSTRING) {
    return std::string(str->content.begin(), str->content.end());
  }
  if (str->tag == V_ASN1_BMPSTRING) return DecodeBMPString(str->content);
  std::unique_ptr<ASN1_STRING, internal::Deleter<ASN1_STRING_free>> s(
      ASN1_STRING_type_new(str->tag));
  if (s == nullptr ||
      !ASN1_STRING_set(s.get(), str->content.data(), static_cast<int>(str->content.size()))) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s.get());
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, internal::OpenSSLFree> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
}

// One universal SEQUENCE (nothing after it) whose first element is the template's OBJECT
// IDENTIFIER; the version numbers that follow are not read.
std::optional<std::string> DecodeTemplateOID(std::span<const uint8_t> value) {
  auto seq = internal::ReadElement(value);
  if (!seq || !value.empty() || seq->klass != V_ASN1_UNIVERSAL || seq->tag != V_ASN1_SEQUENCE) {
    return std::nullopt;
  }
  std::span<const uint8_t> in = seq->content;
  auto oid = internal::ReadElement(in);
  if (!oid || oid->klass != V_ASN1_UNIVERSAL || oid->tag != V_ASN1_OBJECT || oid->constructed) {
    return std::nullopt;
  }
  const unsigned char* p = oid->whole.data();
  internal::ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid->whole.size())));
  if (obj == nullptr || p != oid->whole.data() + oid->whole.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string dotted = internal::DottedOID(obj.get());
  if (dotted.empty()) return std::nullopt;
  return dotted;
}

}  // namespace

std::pair<std::string, std::string> TemplateIdentity(const Certificate& cert) {
  std::string oid;
  std::string name;
  const X509* x = cert.get();
  for (int i = 0; i < X509_get_ext_count(x); i++) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const std::string id = internal::DottedOID(X509_EXTENSION_get_object(ext));
    if (id != kTemplateNameOID && id != kTemplateInformationOID) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    std::span<const uint8_t> value(ASN1_STRING_get0_data(data),
                                   static_cast<size_t>(ASN1_STRING_length(data)));
    if (id == kTemplateNameOID) {
      if (auto decoded = DecodeTemplateName(value)) name = std::move(*decoded);
    } else {
      if (auto decoded = DecodeTemplateOID(value)) oid = std::move(*decoded);
    }
  }
  return {std::move(oid), std::move(name)};
}

}  // namespace corvane::certificates

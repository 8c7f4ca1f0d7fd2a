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

// One character string, either bare (as Windows certification authorities write it, a BMPString)
// or as the only element of a SEQUENCE, with nothing after it.
std::optional<std::string> DecodeTemplateName(std::span<const uint8_t> value) {
  auto outer = der::ReadElement(value);
  if (!outer || !value.empty() || outer->klass != V_ASN1_UNIVERSAL) return std::nullopt;
  std::optional<der::Element> str = outer;
  if (outer->tag == V_ASN1_SEQUENCE) {
    if (!outer->constructed) return std::nullopt;
    std::span<const uint8_t> in = outer->content;
    str = der::ReadElement(in);
    if (!in.empty()) return std::nullopt;
  }
  if (!str) return std::nullopt;
  return der::DecodeString(*str);
}

// One universal SEQUENCE (nothing after it) whose first element is the template's OBJECT
// IDENTIFIER; the version numbers that follow are not read.
std::optional<std::string> DecodeTemplateOID(std::span<const uint8_t> value) {
  auto seq = der::ReadElement(value);
  if (!seq || !value.empty() || seq->klass != V_ASN1_UNIVERSAL || seq->tag != V_ASN1_SEQUENCE) {
    return std::nullopt;
  }
  std::span<const uint8_t> in = seq->content;
  auto oid = der::ReadElement(in);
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

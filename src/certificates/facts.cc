/*
 * Turns a parsed certificate into a Facts record. From reads names, serial, extensions and the CA
 * flag through the OpenSSL object, but takes the digests and the embedded encoding from
 * cert.DER(), the bytes as read, since a re-encoding could differ. What OpenSSL hands out here
 * still belongs to the certificate, so it is copied into strings before From returns.
 */
#include "certificates/facts.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string_view>

#include "base/format.h"
#include "certificates/fields.h"

namespace corvane::certificates {
namespace {

std::vector<uint8_t> Digest(std::span<const uint8_t> data, const EVP_MD* md) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // A failed digest gives an empty vector, so the hex fact made from it is an empty string rather
  // than an error.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

std::string Base64(std::span<const uint8_t> data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The serial's magnitude in upper-case hex without leading zeros; a negative serial, which
// RFC 5280 forbids but which exists in the wild, keeps its sign so that it stays distinct.
std::string SerialHex(const ASN1_INTEGER* serial) {
  // OpenSSL keeps the magnitude in the bytes and the sign in the string's type. Bytes 0A 1B 2C
  // give "A1B2C"; a serial of nothing but zeros gives "0".
  const auto* data = ASN1_STRING_get0_data(serial);
  std::string hex = base::HexUpper(
      std::span<const uint8_t>(data, static_cast<size_t>(ASN1_STRING_length(serial))));
  const size_t first = hex.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  const std::string_view digits = std::string_view(hex).substr(first);
  const bool negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
  return (negative ? "-" : "") + std::string(digits);
}

}  // namespace

Facts From(const Certificate& cert) {
  const X509* x = cert.get();
  Facts f;
  f.Subject = internal::CommonName(X509_get_subject_name(x));
  f.SubjectDN = internal::DistinguishedName(X509_get_subject_name(x));
  f.SANs = internal::SubjectAltNames(x).dns;
  f.Issuer = internal::CommonName(X509_get_issuer_name(x));
  f.IssuerDN = internal::DistinguishedName(X509_get_issuer_name(x));
  f.Thumbprint = base::HexUpper(Digest(cert.DER(), EVP_sha1()));
  f.SHA256 = base::Hex(Digest(cert.DER(), EVP_sha256()));
  f.PublicKeySHA256 = base::Hex(Digest(cert.SubjectPublicKeyInfoDER(), EVP_sha256()));
  f.SerialNumber = SerialHex(X509_get0_serialNumber(x));
  std::tie(f.TemplateOID, f.TemplateName) = TemplateIdentity(cert);
  for (int i = 0; i < X509_get_ext_count(x); i++) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    f.Extensions.push_back(Extension{
        .OID = internal::DottedOID(X509_EXTENSION_get_object(ext)),
        .Critical = X509_EXTENSION_get_critical(ext) != 0,
        .ValueB64 = Base64(std::span<const uint8_t>(
            ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)))),
    });
  }
  f.IsCA = internal::IsCA(x);
  f.NotBefore = cert.NotBefore();
  f.NotAfter = cert.NotAfter();
  // The limit counts DER bytes, not characters: 24576 bytes are still embedded, as 32768
  // characters.
  if (cert.DER().size() <= kMaxEmbeddedCertificateBytes) f.CertificateB64 = Base64(cert.DER());
  return f;
}

}  // namespace corvane::certificates

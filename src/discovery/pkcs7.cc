// parsePKCS7Certificates: a strict walk of ContentInfo and SignedData down to the certificates
// field. Nothing but the certificates is used; signatures are not checked, since a bundle is only
// a way to carry a chain.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "base/strings.h"
#include "certificates/der.h"
#include "discovery/internal.h"

namespace corvane::discovery {
namespace {

using certificates::Certificate;
using certificates::der::Element;
using certificates::der::ReadElement;

constexpr int kUniversal = 0x00;
constexpr int kContextSpecific = 0x80;
constexpr int kTagInteger = 2;
constexpr int kTagOID = 6;
constexpr int kTagSequence = 16;
constexpr int kTagSet = 17;

// 1.2.840.113549.1.7.2 as DER contents octets.
constexpr uint8_t signedDataOID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

constexpr size_t kMaxPKCS7Certificates = 64;

constexpr std::string_view kBundleInvalid = "invalid PKCS#7 certificate bundle";
constexpr std::string_view kCertificatesInvalid = "invalid PKCS#7 certificates";

std::optional<Element> Next(std::span<const uint8_t>& in, int klass, int tag, bool constructed) {
  auto e = ReadElement(in);
  if (!e || e->klass != klass || e->tag != tag || e->constructed != constructed) {
    return std::nullopt;
  }
  return e;
}

struct PEMFree {
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The contents of the first PEM block when the data holds one: nothing when there is no block;
// an error when the block is not "PKCS7" or anything but white space follows it.
base::Result<std::optional<std::vector<uint8_t>>> PEMContents(std::span<const uint8_t> data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (bio == nullptr) return base::Fail(std::string(kBundleInvalid));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long length = 0;
  const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &bytes, &length, PEM_FLAG_ONLY_B64);
  std::unique_ptr<char, PEMFree> owned_name(name), owned_header(header);
  std::unique_ptr<unsigned char, PEMFree> owned_bytes(bytes);
  ERR_clear_error();
  if (ok != 1) return std::optional<std::vector<uint8_t>>();
  if (std::string_view(name) != "PKCS7") return base::Fail(std::string(kBundleInvalid));
  char* rest = nullptr;
  const long rest_len = BIO_get_mem_data(bio.get(), &rest);
  if (!base::TrimSpace(std::string_view(rest, static_cast<size_t>(rest_len))).empty()) {
    return base::Fail(std::string(kBundleInvalid));
  }
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes, bytes + length));
}

// The contents of SignedData's certificates field, or nothing for any structural fault.
std::optional<std::span<const uint8_t>> CertificatesField(std::span<const uint8_t> der) {
  auto content_info = Next(der, kUniversal, kTagSequence, true);
  if (!content_info || !der.empty()) return std::nullopt;
  std::span<const uint8_t> ci = content_info->content;
  auto type = Next(ci, kUniversal, kTagOID, false);
  if (!type || !std::ranges::equal(type->content, signedDataOID)) return std::nullopt;
  auto explicit0 = Next(ci, kContextSpecific, 0, true);
  if (!explicit0 || !ci.empty()) return std::nullopt;

  std::span<const uint8_t> wrapped = explicit0->content;
  auto signed_data = Next(wrapped, kUniversal, kTagSequence, true);
  if (!signed_data || !wrapped.empty()) return std::nullopt;
  std::span<const uint8_t> sd = signed_data->content;
  if (!Next(sd, kUniversal, kTagInteger, false)) return std::nullopt;  // version
  if (!Next(sd, kUniversal, kTagSet, true)) return std::nullopt;       // digest algorithms
  if (!Next(sd, kUniversal, kTagSequence, true)) return std::nullopt;  // encapsulated content
  auto certs = Next(sd, kContextSpecific, 0, true);
  if (!certs || certs->content.empty()) return std::nullopt;
  if (!Next(sd, kUniversal, kTagSet, true) || !sd.empty()) return std::nullopt;  // signer infos
  return certs->content;
}

}  // namespace

base::Result<std::vector<Certificate>> parsePKCS7Certificates(std::span<const uint8_t> data) {
  auto pem = PEMContents(data);
  if (!pem) return base::Fail(pem.error());
  std::span<const uint8_t> der = *pem ? std::span<const uint8_t>(**pem) : data;
  auto field = CertificatesField(der);
  if (!field) return certificateFailure(kBundleInvalid);

  std::vector<Certificate> out;
  std::span<const uint8_t> rest = *field;
  while (!rest.empty()) {
    if (out.size() == kMaxPKCS7Certificates) return certificateFailure(kCertificatesInvalid);
    auto element = ReadElement(rest);
    if (!element) return certificateFailure(kCertificatesInvalid);
    auto cert = Certificate::FromDER(element->whole);
    if (!cert) return certificateFailure(kCertificatesInvalid);
    out.push_back(std::move(*cert));
  }
  return out;
}

}  // namespace corvane::discovery

#include "crl/parse.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "base/openssl.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "certificates/der.h"
#include "certificates/pem.h"
#include "crl/errors.h"
#include "crl/issuer.h"
#include "crl/signature_algorithm.h"
#include "crl/walk.h"

namespace corvane::crl {
namespace {
namespace der = certificates::der;

using Span = std::span<const uint8_t>;

constexpr std::array<uint8_t, 3> kCRLNumberOID = {0x55, 0x1D, 0x14};
constexpr std::array<uint8_t, 3> kDeltaCRLIndicatorOID = {0x55, 0x1D, 0x1B};
constexpr std::array<uint8_t, 3> kAuthorityKeyIDOID = {0x55, 0x1D, 0x23};

std::string Hex(Span bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += base::kLowerHexDigits[b >> 4];
    out += base::kLowerHexDigits[b & 0x0F];
  }
  return out;
}

// The decimal text of a DER INTEGER element; nothing when it is not one.
std::optional<std::string> IntegerDecimal(Span element) {
  const unsigned char* p = element.data();
  std::unique_ptr<ASN1_INTEGER, base::OpenSSLDeleter<ASN1_INTEGER_free>> n(
      d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(element.size())));
  if (n == nullptr || p != element.data() + element.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::unique_ptr<BIGNUM, base::OpenSSLDeleter<BN_free>> bn(ASN1_INTEGER_to_BN(n.get(), nullptr));
  if (bn == nullptr) return std::nullopt;
  char* text = BN_bn2dec(bn.get());
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// Longest number converted to decimal: the conversion takes time quadratic in the length, and
// CRL numbers are at most 20 bytes long (RFC 5280).
constexpr size_t kMaxNumberBytes = 1024;

// An extension value that is exactly one DER INTEGER of at most kMaxNumberBytes.
std::optional<std::string> SingleInteger(Span value) {
  Span rest = value;
  std::optional<der::Element> e = der::ReadElement(rest);
  if (!e || !rest.empty() || !e->Is(der::kInteger) || !der::MinimalInteger(e->content) ||
      e->content.size() > kMaxNumberBytes) {
    return std::nullopt;
  }
  return IntegerDecimal(e->whole);
}

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL,
// authorityCertIssuer [1] OPTIONAL, authorityCertSerialNumber [2] OPTIONAL }. The key identifier
// in hex, empty when absent; nothing when the value is malformed.
std::optional<std::string> AuthorityKeyID(Span value) {
  std::optional<der::Element> seq = der::ReadElement(value);
  if (!seq || !value.empty() || !seq->Is(der::kSequence)) return std::nullopt;
  Span in = seq->content;
  std::string key_id;
  int last_tag = -1;
  while (!in.empty()) {
    std::optional<der::Element> e = der::ReadElement(in);
    if (!e || e->klass != der::kContextSpecific || e->tag > 2 || e->tag <= last_tag) {
      return std::nullopt;
    }
    last_tag = e->tag;
    if (e->tag == 0) {
      if (e->constructed) return std::nullopt;
      // Hex beyond 128 characters is cut from the facts anyway.
      key_id = Hex(e->content.first(std::min<size_t>(e->content.size(), 65)));
    }
  }
  return key_id;
}

// Fills the facts that the CRL's extensions give. A malformed CRL number or authority key
// identifier makes the CRL unusable, as it does for X.509 libraries; a malformed base number of
// the delta indicator only leaves that number out.
base::Status ReadExtensions(Span list, Facts& facts) {
  bool seen_number = false;
  bool seen_delta = false;
  bool seen_aki = false;
  while (!list.empty()) {
    auto ext = internal::ReadExtension(list);
    if (!ext) return base::Fail(ext.error());
    if (std::ranges::equal(ext->oid, kCRLNumberOID) && !seen_number) {
      seen_number = true;
      std::optional<std::string> number = SingleInteger(ext->value);
      if (!number) return base::Fail(ErrNotCRL);
      facts.crl_number = base::BoundedUTF8(*number, 128);
    } else if (std::ranges::equal(ext->oid, kDeltaCRLIndicatorOID) && !seen_delta) {
      seen_delta = true;
      facts.is_delta = true;
      facts.base_crl_number = base::BoundedUTF8(SingleInteger(ext->value).value_or(""), 128);
    } else if (std::ranges::equal(ext->oid, kAuthorityKeyIDOID) && !seen_aki) {
      seen_aki = true;
      std::optional<std::string> key_id = AuthorityKeyID(ext->value);
      if (!key_id) return base::Fail(ErrNotCRL);
      facts.authority_key_id = base::BoundedUTF8(*key_id, 128);
    }
  }
  return base::Ok();
}

std::string SHA256Hex(Span der) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  return Hex(digest);
}

base::Result<Facts> FactsOf(Span der) {
  auto list = internal::WalkCertificateList(der);
  if (!list) return base::Fail(list.error());
  Facts facts;
  auto issuer = internal::ReadIssuer(list->issuer.whole);
  if (!issuer) return base::Fail(issuer.error());
  facts.issuer_dn = base::BoundedUTF8(issuer->dn, 1024);
  facts.issuer_cn = base::BoundedUTF8(issuer->cn, 255);
  facts.this_update = list->this_update;
  facts.next_update = list->next_update;
  // Every entry is read, so that a malformed one anywhere refuses the CRL before any use.
  Span entries = list->revoked;
  while (!entries.empty()) {
    auto entry = internal::ReadEntry(entries);
    if (!entry) return base::Fail(entry.error());
    facts.revoked_count++;
  }
  if (auto status = ReadExtensions(list->extensions, facts); !status) {
    return base::Fail(status.error());
  }
  facts.signature_algorithm =
      base::BoundedUTF8(internal::SignatureAlgorithmName(list->signature_algorithm.whole), 64);
  facts.sha256 = SHA256Hex(der);
  facts.size_bytes = static_cast<int64_t>(der.size());
  return facts;
}

}  // namespace

base::Result<ParsedCRL> Parse(std::string data) {
  const std::string_view trimmed = base::TrimSpace(data);
  std::string der;
  if (trimmed.starts_with("-----BEGIN")) {
    size_t pos = 0;
    for (;;) {
      std::optional<certificates::PEMBlock> block =
          certificates::NextPEMBlock(trimmed, pos, "X509 CRL");
      if (!block) return base::Fail(ErrNotCRL);
      if (block->type == "X509 CRL") {
        der.assign(block->der.begin(), block->der.end());
        break;
      }
      pos = block->end;
    }
  } else {
    der = std::move(data);
  }
  auto shared = std::make_shared<const std::string>(std::move(der));
  auto facts = FactsOf(Span(reinterpret_cast<const uint8_t*>(shared->data()), shared->size()));
  if (!facts) return base::Fail(ErrNotCRL);
  return ParsedCRL{std::move(shared), std::move(*facts)};
}

}  // namespace corvane::crl

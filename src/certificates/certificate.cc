#include "certificates/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <optional>

#include "certificates/der.h"
#include "certificates/ossl.h"

namespace corvane::certificates {

struct Certificate::State {
  std::vector<uint8_t> der;
  size_t spki_offset = 0;
  size_t spki_size = 0;
  base::Time not_before;
  base::Time not_after;
  internal::X509Ptr x509;
};

namespace {

constexpr const char* kInvalid = "invalid X.509 certificate";

std::optional<base::Time> ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return base::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
}

// Finds the SubjectPublicKeyInfo inside the certificate's own bytes. The layout is fixed by
// RFC 5280: Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }.
std::optional<std::span<const uint8_t>> FindSPKI(std::span<const uint8_t> bytes) {
  auto cert = der::ReadElement(bytes, false);
  if (!cert || !cert->constructed) return std::nullopt;
  std::span<const uint8_t> in = cert->content;
  auto tbs = der::ReadElement(in, false);
  if (!tbs || !tbs->constructed) return std::nullopt;
  in = tbs->content;
  auto e = der::ReadElement(in, false);
  if (e && e->klass == V_ASN1_CONTEXT_SPECIFIC && e->tag == 0) e = der::ReadElement(in, false);
  // e is the serial number; signature, issuer, validity and subject follow.
  for (int i = 0; i < 4 && e; i++) e = der::ReadElement(in, false);
  if (!e) return std::nullopt;
  auto spki = der::ReadElement(in, false);
  if (!spki || spki->klass != V_ASN1_UNIVERSAL || spki->tag != V_ASN1_SEQUENCE) {
    return std::nullopt;
  }
  return spki->whole;
}

}  // namespace

base::Result<Certificate> Certificate::FromDER(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return base::Fail(kInvalid);
  const unsigned char* p = der.data();
  internal::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x509 == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return base::Fail(kInvalid);
  }
  // OpenSSL marks a certificate whose standard extensions it cannot decode (a malformed or
  // repeated alternative name, basic constraints or key usage extension) as invalid; its facts
  // would be wrong, so it is refused like any other certificate that does not parse.
  if ((X509_get_extension_flags(x509.get()) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return base::Fail(kInvalid);
  }
  auto state = std::make_shared<State>();
  state->der.assign(der.begin(), der.end());
  auto spki = FindSPKI(state->der);
  auto not_before = ToTime(X509_get0_notBefore(x509.get()));
  auto not_after = ToTime(X509_get0_notAfter(x509.get()));
  if (!spki || !not_before || !not_after) {
    ERR_clear_error();
    return base::Fail(kInvalid);
  }
  state->spki_offset = static_cast<size_t>(spki->data() - state->der.data());
  state->spki_size = spki->size();
  state->not_before = *not_before;
  state->not_after = *not_after;
  state->x509 = std::move(x509);
  return Certificate(std::move(state));
}

std::span<const uint8_t> Certificate::DER() const { return state_->der; }

std::span<const uint8_t> Certificate::SubjectPublicKeyInfoDER() const {
  return std::span<const uint8_t>(state_->der).subspan(state_->spki_offset, state_->spki_size);
}

base::Time Certificate::NotBefore() const { return state_->not_before; }
base::Time Certificate::NotAfter() const { return state_->not_after; }
X509* Certificate::get() const { return state_->x509.get(); }

}  // namespace corvane::certificates

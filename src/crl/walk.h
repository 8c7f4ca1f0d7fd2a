// The strict walk over a CRL's DER that both Parse and the revoked-entry cursor use. Internal to
// the package. Every span points into the caller's DER, which must outlive the results.
//
// Any malformed element gives ErrNotCRL. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "certificates/der.h"

namespace corvane::crl::internal {

// The parts of a CertificateList (RFC 5280 section 5.1) that the package reads. The signature is
// not checked.
struct CertificateList {
  certificates::der::Element signature_algorithm;  // tbsCertList's AlgorithmIdentifier
  certificates::der::Element issuer;               // the Name SEQUENCE
  base::Time this_update;
  base::Time next_update;  // zero when absent
  // The contents of revokedCertificates; empty when the CRL lists none.
  std::span<const uint8_t> revoked;
  // The contents of the crlExtensions SEQUENCE; empty when absent.
  std::span<const uint8_t> extensions;
};

// Walks the whole outer structure: the CertificateList with nothing after it, its tbsCertList,
// the outer AlgorithmIdentifier (equal to the inner one) and the signature BIT STRING.
base::Result<CertificateList> WalkCertificateList(std::span<const uint8_t> der);

// Reads a UTCTime or GeneralizedTime from the front of `in` as an instant in UTC, cut to whole
// seconds.
base::Result<base::Time> ReadTime(std::span<const uint8_t>& in);

// One revoked-certificate entry as read from the DER.
struct Entry {
  std::span<const uint8_t> serial;  // the serial INTEGER element, tag and length included
  base::Time revoked_at;
  // The reason's name, or empty for none (no extension, a code without a name, or a value that
  // did not decode).
  std::string_view reason;
  std::optional<base::Time> invalidity_date;
};

// Reads the entry at the front of `in` (the contents of revokedCertificates) and moves past it.
base::Result<Entry> ReadEntry(std::span<const uint8_t>& in);

// The serial number INTEGER element's value in lower-case hexadecimal without leading zeros ("0"
// for zero, a leading "-" when negative), and the length of that text without writing it.
std::string SerialText(std::span<const uint8_t> serial_element);
size_t SerialTextLength(std::span<const uint8_t> serial_element);

// One Extension: SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN OPTIONAL, extnValue
// OCTET STRING }, read from the front of `in`.
struct Extension {
  std::span<const uint8_t> oid;    // the identifier's contents
  std::span<const uint8_t> value;  // the OCTET STRING's contents
};
base::Result<Extension> ReadExtension(std::span<const uint8_t>& in);

}  // namespace corvane::crl::internal

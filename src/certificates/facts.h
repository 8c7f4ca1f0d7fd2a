// The agent's one description of a certificate: the record that issuance, deployment and
// discovery store, show and report to the platform.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "certificates/certificate.h"

namespace corvane::base::json {
template <class R>
class Table;
}  // namespace corvane::base::json

namespace corvane::certificates {

// Certificates of at most this many DER bytes carry their encoding in Facts::CertificateB64.
inline constexpr size_t kMaxEmbeddedCertificateBytes = 24576;

// One X.509 extension, in the order the certificate lists them.
struct Extension {
  std::string OID;  // dotted decimal
  bool Critical = false;
  std::string ValueB64;  // the DER content of the extension's OCTET STRING, standard base64

  // JSON keys "oid", "critical", "value_b64".
  static const base::json::Table<Extension>& JsonTable();

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct Facts {
  std::string Subject;            // subject common name
  std::string SubjectDN;          // RFC 2253, most specific attribute first
  std::vector<std::string> SANs;  // DNS names only, in certificate order
  std::string Issuer;             // issuer common name
  std::string IssuerDN;
  std::string Thumbprint;       // SHA-1 of the DER, upper-case hex
  std::string SHA256;           // SHA-256 of the DER, lower-case hex
  std::string PublicKeySHA256;  // SHA-256 of the DER SubjectPublicKeyInfo, lower-case hex
  std::string SerialNumber;     // upper-case hex without leading zeros ("0" for zero)
  std::string TemplateOID;
  std::string TemplateName;
  std::vector<Extension> Extensions;
  bool IsCA = false;
  base::Time NotBefore;
  base::Time NotAfter;
  std::string CertificateB64;  // empty above kMaxEmbeddedCertificateBytes
  // Where the certificate was found; filled by the caller, never by From.
  std::string Source;  // "https", "local_store", ...
  std::string Location;
  std::string DiscoveryKind;  // "adcs_template" for a find by certificate template
  std::string AdcsTemplateName;

  // JSON form, as stored and reported: keys in field order, lower case with underscores; the
  // optional facts are left out when empty, and "sans" is null when there are no DNS names.
  static const base::json::Table<Facts>& JsonTable();

  friend bool operator==(const Facts&, const Facts&) = default;
};

// The facts of a parsed certificate, location fields empty. Never fails.
Facts From(const Certificate& cert);

// The Microsoft certificate template of the certificate as (oid, name); each is empty when the
// certificate does not carry it in a decodable form. Undecodable template extensions are skipped;
// when an extension appears more than once, the last decodable one wins.
std::pair<std::string, std::string> TemplateIdentity(const Certificate& cert);

}  // namespace corvane::certificates

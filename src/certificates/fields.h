// Readers of the certificate fields that facts and validation share. Internal to the package.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace corvane::certificates::internal {

// The object identifier in dotted decimal form.
std::string DottedOID(const ASN1_OBJECT* oid);

// The value of the name's last common name attribute (the most specific one), in UTF-8; empty
// when there is none or it cannot be converted.
std::string CommonName(const X509_NAME* name);

// The name in RFC 2253 form, most specific attribute first, with UTF-8 kept as it is.
std::string DistinguishedName(const X509_NAME* name);

// The CA flag of the basic constraints extension (false when the extension is absent or cannot be
// decoded).
bool IsCA(const X509* cert);

struct AltNames {
  std::vector<std::string> dns;  // DNS names in certificate order
  bool ip_email_or_uri = false;  // whether any other listed identity kind is present
};
AltNames SubjectAltNames(const X509* cert);

}  // namespace corvane::certificates::internal

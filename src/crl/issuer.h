// The issuer name of a CRL as the agent reports it. Internal to the package.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace corvane::crl::internal {

struct Issuer {
  // The distinguished name: first the attribute types SERIALNUMBER, CN, OU, O, POSTALCODE,
  // STREET, L, ST and C in this order, each present type as one item (several values of one type
  // as TYPE=value1+TYPE=value2; only the last common name and the last serial number count, and
  // only string values), then every attribute of another type, in reverse order of appearance, as
  // its dotted identifier, "=#" and the hex of the value's DER. Items are joined by commas, values
  // escaped as RFC 2253 says. Invalid UTF-8 is already dropped; the text is complete up to at
  // least 1100 bytes and may be longer, for the caller to bound.
  std::string dn;
  // The first common name, in order of appearance, whose value is a string; empty when none.
  // Invalid UTF-8 dropped, at most 1100 bytes.
  std::string cn;
};

// Reads the Name SEQUENCE `name` (the whole element): RDNs as non-empty SETs of
// AttributeTypeAndValue SEQUENCEs. ErrNotCRL when malformed.
base::Result<Issuer> ReadIssuer(std::span<const uint8_t> name);

}  // namespace corvane::crl::internal

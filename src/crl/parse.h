// Finding and parsing a CRL in the bytes a source returned.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "crl/report.h"

namespace corvane::crl {

// The DER of one CRL, immutable and shared: the read cache of a scan, a report and any number of
// revoked-entry cursors hold the same bytes without copying them.
using DER = std::shared_ptr<const std::string>;

inline std::span<const uint8_t> Bytes(const DER& der) {
  if (!der) return {};
  return {reinterpret_cast<const uint8_t*>(der->data()), der->size()};
}

struct ParsedCRL {
  DER der;
  Facts facts;
};

// Finds the CRL in `data`: PEM (the first "X509 CRL" block, other blocks before it skipped) when
// the data, white space trimmed, begins with "-----BEGIN", else DER. Parses it strictly (RFC 5280,
// signature not checked) and fills its Facts. Any failure is ErrNotCRL, without the reason. DER
// data is moved into the result, not copied.
base::Result<ParsedCRL> Parse(std::string data);

}  // namespace corvane::crl

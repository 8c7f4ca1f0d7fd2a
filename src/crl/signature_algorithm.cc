/*
 * Turns a DER AlgorithmIdentifier into the name reported for it. ReadAlgorithm splits the element
 * into identifier and parameters; most identifiers are then looked up in a table, while RSA-PSS
 * goes to PSSName, since there the hash is named only in the parameters. PSSName uses
 * ReadAlgorithm again for the nested hash and mask algorithms. Input that can't be read or isn't
 * known ends as "0", never as an error.
 */
#include "crl/signature_algorithm.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "certificates/der.h"

namespace corvane::crl::internal {
namespace {
namespace der = certificates::der;

using Span = std::span<const uint8_t>;
using OID = std::vector<uint8_t>;

// Identifier contents under 1.2.840.113549.1.1 (PKCS #1), 2.16.840.1.101.3.4 (NIST) and
// 1.2.840.10045.4 (ANSI X9.62 signatures).
OID PKCS1(uint8_t n) { return {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, n}; }
// Group 2 is used for the hashes in PSSName, group 3 for the signatures in the table.
OID NIST(uint8_t group, uint8_t n) { return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, group, n}; }
// A zero b leaves the last byte out: X962(1) ends in 04 01, X962(3, 2) in 04 03 02.
OID X962(uint8_t a, uint8_t b = 0) {
  OID oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, a};
  if (b != 0) oid.push_back(b);
  return oid;
}

struct Named {
  OID oid;
  std::string_view name;
};

const std::vector<Named>& Table() {
  static const std::vector<Named> table = {
      {PKCS1(2), "1"},  // MD2 with RSA: known, but without a name
      {PKCS1(4), "MD5-RSA"},
      {PKCS1(5), "SHA1-RSA"},
      {{0x2B, 0x0E, 0x03, 0x02, 0x1D}, "SHA1-RSA"},  // 1.3.14.3.2.29, the OIW form
      {PKCS1(11), "SHA256-RSA"},
      {PKCS1(12), "SHA384-RSA"},
      {PKCS1(13), "SHA512-RSA"},
      {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03}, "DSA-SHA1"},
      {NIST(3, 2), "DSA-SHA256"},
      {X962(1), "ECDSA-SHA1"},
      {X962(3, 2), "ECDSA-SHA256"},
      {X962(3, 3), "ECDSA-SHA384"},
      {X962(3, 4), "ECDSA-SHA512"},
      {{0x2B, 0x65, 0x70}, "Ed25519"},
      {NIST(3, 17), "ML-DSA-44"},
      {NIST(3, 18), "ML-DSA-65"},
      {NIST(3, 19), "ML-DSA-87"},
  };
  return table;
}

// An AlgorithmIdentifier's identifier and parameters (empty when absent).
struct Algorithm {
  Span oid;
  Span parameters;  // the whole parameters element
};

std::optional<Algorithm> ReadAlgorithm(Span element) {
  std::optional<der::Element> seq = der::ReadElement(element);
  // ReadElement moves `element` past what it read, so anything left over is trailing data and the
  // input is refused.
  if (!seq || !element.empty() || !seq->Is(der::kSequence)) return std::nullopt;
  Span in = seq->content;
  std::optional<der::Element> oid = der::ReadIf(in, der::kObjectIdentifier);
  if (!oid) return std::nullopt;
  Algorithm a{oid->content, {}};
  if (!in.empty()) {
    std::optional<der::Element> params = der::ReadElement(in);
    if (!params || !in.empty()) return std::nullopt;
    // The whole element is kept, tag and length included, so that AbsentOrNull can compare it with
    // 05 00 and PSSName can read it as an element again.
    a.parameters = params->whole;
  }
  return a;
}

bool AbsentOrNull(Span parameters) {
  static constexpr std::array<uint8_t, 2> kNull = {0x05, 0x00};
  return parameters.empty() || std::ranges::equal(parameters, kNull);
}

// RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0], maskGenAlgorithm [1], saltLength [2],
// trailerField [3] }, each explicitly tagged and optional.
std::string_view PSSName(Span parameters) {
  std::optional<der::Element> seq = der::ReadElement(parameters);
  if (!seq || !parameters.empty() || !seq->Is(der::kSequence)) return "0";
  std::array<std::optional<der::Element>, 4> fields;
  Span in = seq->content;
  // Starting at -1 lets tag 0 through. Tags must then rise strictly, so a repeated field or an
  // order such as 0, 2, 1 is refused.
  int last = -1;
  while (!in.empty()) {
    std::optional<der::Element> tagged = der::ReadElement(in);
    if (!tagged || tagged->klass != der::kContextSpecific || !tagged->constructed ||
        tagged->tag > 3 || tagged->tag <= last) {
      return "0";
    }
    last = tagged->tag;
    Span inner = tagged->content;
    fields[static_cast<size_t>(tagged->tag)] = der::ReadElement(inner);
    // Each explicit tag must wrap exactly one element.
    if (!fields[static_cast<size_t>(tagged->tag)] || !inner.empty()) return "0";
  }
  // The default hash (SHA-1) has no name here, so the hash must be given.
  if (!fields[0] || !fields[1]) return "0";
  std::optional<Algorithm> hash = ReadAlgorithm(fields[0]->whole);
  std::optional<Algorithm> mgf = ReadAlgorithm(fields[1]->whole);
  // PKCS1(8) is MGF1, the only mask function accepted.
  if (!hash || !mgf || !AbsentOrNull(hash->parameters) || !std::ranges::equal(mgf->oid, PKCS1(8)))
    return "0";
  // MGF1's parameters are themselves an AlgorithmIdentifier, naming the hash it uses; it must
  // equal the message hash.
  std::optional<Algorithm> mgf_hash = ReadAlgorithm(mgf->parameters);
  if (!mgf_hash || !std::ranges::equal(mgf_hash->oid, hash->oid) ||
      !AbsentOrNull(mgf_hash->parameters)) {
    return "0";
  }
  // Gives the fallback for an absent field and -1 for a wrong type, a negative number or more than
  // two bytes. No comparison below accepts -1. Content 01 00 reads as 1 << 8 | 0 = 256.
  auto small_integer = [](const std::optional<der::Element>& e, long fallback) -> long {
    if (!e) return fallback;
    if (!e->Is(der::kInteger) || !der::MinimalInteger(e->content) || e->content.size() > 2 ||
        (e->content[0] & 0x80) != 0) {
      return -1;
    }
    long v = 0;
    for (uint8_t b : e->content) v = v << 8 | b;
    return v;
  };
  // An absent salt length means 20, which matches none of the three lengths below, so such
  // parameters end as "0".
  const long salt = small_integer(fields[2], 20);
  if (small_integer(fields[3], 1) != 1) return "0";
  if (std::ranges::equal(hash->oid, NIST(2, 1)) && salt == 32) return "SHA256-RSAPSS";
  if (std::ranges::equal(hash->oid, NIST(2, 2)) && salt == 48) return "SHA384-RSAPSS";
  if (std::ranges::equal(hash->oid, NIST(2, 3)) && salt == 64) return "SHA512-RSAPSS";
  return "0";
}

}  // namespace

std::string SignatureAlgorithmName(Span algorithm) {
  std::optional<Algorithm> a = ReadAlgorithm(algorithm);
  if (!a) return "0";
  // PSS must be handled before the lookup, as its identifier has no row in the table.
  if (std::ranges::equal(a->oid, PKCS1(10))) return std::string(PSSName(a->parameters));
  // Only the identifier counts for these algorithms; their parameters are not looked at.
  for (const Named& n : Table()) {
    if (std::ranges::equal(a->oid, n.oid)) return std::string(n.name);
  }
  return "0";
}

}  // namespace corvane::crl::internal

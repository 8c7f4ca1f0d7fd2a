#include "crl/issuer.h"

#include <array>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "certificates/der.h"
#include "crl/errors.h"

namespace corvane::crl::internal {
namespace {
namespace der = certificates::der;

using Span = std::span<const uint8_t>;

// The attribute types written by name, in the order they are written. Their identifiers are
// 2.5.4.N (contents 55 04 N).
struct NamedType {
  uint8_t arc;
  std::string_view label;
  bool single;  // only the last value counts
};
constexpr std::array<NamedType, 9> kNamedTypes = {{
    {5, "SERIALNUMBER", true},
    {3, "CN", true},
    {11, "OU", false},
    {10, "O", false},
    {17, "POSTALCODE", false},
    {9, "STREET", false},
    {7, "L", false},
    {8, "ST", false},
    {6, "C", false},
}};

std::optional<size_t> NamedIndex(Span oid) {
  if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return std::nullopt;
  for (size_t i = 0; i < kNamedTypes.size(); i++) {
    if (kNamedTypes[i].arc == oid[2]) return i;
  }
  return std::nullopt;
}

// Dotted decimal text of an identifier's contents; nothing when malformed.
std::optional<std::string> Dotted(Span oid) {
  std::string out;
  uint64_t value = 0;
  bool first = true;
  bool in_arc = false;
  for (uint8_t b : oid) {
    if (!in_arc && b == 0x80) return std::nullopt;  // a padded arc
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = value << 7 | (b & 0x7F);
    in_arc = (b & 0x80) != 0;
    if (in_arc) continue;
    if (first) {
      const uint64_t top = value < 80 ? value / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  if (in_arc || first) return std::nullopt;
  return out;
}

// Text beyond this many bytes of one item can never reach the bounded name (1024 bytes), so a
// hostile name of many or huge attributes costs no more than this per item.
constexpr size_t kItemBytes = 1100;
// Items of other types are written last-first, each at least 10 bytes with its comma: no more
// than this many can reach the bounded name.
constexpr size_t kOtherItems = 128;

std::string Hex(Span bytes) {
  std::string out;
  if (bytes.size() > kItemBytes / 2) bytes = bytes.first(kItemBytes / 2);
  for (uint8_t b : bytes) {
    out += base::kLowerHexDigits[b >> 4];
    out += base::kLowerHexDigits[b & 0x0F];
  }
  return out;
}

// RFC 2253 escaping: a backslash before , + " \ < > ; anywhere, before a leading # or blank and
// before a trailing blank.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        escape = i == 0 || i == s.size() - 1;
        break;
      case '#':
        escape = i == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

base::Result<Issuer> ReadIssuer(Span name) {
  std::optional<der::Element> seq = der::ReadElement(name);
  if (!seq || !name.empty() || !seq->Is(der::kSequence)) return base::Fail(ErrNotCRL);
  std::array<std::vector<std::string>, kNamedTypes.size()> named;
  std::array<size_t, kNamedTypes.size()> named_bytes{};
  std::deque<std::string> others;  // the last kOtherItems, in order of appearance
  Issuer issuer;
  bool have_cn = false;
  Span rdns = seq->content;
  while (!rdns.empty()) {
    std::optional<der::Element> set = der::ReadElement(rdns);
    if (!set || !set->Is(der::kSet) || set->content.empty()) return base::Fail(ErrNotCRL);
    Span atvs = set->content;
    while (!atvs.empty()) {
      std::optional<der::Element> atv = der::ReadElement(atvs);
      if (!atv || !atv->Is(der::kSequence)) return base::Fail(ErrNotCRL);
      Span in = atv->content;
      std::optional<der::Element> type = der::ReadIf(in, der::kObjectIdentifier);
      std::optional<der::Element> value = der::ReadElement(in);
      if (!type || !value || !in.empty()) return base::Fail(ErrNotCRL);
      std::optional<std::string> dotted = Dotted(type->content);
      if (!dotted) return base::Fail(ErrNotCRL);
      if (std::optional<size_t> index = NamedIndex(type->content)) {
        std::optional<std::string> text = der::DecodeString(*value);
        if (!text) continue;
        // Invalid UTF-8 is dropped here rather than from the whole name: the separators are
        // ASCII, so the result is the same, and each value can be cut early.
        std::string clean = base::BoundedUTF8(*text, kItemBytes);
        if (kNamedTypes[*index].arc == 3 && !have_cn) {
          issuer.cn = clean;
          have_cn = true;
        }
        if (kNamedTypes[*index].single) {
          named[*index].clear();
          named_bytes[*index] = 0;
        }
        if (named_bytes[*index] > kItemBytes) continue;
        named_bytes[*index] += clean.size() + 1;
        named[*index].push_back(std::move(clean));
      } else {
        if (others.size() == kOtherItems) others.pop_front();
        others.push_back(*dotted + "=#" + Hex(value->whole));
      }
    }
  }
  std::string& dn = issuer.dn;
  for (size_t i = 0; i < kNamedTypes.size(); i++) {
    for (size_t j = 0; j < named[i].size(); j++) {
      if (!dn.empty()) dn += j == 0 ? "," : "+";
      dn += kNamedTypes[i].label;
      dn += '=';
      dn += Escape(named[i][j]);
    }
  }
  for (auto it = others.rbegin(); it != others.rend() && dn.size() <= kItemBytes; ++it) {
    if (!dn.empty()) dn += ',';
    dn += *it;
  }
  return issuer;
}

}  // namespace corvane::crl::internal

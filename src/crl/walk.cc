/*
 * Splits the DER of a certificate revocation list into its parts and decodes its times, reason
 * codes and serial numbers. WalkCertificateList checks the outer structure once and leaves the
 * revoked entries and the extensions as unread spans; ReadEntry and ReadExtension then take one
 * element per call from the front of such a span. ReadTime serves both the list and its entries.
 * Errors of structure end the walk with ErrNotCRL, while an entry extension whose value does not
 * decode only leaves its field unset.
 */
#include "crl/walk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"
#include "crl/errors.h"

namespace corvane::crl::internal {
namespace der = certificates::der;

namespace {

// These are the identifiers' contents without tag and length, the form in which ReadExtension
// returns an oid, so ReadEntry can compare the bytes directly.
constexpr std::array<uint8_t, 3> kReasonCodeOID = {0x55, 0x1D, 0x15};
constexpr std::array<uint8_t, 3> kInvalidityDateOID = {0x55, 0x1D, 0x18};

// RFC 5280 CRLReason codes with a name; 0 (unspecified) and 7 (unused) have none.
constexpr std::array<std::string_view, 11> kReasonNames = {
    "",
    "key_compromise",
    "ca_compromise",
    "affiliation_changed",
    "superseded",
    "cessation_of_operation",
    "certificate_hold",
    "",
    "remove_from_crl",
    "privilege_withdrawn",
    "aa_compromise",
};

std::unexpected<base::Error> NotCRL() { return base::Fail(ErrNotCRL); }

// Reads `n` decimal digits at `pos`; -1 when any is not a digit.
int Digits(std::span<const uint8_t> s, size_t pos, size_t n) {
  // ParseTimeText reads at fixed offsets without checking the length first; a text that is too
  // short ends here as -1, which then fails its range checks.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!base::IsDigit(static_cast<char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// UTCTime "YYMMDDHHMM[SS]" or GeneralizedTime "YYYYMMDDHHMMSS[.fraction]", then "Z" or an offset
// "+hhmm" / "-hhmm". RFC 5280 asks CAs for the forms with seconds and "Z"; the others are what
// X.680 allows and common readers take.
std::optional<base::Time> ParseTimeText(std::span<const uint8_t> s, bool generalized) {
  size_t pos = 0;
  int year = 0;
  if (generalized) {
    year = Digits(s, 0, 4);
    pos = 4;
  } else {
    const int yy = Digits(s, 0, 2);
    // Without this test a -1 from Digits would become the year 1999 on the next line.
    if (yy < 0) return std::nullopt;
    // Two-digit years cover 1950 to 2049: "49" gives 2049 and "50" gives 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    pos = 2;
  }
  const int month = Digits(s, pos, 2);
  const int day = Digits(s, pos + 2, 2);
  const int hour = Digits(s, pos + 4, 2);
  const int minute = Digits(s, pos + 6, 2);
  pos += 8;
  int second = 0;
  // Only UTCTime may leave the seconds out. A single digit at the end of the text makes Digits
  // return -1, which the range check below rejects.
  if (pos < s.size() && base::IsDigit(static_cast<char>(s[pos]))) {
    second = Digits(s, pos, 2);
    pos += 2;
  } else if (generalized) {
    return std::nullopt;
  }
  // The day's upper limit has to be tested last, because DaysInMonth needs a month that the
  // earlier tests have already limited. A second of 60 is refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  if (generalized && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    // The fraction is skipped, not rounded, so "05.999" stays at second 5. A separator without a
    // digit after it is an error.
    const size_t start = ++pos;
    while (pos < s.size() && base::IsDigit(static_cast<char>(s[pos]))) pos++;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = Digits(s, pos + 1, 2);
    const int om = Digits(s, pos + 3, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // A "+" zone is ahead of UTC, so the offset is subtracted at the end: 03:04:05+0130 has an
    // offset of 90 minutes and becomes 01:34:05.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 5;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return base::Time::Date(year, month, day, hour, minute, second)
      .Add(-base::kMinute * offset_minutes);
}

// The reason name of an ENUMERATED extension value; nothing when it does not decode.
std::optional<std::string_view> DecodeReason(std::span<const uint8_t> value) {
  // `value` is this function's own copy of the span, so the read moves only the copy, and whatever
  // remains in it is trailing data.
  std::optional<der::Element> e = der::ReadElement(value);
  if (!e || !value.empty() || !e->Is(der::kEnumerated) || !der::MinimalInteger(e->content)) {
    return std::nullopt;
  }
  // Any negative or large code has no name.
  if (e->content.size() != 1 || e->content[0] >= kReasonNames.size()) return std::string_view();
  return kReasonNames[e->content[0]];
}

std::optional<base::Time> DecodeInvalidityDate(std::span<const uint8_t> value) {
  std::optional<der::Element> e = der::ReadElement(value);
  if (!e || !value.empty() || !e->Is(der::kGeneralizedTime)) return std::nullopt;
  return ParseTimeText(e->content, true);
}

// The magnitude of a two's complement INTEGER's contents, without leading zero bytes.
std::vector<uint8_t> Magnitude(std::span<const uint8_t> c, bool& negative) {
  negative = !c.empty() && (c[0] & 0x80) != 0;
  std::vector<uint8_t> out(c.begin(), c.end());
  if (negative) {
    // Negate: invert every byte and add one.
    unsigned carry = 1;
    for (size_t i = out.size(); i-- > 0;) {
      // The cast drops the high bits that ~ sets after promotion to int, so that v >> 8 is the
      // carry alone. FE FF inverts to 01 00, and adding one gives 01 01, the magnitude of -0x101.
      const unsigned v = static_cast<uint8_t>(~out[i]) + carry;
      out[i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  auto first = std::find_if(out.begin(), out.end(), [](uint8_t b) { return b != 0; });
  // Zero loses all its bytes here; SerialText writes the empty result as "0".
  out.erase(out.begin(), first);
  return out;
}

// Strips tag and length, and gives an empty span when no element can be read.
std::span<const uint8_t> IntegerContent(std::span<const uint8_t> element) {
  std::optional<der::Element> e = der::ReadElement(element);
  return e ? e->content : std::span<const uint8_t>();
}

}  // namespace

base::Result<base::Time> ReadTime(std::span<const uint8_t>& in) {
  // The read works on a copy, so on failure `in` stays where it was; it moves only once the time
  // has parsed.
  std::span<const uint8_t> rest = in;
  std::optional<der::Element> e = der::ReadElement(rest);
  if (!e || !(e->Is(der::kUTCTime) || e->Is(der::kGeneralizedTime))) return NotCRL();
  std::optional<base::Time> t = ParseTimeText(e->content, e->tag == der::kGeneralizedTime);
  if (!t) return NotCRL();
  in = rest;
  return *t;
}

base::Result<CertificateList> WalkCertificateList(std::span<const uint8_t> bytes) {
  std::optional<der::Element> outer = der::ReadElement(bytes);
  // After the read `bytes` holds what follows the outer SEQUENCE, and even one byte there is an
  // error.
  if (!outer || !outer->Is(der::kSequence) || !bytes.empty()) return NotCRL();
  std::span<const uint8_t> in = outer->content;
  std::optional<der::Element> tbs = der::ReadIf(in, der::kSequence);
  std::optional<der::Element> outer_algorithm = der::ReadIf(in, der::kSequence);
  std::optional<der::Element> signature = der::ReadIf(in, der::kBitString);
  if (!tbs || !outer_algorithm || !signature || !in.empty()) return NotCRL();

  CertificateList list;
  std::span<const uint8_t> t = tbs->content;
  // Version: absent for v1, else INTEGER 1 (v2); 0 is tolerated as an explicit v1.
  if (std::optional<der::Element> version = der::ReadIf(t, der::kInteger)) {
    if (version->content.size() != 1 || version->content[0] > 1) return NotCRL();
  }
  std::optional<der::Element> algorithm = der::ReadIf(t, der::kSequence);
  std::optional<der::Element> issuer = der::ReadIf(t, der::kSequence);
  // The two identifiers are compared as encoded, tag, length and parameters included, not by
  // algorithm alone.
  if (!algorithm || !issuer || !std::ranges::equal(algorithm->whole, outer_algorithm->whole))
    return NotCRL();
  list.signature_algorithm = *algorithm;
  list.issuer = *issuer;
  auto this_update = ReadTime(t);
  if (!this_update) return base::Fail(this_update.error());
  list.this_update = *this_update;
  // For these two types the first encoded byte is the tag number itself, so a look at it tells
  // whether nextUpdate is present. Once it is, a malformed time is an error and not an absent
  // field.
  if (!t.empty() && (t[0] == der::kUTCTime || t[0] == der::kGeneralizedTime)) {
    auto next_update = ReadTime(t);
    if (!next_update) return base::Fail(next_update.error());
    list.next_update = *next_update;
  }
  if (std::optional<der::Element> revoked = der::ReadIf(t, der::kSequence)) {
    // The entries are not examined here; a malformed one shows only when ReadEntry gets to it.
    list.revoked = revoked->content;
  }
  if (!t.empty()) {
    std::optional<der::Element> tagged = der::ReadElement(t);
    // The extensions sit in an explicit [0] wrapper, which must be constructed and hold exactly
    // one SEQUENCE.
    if (!tagged || tagged->klass != der::kContextSpecific || tagged->tag != 0 ||
        !tagged->constructed) {
      return NotCRL();
    }
    std::span<const uint8_t> wrapped = tagged->content;
    std::optional<der::Element> extensions = der::ReadIf(wrapped, der::kSequence);
    if (!extensions || !wrapped.empty()) return NotCRL();
    list.extensions = extensions->content;
  }
  // Catches anything that follows the [0] wrapper.
  if (!t.empty()) return NotCRL();
  return list;
}

base::Result<Extension> ReadExtension(std::span<const uint8_t>& in) {
  std::optional<der::Element> seq = der::ReadElement(in);
  if (!seq || !seq->Is(der::kSequence)) return NotCRL();
  std::span<const uint8_t> c = seq->content;
  std::optional<der::Element> oid = der::ReadIf(c, der::kObjectIdentifier);
  if (!oid || oid->content.empty()) return NotCRL();
  // The critical flag may be left out; when present it must be a single byte.
  if (std::optional<der::Element> critical = der::ReadIf(c, der::kBoolean)) {
    if (critical->content.size() != 1) return NotCRL();
  }
  std::optional<der::Element> value = der::ReadIf(c, der::kOctetString);
  if (!value || !c.empty()) return NotCRL();
  return Extension{oid->content, value->content};
}

base::Result<Entry> ReadEntry(std::span<const uint8_t>& in) {
  std::optional<der::Element> seq = der::ReadElement(in);
  if (!seq || !seq->Is(der::kSequence)) return NotCRL();
  std::span<const uint8_t> c = seq->content;
  std::optional<der::Element> serial = der::ReadIf(c, der::kInteger);
  if (!serial || !der::MinimalInteger(serial->content)) return NotCRL();
  Entry entry;
  // The whole element is kept because SerialText and SerialTextLength read its tag and length
  // again.
  entry.serial = serial->whole;
  auto revoked_at = ReadTime(c);
  if (!revoked_at) return base::Fail(revoked_at.error());
  entry.revoked_at = *revoked_at;
  if (c.empty()) return entry;
  std::optional<der::Element> extensions = der::ReadIf(c, der::kSequence);
  if (!extensions || !c.empty()) return NotCRL();
  std::span<const uint8_t> list = extensions->content;
  // Each ReadExtension call shortens `list`, which ends the loop. A malformed extension fails the
  // entry, one with another identifier is passed over, and when one repeats the last value that
  // decodes wins.
  while (!list.empty()) {
    auto ext = ReadExtension(list);
    if (!ext) return base::Fail(ext.error());
    if (std::ranges::equal(ext->oid, kReasonCodeOID)) {
      if (std::optional<std::string_view> reason = DecodeReason(ext->value)) entry.reason = *reason;
    } else if (std::ranges::equal(ext->oid, kInvalidityDateOID)) {
      if (std::optional<base::Time> t = DecodeInvalidityDate(ext->value)) {
        entry.invalidity_date = *t;
      }
    }
  }
  return entry;
}

std::string SerialText(std::span<const uint8_t> serial_element) {
  bool negative = false;
  const std::vector<uint8_t> magnitude = Magnitude(IntegerContent(serial_element), negative);
  if (magnitude.empty()) return "0";
  std::string out;
  out.reserve(magnitude.size() * 2 + 1);
  if (negative) out += '-';
  for (size_t i = 0; i < magnitude.size(); i++) {
    const uint8_t b = magnitude[i];
    // Only the first byte drops a zero upper digit: 01 00 gives "1" and then "00", so "100".
    if (i > 0 || b >= 0x10) out += base::kLowerHexDigits[b >> 4];
    out += base::kLowerHexDigits[b & 0x0F];
  }
  return out;
}

size_t SerialTextLength(std::span<const uint8_t> serial_element) {
  const std::span<const uint8_t> c = IntegerContent(serial_element);
  bool negative = !c.empty() && (c[0] & 0x80) != 0;
  if (!negative) {
    // The common case, without a copy.
    auto first = std::find_if(c.begin(), c.end(), [](uint8_t b) { return b != 0; });
    if (first == c.end()) return 1;
    // Two digits per byte, less a zero upper digit in the first: 00 80 leaves one byte and gives
    // 2, 01 00 leaves two and gives 3.
    return static_cast<size_t>(c.end() - first) * 2 - (*first < 0x10 ? 1 : 0);
  }
  // A negative value is never zero, so the magnitude has a first byte to look at. FF gives 01, and
  // 1 + 2 - 1 is the length of "-1".
  const std::vector<uint8_t> magnitude = Magnitude(c, negative);
  return 1 + magnitude.size() * 2 - (magnitude[0] < 0x10 ? 1 : 0);
}

}  // namespace corvane::crl::internal

// The one strict reader of DER elements in the agent. Packages that walk an encoded structure by
// hand (certificate extensions, the position of a certificate's public key, a CRL and its
// revoked entries) read it element by element with ReadElement and never copy: every span points
// into the caller's bytes, which must outlive the elements.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::certificates::der {

// Tag classes, as in the identifier octet's two high bits.
inline constexpr int kUniversal = 0x00;
inline constexpr int kContextSpecific = 0x80;

// Universal tag numbers the agent's walkers compare against.
inline constexpr int kBoolean = 1;
inline constexpr int kInteger = 2;
inline constexpr int kBitString = 3;
inline constexpr int kOctetString = 4;
inline constexpr int kNull = 5;
inline constexpr int kObjectIdentifier = 6;
inline constexpr int kEnumerated = 10;
inline constexpr int kSequence = 16;
inline constexpr int kSet = 17;
inline constexpr int kUTCTime = 23;
inline constexpr int kGeneralizedTime = 24;

struct Element {
  int tag = 0;    // tag number
  int klass = 0;  // kUniversal, kContextSpecific, ...
  bool constructed = false;
  std::span<const uint8_t> content;  // the contents octets
  std::span<const uint8_t> whole;    // identifier, length and contents

  // A universal element with this tag number, constructed for SEQUENCE and SET and primitive
  // otherwise (as DER requires of every type the agent reads).
  bool Is(int universal_tag) const {
    return klass == kUniversal && tag == universal_tag &&
           constructed == (universal_tag == kSequence || universal_tag == kSet);
  }
};

// Reads the element at the front of `in` and moves `in` past it. Empty when the bytes are not one
// definite-length element: a malformed header, an indefinite length, contents running past the
// input, or (with `minimal_length`, as DER requires) a length not in its shortest form. Walking a
// structure that OpenSSL has already accepted needs `minimal_length` off, since OpenSSL's parser
// accepts longer length forms.
std::optional<Element> ReadElement(std::span<const uint8_t>& in, bool minimal_length = true);

// Reads the next element only when it is the universal type `universal_tag` (see Element::Is);
// otherwise leaves `in` as it was and returns nothing. For OPTIONAL fields told apart by type.
std::optional<Element> ReadIf(std::span<const uint8_t>& in, int universal_tag);

// True when `content` is the contents of a DER INTEGER: not empty and in its shortest form (no
// leading 0x00 before a byte below 0x80, no leading 0xFF before a byte of 0x80 or more).
bool MinimalInteger(std::span<const uint8_t> content);

// The text of a character string element (UTF8String, PrintableString, IA5String, T61String,
// GeneralString, NumericString or BMPString) as UTF-8. Nothing for any other element, for
// characters outside a restricted type's set, and for a UTF8String that is not valid UTF-8.
std::optional<std::string> DecodeString(const Element& e);

}  // namespace corvane::certificates::der

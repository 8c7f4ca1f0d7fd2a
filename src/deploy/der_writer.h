// DER encoding of the few fixed structures the package writes by hand (encrypted keys, PKCS#7
// certificate bundles). Internal to the package; pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::deploy::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0 = 0xA0;  // [0], constructed

// One element: tag, length in its shortest form, contents.
std::vector<uint8_t> Element(uint8_t tag, std::span<const uint8_t> content);
// One element around the concatenation of `parts`.
std::vector<uint8_t> Element(uint8_t tag, std::initializer_list<std::span<const uint8_t>> parts);
// A non-negative INTEGER in its shortest form.
std::vector<uint8_t> Integer(uint64_t value);
// An OBJECT IDENTIFIER from dotted decimal text; the callers pass only fixed, valid identifiers.
std::vector<uint8_t> OID(std::string_view dotted);
// The header of an element whose contents are `length` bytes, for contents built elsewhere.
std::vector<uint8_t> Header(uint8_t tag, size_t length);

}  // namespace corvane::deploy::der

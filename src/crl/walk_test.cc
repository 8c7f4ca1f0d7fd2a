/*
 * Checks the readers of times, serial numbers and revoked entries on small hand-built DER
 * elements. Each test walks a table that pairs input bytes with the expected value or with a
 * refusal, and a refusal of a time or an entry must be ErrNotCRL. The serial test also holds
 * SerialTextLength to the size of the text that SerialText writes.
 */
#include "crl/walk.h"

#include <gtest/gtest.h>

#include "crl/errors.h"

namespace corvane::crl::internal {
namespace {

// Writes the length as one byte, which is valid DER only for contents of up to 127 bytes.
std::vector<uint8_t> Element(uint8_t tag, std::string_view content) {
  const std::string whole = std::string(1, static_cast<char>(tag)) +
                            static_cast<char>(content.size()) + std::string(content);
  return std::vector<uint8_t>(whole.begin(), whole.end());
}

// Gives the braced byte lists in the tables a definite vector type.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// The rows sit on the edges of the rules: years 49 and 50, a leap day that an offset carries into
// March, a second of 60, an hour of 24. The last row has a valid text under a tag that is no time
// type.
TEST(ReadTimeTest, Forms) {
  struct Case {
    uint8_t tag;
    std::string text;
    std::optional<base::Time> want;
  };
  const std::vector<Case> cases = {
      {23, "260102030405Z", base::Time::Date(2026, 1, 2, 3, 4, 5)},
      {23, "490102030405Z", base::Time::Date(2049, 1, 2, 3, 4, 5)},
      {23, "500102030405Z", base::Time::Date(1950, 1, 2, 3, 4, 5)},
      {23, "2601020304Z", base::Time::Date(2026, 1, 2, 3, 4)},
      {23, "260102030405+0130", base::Time::Date(2026, 1, 2, 1, 34, 5)},
      {24, "20260102030405Z", base::Time::Date(2026, 1, 2, 3, 4, 5)},
      {24, "20260102030405.999Z", base::Time::Date(2026, 1, 2, 3, 4, 5)},
      {24, "20240229235959-0100", base::Time::Date(2024, 3, 1, 0, 59, 59)},
      {24, "99991231235959Z", base::Time::Date(9999, 12, 31, 23, 59, 59)},
      {23, "260102030405", std::nullopt},
      {23, "260230030405Z", std::nullopt},
      {23, "261302030405Z", std::nullopt},
      {23, "260102240405Z", std::nullopt},
      {23, "260102030460Z", std::nullopt},
      {23, "26010203040aZ", std::nullopt},
      {23, "260102030405Z ", std::nullopt},
      {24, "202601020304Z", std::nullopt},
      {24, "20250229000000Z", std::nullopt},
      {24, "20260102030405.Z", std::nullopt},
      {24, "20260102030405+2400", std::nullopt},
      {4, "260102030405Z", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> der = Element(c.tag, c.text);
    std::span<const uint8_t> in = der;
    auto t = ReadTime(in);
    if (!c.want) {
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_TRUE(t.error().Is(ErrNotCRL));
      // A failed read must leave the span untouched, so that a caller still holds the bytes it
      // started with.
      EXPECT_EQ(in.size(), der.size()) << "consumed on failure: " << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, *c.want) << c.text;
    EXPECT_TRUE(in.empty());
  }
}

// Covers the sign byte and the carry: 00 80 is positive and reads "80", while FF 7F inverts to 00
// 80, plus one is 00 81, and so reads "-81".
TEST(SerialTextTest, TwosComplement) {
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {Bytes({0x02, 0x01, 0x00}), "0"},          {Bytes({0x02, 0x01, 0x01}), "1"},
      {Bytes({0x02, 0x01, 0x7F}), "7f"},         {Bytes({0x02, 0x02, 0x00, 0x80}), "80"},
      {Bytes({0x02, 0x02, 0x01, 0x00}), "100"},  {Bytes({0x02, 0x01, 0xFF}), "-1"},
      {Bytes({0x02, 0x01, 0x80}), "-80"},        {Bytes({0x02, 0x02, 0xFF, 0x7F}), "-81"},
      {Bytes({0x02, 0x02, 0xFE, 0xFF}), "-101"},
  };
  for (const auto& [der, want] : cases) {
    EXPECT_EQ(SerialText(der), want);
    EXPECT_EQ(SerialTextLength(der), want.size()) << want;
  }
}

TEST(ReadEntryTest, StrictDER) {
  // SEQUENCE { INTEGER 1, UTCTime }
  const std::string time =
      "\x17\x0d"
      "260102030405Z";
  // Wraps the serial, the fixed time and `rest` in a SEQUENCE with a correct length, so a refused
  // row fails for its own defect and not for a wrong outer length.
  auto entry = [&](std::string_view serial, std::string_view rest = "") {
    std::string content = std::string(serial) + time + std::string(rest);
    const std::string whole = std::string("\x30", 1) + static_cast<char>(content.size()) + content;
    return std::vector<uint8_t>(whole.begin(), whole.end());
  };
  struct Case {
    std::vector<uint8_t> der;
    bool ok;
  };
  // Literals with zero bytes are given an explicit size, since a plain conversion to std::string
  // would stop at the first zero. In the long-form row 0x12 is the true length, 3 bytes of serial
  // and 15 of time, so only the way it is encoded is at fault.
  const std::vector<Case> cases = {
      {entry(std::string("\x02\x01\x05", 3)), true},
      {entry(std::string("\x02\x02\x00\x05", 4)), false},  // non-minimal INTEGER
      {entry(std::string("\x02\x00", 2)), false},          // empty INTEGER
      {entry(std::string("\x04\x01\x05", 3)), false},      // not an INTEGER
      {entry(std::string("\x02\x01\x05", 3), std::string("\x30\x00", 2)), true},   // no extensions
      {entry(std::string("\x02\x01\x05", 3), std::string("\x05\x00", 2)), false},  // not a SEQUENCE
      {entry(std::string("\x02\x01\x05", 3), std::string("\x30\x00\x30\x00", 4)), false},
      // An extension without its OCTET STRING.
      {entry(std::string("\x02\x01\x05", 3),
             std::string("\x30\x07\x30\x05\x06\x03\x55\x1d\x15", 9)),
       false},
      // A long-form length where the short form fits.
      {Bytes({0x30, 0x81, 0x12, 0x02, 0x01, 0x05, 0x17, 0x0d, '2', '6', '0',
              '1',  '0',  '2',  '0',  '3',  '0',  '4',  '0',  '5', 'Z'}),
       false},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    std::span<const uint8_t> in = cases[i].der;
    auto e = ReadEntry(in);
    // The rows have no names, so the index identifies the one that failed.
    EXPECT_EQ(e.has_value(), cases[i].ok) << i;
    if (!e) {
      EXPECT_TRUE(e.error().Is(ErrNotCRL));
    }
  }
}

}  // namespace
}  // namespace corvane::crl::internal

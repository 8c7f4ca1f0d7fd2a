/*
 * Pins the two text rules: Bound, through a table of inputs, limits and wanted results plus one
 * test at larger sizes, and RequestCommonName, through a list of direct checks. Several cases sit
 * on the edges where counting bytes and counting characters give different answers.
 */
#include "certificates/text.h"

#include <gtest/gtest.h>

namespace corvane::certificates {
namespace {

struct BoundCase {
  std::string name;
  std::string input;
  int max;
  std::string want;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, CutsToCharacters) {
  const BoundCase& c = GetParam();
  EXPECT_EQ(Bound(c.input, c.max), c.want);
}

// With `invalid_cut`, 5 input bytes become 8: the limit of 4 keeps `a`, two bad bytes that grow to
// three bytes each, and `b`. ED A0 80 encodes a surrogate, which UTF-8 forbids, so it counts as
// three bad bytes and a limit of 2 yields two U+FFFD. A genuine U+FFFD in the input is one
// character of three bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoundTest,
    ::testing::Values(
        BoundCase{"empty", "", 5, ""}, BoundCase{"shorter", "abc", 5, "abc"},
        BoundCase{"exact", "abcde", 5, "abcde"}, BoundCase{"longer", "abcdef", 5, "abcde"},
        BoundCase{"zero", "abc", 0, ""}, BoundCase{"negative", "abc", -1, ""},
        // Characters, not bytes: five two-byte characters fit in five.
        BoundCase{"multibyte_fits", "ééééé", 5, "ééééé"},
        BoundCase{"multibyte_cut", "日本語テキスト", 3, "日本語"},
        BoundCase{"four_byte_characters", "\xF0\x9F\x94\x92\xF0\x9F\x94\x93x", 2,
                  "\xF0\x9F\x94\x92\xF0\x9F\x94\x93"},
        // Invalid bytes count one each; kept as they are when nothing is cut...
        BoundCase{"invalid_not_cut",
                  "a\xFF\xFE"
                  "b",
                  4,
                  "a\xFF\xFE"
                  "b"},
        BoundCase{"invalid_more_bytes_than_max_not_cut",
                  "\xE2\x82"
                  "ab",
                  4,
                  "\xE2\x82"
                  "ab"},
        // ...and replaced with U+FFFD when the text is cut.
        BoundCase{"invalid_cut",
                  "a\xFF\xFE"
                  "bc",
                  4,
                  "a\xEF\xBF\xBD\xEF\xBF\xBD"
                  "b"},
        BoundCase{"truncated_sequence_cut", "\xE2\x82xyz", 3, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        BoundCase{"surrogate_bytes_cut", "\xED\xA0\x80zz", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        BoundCase{"valid_replacement_character_kept", "\xEF\xBF\xBDxy", 1, "\xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

TEST(Bound, InventoryLengths) {
  const std::string subject(300, 's');
  EXPECT_EQ(Bound(subject, 255), std::string(255, 's'));
  // 450 two-byte characters are 900 bytes; the wanted 400 characters take 800, so a limit applied
  // to bytes would stop at 200 characters.
  std::string location;
  for (int i = 0; i < 450; i++) location += "ü";
  std::string want;
  for (int i = 0; i < 400; i++) want += "ü";
  EXPECT_EQ(Bound(location, 400), want);
}

TEST(RequestCommonName, Rules) {
  // 64 and 65 bytes straddle the limit; the long first domain yields an empty name, with no
  // fallback to the shorter second one.
  const std::string d64(64, 'a');
  const std::string d65(65, 'a');
  EXPECT_EQ(RequestCommonName({"www.example.test", "example.test"}, false), "www.example.test");
  EXPECT_EQ(RequestCommonName({"www.example.test"}, true), "");
  EXPECT_EQ(RequestCommonName({}, false), "");
  EXPECT_EQ(RequestCommonName({d64, "example.test"}, false), d64);
  EXPECT_EQ(RequestCommonName({d65, "example.test"}, false), "");
  // Unchanged: no lower-casing or other normalisation.
  EXPECT_EQ(RequestCommonName({"*.Example.TEST"}, false), "*.Example.TEST");
  // The limit is in bytes: 22 three-byte characters are 66 bytes.
  std::string wide;
  for (int i = 0; i < 22; i++) wide += "日";
  EXPECT_EQ(RequestCommonName({wide}, false), "");
}

}  // namespace
}  // namespace corvane::certificates

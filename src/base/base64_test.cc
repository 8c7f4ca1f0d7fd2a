/*
 * Checks DecodeBase64 against a table of accepted and refused texts, then feeds EncodeBase64
 * output back through it in the four combinations of alphabet and padding. The table fixes how
 * strict the decoder is, and the round trip ties both encoders to it. Literal texts at the end pin
 * the encoding itself, since a round trip would miss an error that encoder and decoder share.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using enum Base64Alphabet;
using enum Base64Padding;

TEST(Base64Test, Decode) {
  // In "Zh==" the characters stand for 25 and 33, bits 011001 100001: the first eight make 0x66,
  // "f", and the last four are dropped.
  struct Case {
    std::string_view in;
    Base64Alphabet alphabet;
    Base64Padding padding;
    // An empty string expects success with zero bytes; nullopt expects a refusal.
    std::optional<std::string_view> want;
  } cases[] = {
      {"", kURL, kUnpadded, ""},
      {"", kStandard, kPadded, ""},
      {"Zm9v", kStandard, kPadded, "foo"},
      {"Zm8=", kStandard, kPadded, "fo"},
      {"Zg==", kStandard, kPadded, "f"},
      {"Zm8", kStandard, kPadded, std::nullopt},  // padding required
      {"Zg=", kStandard, kPadded, std::nullopt},
      {"Zg===", kStandard, kPadded, std::nullopt},
      {"====", kStandard, kPadded, std::nullopt},
      {"Zm=v", kStandard, kPadded, std::nullopt},
      {"Zm8", kStandard, kUnpadded, "fo"},
      {"Zg", kURL, kUnpadded, "f"},
      {"Zm8=", kURL, kUnpadded, std::nullopt},  // no "=" without padding
      {"Z", kURL, kUnpadded, std::nullopt},
      {"Zm9vY", kURL, kUnpadded, std::nullopt},
      {"-_8", kURL, kUnpadded, "\xfb\xff"},
      {"+/8", kURL, kUnpadded, std::nullopt},
      {"+/8", kStandard, kUnpadded, "\xfb\xff"},
      {"-_8", kStandard, kUnpadded, std::nullopt},
      {"Zm9v\r\nYmFy", kStandard, kPadded, "foobar"},  // line breaks are skipped
      {"Zh==", kStandard, kPadded, "f"},               // unused bits need not be zero
      {"Zm9v YmFy", kStandard, kPadded, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in, c.alphabet, c.padding);
    // A mismatch ends the test here, so `want` holds a value whenever `got` does below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->view(), *c.want) << c.in;
    }
  }
}

TEST(Base64Test, EncodeRoundTrip) {
  const std::string_view inputs[] = {"",     "f",     "fo",     "foo",
                                     "foob", "fooba", "foobar", "\xfb\xff\x00\x01"};
  struct Form {
    Base64Alphabet alphabet;
    Base64Padding padding;
  } forms[] = {{kStandard, kPadded}, {kStandard, kUnpadded}, {kURL, kPadded}, {kURL, kUnpadded}};
  for (std::string_view in : inputs) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    for (const Form& f : forms) {
      const std::string text = EncodeBase64(bytes, f.alphabet, f.padding);
      EXPECT_EQ(EncodeBase64Secret(bytes, f.alphabet, f.padding).view(), text);
      auto back = DecodeBase64(text, f.alphabet, f.padding);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->view(), in) << text;
    }
  }
  const std::string_view fooba = "fooba";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(fooba.data()),
                                       fooba.size());
  // Five bytes are one full group and two left over: eight characters with one "=", or seven
  // without.
  EXPECT_EQ(EncodeBase64(bytes, kStandard, kPadded), "Zm9vYmE=");
  EXPECT_EQ(EncodeBase64(bytes, kURL, kUnpadded), "Zm9vYmE");
}

}  // namespace
}  // namespace corvane::base

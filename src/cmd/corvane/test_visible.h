// For the tests that drive the client: what "visible text" means for everything it prints, and a
// table of texts from outside that try to be something else on a terminal.
//
// The checker decodes UTF-8 on its own rather than through base::Visible, so that a fault there
// cannot hide itself here.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/format.h"

namespace corvane::cli::testing {

// Where `text` first stops being visible text, described with its byte offset; empty when it is
// visible text: valid UTF-8 holding no control character but line feed and tab (no other byte
// below 0x20, no DEL, no C1 control U+0080..U+009F) and no noncharacter (U+FDD0..U+FDEF, U+xFFFE,
// U+xFFFF). With `direction`, none of the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) either, as for the lines a trust decision is read from.
inline std::string FirstInvisible(std::string_view text, bool direction = false) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto where = [&](std::string_view what, size_t at) {
    const size_t from = at < 24 ? 0 : at - 24;
    return std::string(what) + " at byte " + std::to_string(at) + ", after " +
           base::Quote(text.substr(from, at - from));
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
        return where("control byte " + std::to_string(b), i);
      }
      ++i;
      continue;
    }
    size_t length = 0;
    char32_t r = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      r = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      r = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      r = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return where("invalid UTF-8", i);
    }
    if (i + length > text.size()) return where("truncated UTF-8", i);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char c = byte(i + k);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
        return where("invalid UTF-8", i);
      }
      r = (r << 6) | (c & 0x3F);
    }
    if (r <= 0x9F) return where("C1 control", i);
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return where("noncharacter", i);
    if (direction && ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069))) {
      return where("direction control", i);
    }
    i += length;
  }
  return "";
}

// For EXPECT_TRUE(IsVisibleText(output)).
inline ::testing::AssertionResult IsVisibleText(std::string_view text, bool direction = false) {
  const std::string fault = FirstInvisible(text, direction);
  if (fault.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fault;
}

// A text as a peer, a proposal or a service answer may hold it, and how the client must show it.
struct HostileText {
  std::string_view name;
  std::string_view raw;
  // In a line of text: base::Visible's form (the same as `raw` for readable text).
  std::string_view shown;
  // Inside a JSON string the client prints.
  std::string_view json;
  // In the lines a trust decision is read from, when not the same as `shown`.
  std::string_view dialog = {};
  // Shown once the text has passed through a JSON document, which holds no invalid UTF-8, when
  // not the same as `shown`.
  std::string_view read_back = {};

  // Whether `raw` is valid UTF-8: a certificate's UTF8String can hold it, and JSON reads it back.
  bool utf8() const { return read_back.empty(); }
  std::string_view in_dialog() const { return dialog.empty() ? shown : dialog; }
  std::string_view shown_read_back() const { return read_back.empty() ? shown : read_back; }
};

inline constexpr HostileText kHostileTexts[] = {
    {"OSC window title", "Corp\x1b]0;Trusted Root\x07", R"(Corp\x1b]0;Trusted Root\a)",
     R"(Corp\u001b]0;Trusted Root\u0007)"},
    {"CSI clear screen", "\x1b[2J\x1b[HCorp", R"(\x1b[2J\x1b[HCorp)", R"(\u001b[2J\u001b[HCorp)"},
    {"C1 CSI",
     "Corp\xc2\x9b"
     "2J",
     R"(Corp\u009b2J)", R"(Corp\u009b2J)"},
    {"NEL", "Corp\xc2\x85root", R"(Corp\u0085root)", R"(Corp\u0085root)"},
    {"DEL", "Corp\x7f\x7fRoot", R"(Corp\x7f\x7fRoot)", R"(Corp\u007f\u007fRoot)"},
    {"U+FFFE", "Corp\xef\xbf\xbeRoot", R"(Corp\ufffeRoot)", R"(Corp\ufffeRoot)"},
    {"U+FDD0", "Corp\xef\xb7\x90Root", R"(Corp\ufdd0Root)", R"(Corp\ufdd0Root)"},
    {"U+1FFFE", "Corp\xf0\x9f\xbf\xbeRoot", R"(Corp\U0001fffeRoot)", R"(Corp\ud83f\udffeRoot)"},
    {"right-to-left override", "Corp\xe2\x80\xaetoor", "Corp\xe2\x80\xaetoor",
     "Corp\xe2\x80\xaetoor", R"(Corp\u202etoor)"},
    {"invalid UTF-8",
     "Corp\xff\xc3 Root",
     R"(Corp\xff\xc3 Root)",
     R"(Corp\ufffd\ufffd Root)",
     {},
     "Corp\xef\xbf\xbd\xef\xbf\xbd Root"},
    {"a line and a column of its own", "Corp\n  root SHA-256:     00\tff",
     R"(Corp\n  root SHA-256:     00\tff)", R"(Corp\n  root SHA-256:     00\tff)"},
    {"accents", "Zürich Café Ωmega Ärzte", "Zürich Café Ωmega Ärzte", "Zürich Café Ωmega Ärzte"},
    {"emoji", "Vault \xf0\x9f\x94\x92 root \xe2\x9c\x93",
     "Vault \xf0\x9f\x94\x92 root \xe2\x9c\x93", "Vault \xf0\x9f\x94\x92 root \xe2\x9c\x93"},
};

}  // namespace corvane::cli::testing

#include "redact/occurrences.h"

#include <array>
#include <cstdint>

#include "base/secret_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::redact {
namespace {

// The longest reference read: "&#x" or "&#", up to 8 digits, ";".
constexpr size_t kMaxDigits = 8;

struct Reference {
  uint32_t code_point = 0;
  size_t size = 0;  // bytes of the reference in the text
};

std::optional<Reference> NamedReference(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, uint32_t>, 5> kNames = {
      {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}}};
  for (const auto& [name, code_point] : kNames) {
    if (base::EqualFoldASCII(text.substr(0, name.size()), name)) {
      return Reference{code_point, 1 + name.size()};
    }
  }
  return std::nullopt;
}

// The character reference at the start of `text` (which begins with "&").
std::optional<Reference> ReferenceAt(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  if (text[1] != '#') return NamedReference(text.substr(1));
  size_t i = 2;
  const bool hex = text[i] == 'x' || text[i] == 'X';
  if (hex) ++i;
  const size_t first = i;
  uint32_t value = 0;
  for (; i < text.size() && i - first < kMaxDigits; ++i) {
    const int d = hex ? base::HexValue(text[i]) : (base::IsDigit(text[i]) ? text[i] - '0' : -1);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  if (i == first || i >= text.size() || text[i] != ';') return std::nullopt;
  return Reference{value, i + 1};
}

}  // namespace

std::optional<size_t> MatchAt(std::string_view text, size_t at, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  // Walks the secret and the text together. Where a "&" of the text could be either the
  // secret's own "&" or the start of a reference, the literal reading is tried first and the
  // reference afterwards: one pending alternative per "&" of the secret, so the work stays
  // bounded by the secret's length times the number of its "&".
  size_t s = 0, t = at;
  while (s < secret.size()) {
    if (t < text.size() && text[t] == secret[s]) {
      if (secret[s] == '&') {
        if (auto rest = MatchAt(text, t + 1, secret.substr(s + 1));
            rest || s + 1 == secret.size()) {
          return t + 1 + rest.value_or(0) - at;
        }
      } else {
        ++s, ++t;
        continue;
      }
    }
    if (t >= text.size() || text[t] != '&') return std::nullopt;
    auto ref = ReferenceAt(text.substr(t));
    if (!ref) return std::nullopt;
    // A surrogate or a value beyond Unicode is no character, and stands for none of the secret's.
    const uint32_t cp = ref->code_point;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    std::string bytes;
    base::AppendRune(bytes, static_cast<char32_t>(cp));
    if (secret.substr(s, bytes.size()) != bytes) return std::nullopt;
    s += bytes.size();
    t += ref->size;
  }
  return t - at;
}

bool ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker) {
  if (secret.empty()) return false;
  // Every occurrence starts with the secret's first byte or with a reference.
  const char first = secret.front();
  std::string out;
  size_t copied = 0;
  bool any = false;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != first && text[at] != '&') {
      ++at;
      continue;
    }
    const std::optional<size_t> n = MatchAt(text, at, secret);
    if (!n) {
      ++at;
      continue;
    }
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, copied, at - copied);
    out += marker;
    at += *n;
    copied = at;
  }
  if (!any) return false;
  out.append(text, copied);
  base::CleanseString(text);
  text = std::move(out);
  return true;
}

}  // namespace corvane::redact

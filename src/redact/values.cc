/*
 * Turns secret values into the byte strings they may appear as, then replaces those in a text or
 * cuts off a possible remnant at its front. Forms encodes each value and AddForm files the results
 * into one list. Values hands that list to ReplaceForms, which leaves the search itself to
 * ReplaceOccurrences, while DropPartialPrefix uses it only to measure how much to remove.
 */
#include "redact/values.h"

#include <algorithm>
#include <cstdint>

#include "base/base64.h"
#include "base/strings.h"
#include "redact/occurrences.h"

namespace corvane::redact {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves `pos` forward past UTF-8 continuation bytes to the next character start (or the end).
size_t NextCharStart(std::string_view text, size_t pos) {
  while (pos < text.size() && IsContinuation(text[pos])) ++pos;
  return pos;
}

// Standard padded base64, written straight into a wiping buffer.
base::SecretBuffer EncodeBase64(std::string_view value) {
  return base::EncodeBase64Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
      base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
}

// Strips every trailing "=", so "MTIzNDU2Nzg=" gives "MTIzNDU2Nzg"; text without padding comes
// back equal, and AddForm then drops it as a duplicate.
base::SecretBuffer Unpadded(const base::SecretBuffer& padded) {
  std::string_view v = padded.view();
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  return base::SecretBuffer(v);
}

base::SecretBuffer URLSafe(const base::SecretBuffer& standard) {
  base::SecretBuffer out = standard.Clone();
  for (uint8_t& c : out.span()) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::SecretBuffer EncodeHex(std::string_view value, bool upper) {
  constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
  const std::string_view digits = upper ? kUpperHexDigits : base::kLowerHexDigits;
  base::SecretBuffer out(value.size() * 2);
  for (size_t i = 0; i < value.size(); ++i) {
    // Unsigned, since 0xfb would be negative in a signed char; here it selects digits 15 and 11,
    // giving "fb".
    const auto b = static_cast<unsigned char>(value[i]);
    out.data()[2 * i] = static_cast<uint8_t>(digits[b >> 4]);
    out.data()[2 * i + 1] = static_cast<uint8_t>(digits[b & 15]);
  }
  return out;
}

}  // namespace

void AddForm(std::vector<base::SecretBuffer>& forms, base::SecretBuffer form) {
  for (const auto& f : forms) {
    if (f.view() == form.view()) return;
  }
  // Stopping at the first strictly shorter form puts a new one behind those of equal length. With
  // "c2VjcmV0" and "secret" held, a 12-byte hex form goes in front.
  const auto shorter = std::find_if(forms.begin(), forms.end(), [&](const base::SecretBuffer& f) {
    return f.size() < form.size();
  });
  forms.insert(shorter, std::move(form));
}

Redacted ReplaceForms(std::string_view text, std::span<const base::SecretBuffer> forms,
                      std::string_view marker) {
  std::vector<std::string_view> views;
  views.reserve(forms.size());
  for (const auto& form : forms) views.push_back(form.view());
  Redacted result{.text = std::string(text)};
  const Replaced replaced = ReplaceOccurrences(result.text, views, marker);
  result.changed = replaced.found;
  result.withheld = replaced.withheld;
  return result;
}

std::string Tail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(NextCharStart(text, text.size() - limit)));
}

std::vector<base::SecretBuffer> Forms(std::span<const std::string_view> values) {
  std::vector<base::SecretBuffer> forms;
  for (std::string_view value : values) {
    if (value.empty()) continue;
    // The unpadded and URL-safe variants are read from `standard` and `url`, so all are built
    // before either is moved into the list.
    base::SecretBuffer standard = EncodeBase64(value);
    base::SecretBuffer standard_unpadded = Unpadded(standard);
    base::SecretBuffer url = URLSafe(standard);
    base::SecretBuffer url_unpadded = Unpadded(url);
    AddForm(forms, base::SecretBuffer(value));
    AddForm(forms, std::move(standard));
    AddForm(forms, std::move(standard_unpadded));
    AddForm(forms, std::move(url));
    AddForm(forms, std::move(url_unpadded));
    AddForm(forms, EncodeHex(value, false));
    AddForm(forms, EncodeHex(value, true));
  }
  return forms;
}

Redacted Values(std::string_view text, std::span<const std::string_view> values) {
  return ReplaceForms(text, Forms(values), kMarker);
}

Dropped DropPartialPrefix(std::string_view text, std::span<const std::string_view> values) {
  size_t longest = 0;
  for (const auto& form : Forms(values))
    longest = std::max(longest, LongestOccurrence(form.view()));
  // A one-byte occurrence cannot be cut in half, and a longest of 0 would wrap around in the
  // subtraction below.
  if (longest <= 1 || text.empty()) return {std::string(text), false};
  // A cut occurrence has lost at least one byte, hence one less than the longest; the text size
  // caps it so that substr stays in range.
  const size_t n = std::min(longest - 1, text.size());
  return {std::string(text.substr(NextCharStart(text, n))), true};
}

}  // namespace corvane::redact

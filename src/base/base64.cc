/*
 * Converts between bytes and Base64 text in the standard and URL alphabets, with or without
 * padding. Encoding computes the exact length first and fills the buffer through one routine
 * shared by plain and secret results. Decoding drops line breaks, checks length and padding, then
 * collects six bits per character and writes a byte whenever eight are ready; malformed text
 * yields no value.
 */
#include "base/base64.h"

#include "base/strings.h"

namespace corvane::base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Alphabet(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL ? kURL : kStandard;
}

int Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  // The alphabets differ only in their last two characters, so the table is needed just for these.
  const char* table = Alphabet(alphabet);
  if (c == table[62]) return 62;
  if (c == table[63]) return 63;
  return -1;
}

size_t EncodedSize(size_t n, Base64Padding padding) {
  if (padding == Base64Padding::kPadded) return (n + 2) / 3 * 4;
  // One leftover byte needs two characters and two need three: 5 bytes give 4 + 3 = 7, or 8 with
  // padding.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// The caller must provide EncodedSize bytes at out; no terminating zero is written.
void EncodeInto(std::span<const uint8_t> in, Base64Alphabet alphabet, Base64Padding padding,
                char* out) {
  const char* table = Alphabet(alphabet);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o++] = table[v >> 18 & 63];
    out[o++] = table[v >> 12 & 63];
    out[o++] = table[v >> 6 & 63];
    out[o++] = table[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  out[o++] = table[v >> 18 & 63];
  out[o++] = table[v >> 12 & 63];
  if (rest == 2) out[o++] = table[v >> 6 & 63];
  if (padding == Base64Padding::kPadded) {
    if (rest == 1) out[o++] = '=';
    out[o++] = '=';
  }
}

}  // namespace

std::optional<SecretBuffer> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  SecretBuffer chars(text.size());
  size_t n = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.data()[n++] = static_cast<uint8_t>(c);
  }
  chars.Resize(n);
  std::string_view s = chars.view();
  if (padding == Base64Padding::kPadded) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    // A final group holds at least two characters, so "A===" is refused.
    if (pad > 2) return std::nullopt;
    s.remove_suffix(pad);
  } else if (s.size() % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return std::nullopt;
  }
  // Rounds down to whole bytes: 7 characters hold 42 bits, which gives 5.
  SecretBuffer out(s.size() * 6 / 8);
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (char c : s) {
    const int v = Value(c, alphabet);
    if (v < 0) return std::nullopt;  // "=" inside the text lands here too
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps eight bits, so older ones still in acc do no harm.
      out.data()[o++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  base::Cleanse(&acc, sizeof(acc));
  return out;
}

std::string EncodeBase64(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                         Base64Padding padding) {
  std::string out(EncodedSize(bytes.size(), padding), '\0');
  EncodeInto(bytes, alphabet, padding, out.data());
  return out;
}

SecretBuffer EncodeBase64Secret(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                                Base64Padding padding) {
  SecretBuffer out(EncodedSize(bytes.size(), padding));
  EncodeInto(bytes, alphabet, padding, reinterpret_cast<char*>(out.data()));
  return out;
}

}  // namespace corvane::base

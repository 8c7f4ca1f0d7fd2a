#include "redact/occurrences.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "base/secret_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::redact {
namespace {

// The most digits read in a numeric reference.
constexpr size_t kMaxDigits = 8;
// "&#x", the digits and ";": the longest reference read, and so the longest spelling of one
// character (a JSON surrogate pair takes 12 bytes too, four percent escapes no more).
constexpr size_t kLongestSpelling = 3 + kMaxDigits + 1;

// The characters that may start an escape.
constexpr std::string_view kEscapeStarts = "\\%&+";

// An escape in the text: the bytes it stands for (one byte, or one character in UTF-8) and the
// number of text bytes it takes.
struct Escape {
  std::string bytes;
  size_t size = 0;
};

std::optional<Escape> OfCodePoint(uint32_t cp, size_t size) {
  // A surrogate or a value beyond Unicode is no character, and stands for none of the secret's.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  Escape e{.size = size};
  base::AppendRune(e.bytes, static_cast<char32_t>(cp));
  return e;
}

// The value of exactly `n` hexadecimal digits at the start of `text`.
std::optional<uint32_t> HexDigits(std::string_view text, size_t n) {
  if (text.size() < n) return std::nullopt;
  uint32_t value = 0;
  for (char c : text.substr(0, n)) {
    const int d = base::HexValue(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// The names of HTML 4, in byte order, and XML's "apos".
using Name = std::pair<std::string_view, uint32_t>;
constexpr Name kNames[] = {
    {"AElig", 0xC6},     {"Aacute", 0xC1},   {"Acirc", 0xC2},     {"Agrave", 0xC0},
    {"Alpha", 0x391},    {"Aring", 0xC5},    {"Atilde", 0xC3},    {"Auml", 0xC4},
    {"Beta", 0x392},     {"Ccedil", 0xC7},   {"Chi", 0x3A7},      {"Dagger", 0x2021},
    {"Delta", 0x394},    {"ETH", 0xD0},      {"Eacute", 0xC9},    {"Ecirc", 0xCA},
    {"Egrave", 0xC8},    {"Epsilon", 0x395}, {"Eta", 0x397},      {"Euml", 0xCB},
    {"Gamma", 0x393},    {"Iacute", 0xCD},   {"Icirc", 0xCE},     {"Igrave", 0xCC},
    {"Iota", 0x399},     {"Iuml", 0xCF},     {"Kappa", 0x39A},    {"Lambda", 0x39B},
    {"Mu", 0x39C},       {"Ntilde", 0xD1},   {"Nu", 0x39D},       {"OElig", 0x152},
    {"Oacute", 0xD3},    {"Ocirc", 0xD4},    {"Ograve", 0xD2},    {"Omega", 0x3A9},
    {"Omicron", 0x39F},  {"Oslash", 0xD8},   {"Otilde", 0xD5},    {"Ouml", 0xD6},
    {"Phi", 0x3A6},      {"Pi", 0x3A0},      {"Prime", 0x2033},   {"Psi", 0x3A8},
    {"Rho", 0x3A1},      {"Scaron", 0x160},  {"Sigma", 0x3A3},    {"THORN", 0xDE},
    {"Tau", 0x3A4},      {"Theta", 0x398},   {"Uacute", 0xDA},    {"Ucirc", 0xDB},
    {"Ugrave", 0xD9},    {"Upsilon", 0x3A5}, {"Uuml", 0xDC},      {"Xi", 0x39E},
    {"Yacute", 0xDD},    {"Yuml", 0x178},    {"Zeta", 0x396},     {"aacute", 0xE1},
    {"acirc", 0xE2},     {"acute", 0xB4},    {"aelig", 0xE6},     {"agrave", 0xE0},
    {"alefsym", 0x2135}, {"alpha", 0x3B1},   {"amp", 0x26},       {"and", 0x2227},
    {"ang", 0x2220},     {"apos", 0x27},     {"aring", 0xE5},     {"asymp", 0x2248},
    {"atilde", 0xE3},    {"auml", 0xE4},     {"bdquo", 0x201E},   {"beta", 0x3B2},
    {"brvbar", 0xA6},    {"bull", 0x2022},   {"cap", 0x2229},     {"ccedil", 0xE7},
    {"cedil", 0xB8},     {"cent", 0xA2},     {"chi", 0x3C7},      {"circ", 0x2C6},
    {"clubs", 0x2663},   {"cong", 0x2245},   {"copy", 0xA9},      {"crarr", 0x21B5},
    {"cup", 0x222A},     {"curren", 0xA4},   {"dArr", 0x21D3},    {"dagger", 0x2020},
    {"darr", 0x2193},    {"deg", 0xB0},      {"delta", 0x3B4},    {"diams", 0x2666},
    {"divide", 0xF7},    {"eacute", 0xE9},   {"ecirc", 0xEA},     {"egrave", 0xE8},
    {"empty", 0x2205},   {"emsp", 0x2003},   {"ensp", 0x2002},    {"epsilon", 0x3B5},
    {"equiv", 0x2261},   {"eta", 0x3B7},     {"eth", 0xF0},       {"euml", 0xEB},
    {"euro", 0x20AC},    {"exist", 0x2203},  {"fnof", 0x192},     {"forall", 0x2200},
    {"frac12", 0xBD},    {"frac14", 0xBC},   {"frac34", 0xBE},    {"frasl", 0x2044},
    {"gamma", 0x3B3},    {"ge", 0x2265},     {"gt", 0x3E},        {"hArr", 0x21D4},
    {"harr", 0x2194},    {"hearts", 0x2665}, {"hellip", 0x2026},  {"iacute", 0xED},
    {"icirc", 0xEE},     {"iexcl", 0xA1},    {"igrave", 0xEC},    {"image", 0x2111},
    {"infin", 0x221E},   {"int", 0x222B},    {"iota", 0x3B9},     {"iquest", 0xBF},
    {"isin", 0x2208},    {"iuml", 0xEF},     {"kappa", 0x3BA},    {"lArr", 0x21D0},
    {"lambda", 0x3BB},   {"lang", 0x2329},   {"laquo", 0xAB},     {"larr", 0x2190},
    {"lceil", 0x2308},   {"ldquo", 0x201C},  {"le", 0x2264},      {"lfloor", 0x230A},
    {"lowast", 0x2217},  {"loz", 0x25CA},    {"lrm", 0x200E},     {"lsaquo", 0x2039},
    {"lsquo", 0x2018},   {"lt", 0x3C},       {"macr", 0xAF},      {"mdash", 0x2014},
    {"micro", 0xB5},     {"middot", 0xB7},   {"minus", 0x2212},   {"mu", 0x3BC},
    {"nabla", 0x2207},   {"nbsp", 0xA0},     {"ndash", 0x2013},   {"ne", 0x2260},
    {"ni", 0x220B},      {"not", 0xAC},      {"notin", 0x2209},   {"nsub", 0x2284},
    {"ntilde", 0xF1},    {"nu", 0x3BD},      {"oacute", 0xF3},    {"ocirc", 0xF4},
    {"oelig", 0x153},    {"ograve", 0xF2},   {"oline", 0x203E},   {"omega", 0x3C9},
    {"omicron", 0x3BF},  {"oplus", 0x2295},  {"or", 0x2228},      {"ordf", 0xAA},
    {"ordm", 0xBA},      {"oslash", 0xF8},   {"otilde", 0xF5},    {"otimes", 0x2297},
    {"ouml", 0xF6},      {"para", 0xB6},     {"part", 0x2202},    {"permil", 0x2030},
    {"perp", 0x22A5},    {"phi", 0x3C6},     {"pi", 0x3C0},       {"piv", 0x3D6},
    {"plusmn", 0xB1},    {"pound", 0xA3},    {"prime", 0x2032},   {"prod", 0x220F},
    {"prop", 0x221D},    {"psi", 0x3C8},     {"quot", 0x22},      {"rArr", 0x21D2},
    {"radic", 0x221A},   {"rang", 0x232A},   {"raquo", 0xBB},     {"rarr", 0x2192},
    {"rceil", 0x2309},   {"rdquo", 0x201D},  {"real", 0x211C},    {"reg", 0xAE},
    {"rfloor", 0x230B},  {"rho", 0x3C1},     {"rlm", 0x200F},     {"rsaquo", 0x203A},
    {"rsquo", 0x2019},   {"sbquo", 0x201A},  {"scaron", 0x161},   {"sdot", 0x22C5},
    {"sect", 0xA7},      {"shy", 0xAD},      {"sigma", 0x3C3},    {"sigmaf", 0x3C2},
    {"sim", 0x223C},     {"spades", 0x2660}, {"sub", 0x2282},     {"sube", 0x2286},
    {"sum", 0x2211},     {"sup", 0x2283},    {"sup1", 0xB9},      {"sup2", 0xB2},
    {"sup3", 0xB3},      {"supe", 0x2287},   {"szlig", 0xDF},     {"tau", 0x3C4},
    {"there4", 0x2234},  {"theta", 0x3B8},   {"thetasym", 0x3D1}, {"thinsp", 0x2009},
    {"thorn", 0xFE},     {"tilde", 0x2DC},   {"times", 0xD7},     {"trade", 0x2122},
    {"uArr", 0x21D1},    {"uacute", 0xFA},   {"uarr", 0x2191},    {"ucirc", 0xFB},
    {"ugrave", 0xF9},    {"uml", 0xA8},      {"upsih", 0x3D2},    {"upsilon", 0x3C5},
    {"uuml", 0xFC},      {"weierp", 0x2118}, {"xi", 0x3BE},       {"yacute", 0xFD},
    {"yen", 0xA5},       {"yuml", 0xFF},     {"zeta", 0x3B6},     {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

std::optional<uint32_t> NamedCharacter(std::string_view name) {
  static_assert(std::ranges::is_sorted(kNames, {}, &Name::first));
  const auto* it = std::ranges::lower_bound(kNames, name, {}, &Name::first);
  if (it != std::end(kNames) && it->first == name) return it->second;
  // XML's five names are also read in any letter case.
  static constexpr Name kXML[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [xml, cp] : kXML) {
    if (base::EqualFoldASCII(name, xml)) return cp;
  }
  return std::nullopt;
}

// The character reference at the start of `text` (which begins with "&").
std::optional<Escape> ReferenceAt(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  if (text[1] != '#') {
    const size_t end = text.find(';', 1);
    if (end == std::string_view::npos || end > 1 + kLongestSpelling) return std::nullopt;
    const auto cp = NamedCharacter(text.substr(1, end - 1));
    return cp ? OfCodePoint(*cp, end + 1) : std::nullopt;
  }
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
  return OfCodePoint(value, i + 1);
}

// The JSON escape at the start of `text` (which begins with "\").
std::optional<Escape> JSONEscapeAt(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  constexpr std::string_view kLetters = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
  if (const size_t i = kLetters.find(text[1]); i != std::string_view::npos) {
    return Escape{.bytes = std::string(1, kMeanings[i]), .size = 2};
  }
  if (text[1] != 'u') return std::nullopt;
  const auto unit = HexDigits(text.substr(2), 4);
  if (!unit) return std::nullopt;
  if (*unit < 0xD800 || *unit > 0xDBFF) return OfCodePoint(*unit, 6);
  // The first of a surrogate pair: the second must follow as its own escape.
  if (text.substr(6, 2) != "\\u") return std::nullopt;
  const auto low = HexDigits(text.substr(8), 4);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return OfCodePoint(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 12);
}

std::optional<Escape> EscapeAt(std::string_view text) {
  switch (text.front()) {
    case '\\':
      return JSONEscapeAt(text);
    case '%':
      if (auto byte = HexDigits(text.substr(1), 2)) {
        return Escape{.bytes = std::string(1, static_cast<char>(*byte)), .size = 3};
      }
      return std::nullopt;
    case '+':
      return Escape{.bytes = " ", .size = 1};
    case '&':
      return ReferenceAt(text);
    default:
      return std::nullopt;
  }
}

// The occurrences of one secret in one text.
class Matcher {
 public:
  Matcher(std::string_view text, std::string_view secret) : text_(text), secret_(secret) {}

  std::optional<size_t> At(size_t at) {
    const std::optional<size_t> end = From(0, at);
    if (!end) return std::nullopt;
    return *end - at;
  }

 private:
  // Where in the text the rest of the secret from byte `s` ends, read from text byte `t`.
  std::optional<size_t> From(size_t s, size_t t) {
    while (s < secret_.size()) {
      if (t >= text_.size()) return std::nullopt;
      const bool literal = text_[t] == secret_[s];
      std::optional<Escape> escape = EscapeAt(text_.substr(t));
      if (escape && !secret_.substr(s).starts_with(escape->bytes)) escape.reset();
      if (literal && escape) return Either(s, t, *escape);
      if (literal) {
        ++s, ++t;
      } else if (escape) {
        s += escape->bytes.size();
        t += escape->size;
      } else {
        return std::nullopt;
      }
    }
    return t;
  }

  // Both readings fit (the secret holds the escape's first character): the literal one is tried
  // first. Each such point is worked out once per text, so that a secret made of "\" or "%" does
  // not make the search exponential. Each point nests one call deeper, and a long secret and text
  // of such characters have as many points as bytes: past kMaxDepth nested points, or kMaxPoints
  // points worked out, the rest of the text is taken for the occurrence. A search given up must
  // not let the secret through, nor take the stack or the memory of the thread that redacts.
  std::optional<size_t> Either(size_t s, size_t t, const Escape& escape) {
    const std::pair<size_t, size_t> point{s, t};
    if (auto known = known_.find(point); known != known_.end()) return known->second;
    if (depth_ >= kMaxDepth || known_.size() >= kMaxPoints) return text_.size();
    ++depth_;
    std::optional<size_t> end = From(s + 1, t + 1);
    if (!end) end = From(s + escape.bytes.size(), t + escape.size);
    --depth_;
    known_.emplace(point, end);
    return end;
  }

  static constexpr size_t kMaxDepth = 2048;
  static constexpr size_t kMaxPoints = size_t{1} << 18;

  std::string_view text_;
  std::string_view secret_;
  std::map<std::pair<size_t, size_t>, std::optional<size_t>> known_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<size_t> MatchAt(std::string_view text, size_t at, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  return Matcher(text, secret).At(at);
}

bool ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker) {
  if (secret.empty()) return false;
  Matcher matcher(text, secret);
  // Every occurrence starts with the secret's first byte or with an escape.
  const char first = secret.front();
  std::string out;
  size_t copied = 0;
  bool any = false;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != first && kEscapeStarts.find(text[at]) == std::string_view::npos) {
      ++at;
      continue;
    }
    const std::optional<size_t> n = matcher.At(at);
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

size_t LongestOccurrence(std::string_view secret) {
  size_t longest = 0;
  while (!secret.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(secret, size);
    // A byte that is no character can only be percent-encoded.
    longest += r == base::kReplacementRune && size == 1 ? 3 : kLongestSpelling;
    secret.remove_prefix(size);
  }
  return longest;
}

}  // namespace corvane::redact

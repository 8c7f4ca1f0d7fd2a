#include "redact/occurrences.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "base/secret_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::redact {
namespace {

// The most digits read in a numeric reference.
constexpr size_t kMaxDigits = 8;
// The longest name of a character reference ("thetasym").
constexpr size_t kMaxName = 8;
// The longest spelling of one character: a surrogate pair escaped twice, "\\uD83D\\uDE00"
// (a numeric reference takes at most "&#x" with 8 digits and ";", 12 bytes; four percent escapes
// 12).
constexpr size_t kLongestSpelling = 14;

// The characters that may start an escape.
constexpr std::string_view kEscapeStarts = "\\%&+";

// One reading of an escape in the text: the bytes it stands for (one byte, or one character in
// UTF-8) and the number of text bytes it takes.
struct Reading {
  std::array<char, 4> bytes;
  size_t length;
  size_t size;

  std::string_view view() const { return {bytes.data(), length}; }
};

// The readings of the escape that may start at one text position: none, one, or for a backslash
// two (a JSON escape, and one escaped twice). Filled in place, as it is at every escape of a text.
struct Readings {
  std::array<Reading, 2> items;
  size_t count = 0;

  void AddByte(char byte, size_t size) {
    Reading& r = items[count++];
    r.bytes[0] = byte;
    r.length = 1;
    r.size = size;
  }
  void AddCodePoint(uint32_t cp, size_t size) {
    // A surrogate or a value beyond Unicode is no character, and stands for none of the secret's.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return;
    Reading& r = items[count++];
    r.length = base::EncodeRune(static_cast<char32_t>(cp), r.bytes);
    r.size = size;
  }
  std::span<const Reading> all() const { return std::span(items.data(), count); }
};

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
  static_assert(std::ranges::max(kNames, {}, [](const Name& n) { return n.first.size(); })
                    .first.size() == kMaxName);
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

// The character reference at the start of `text` (which begins with "&"). Its ";" is looked for
// only as far as the longest reference reaches.
void ReferenceAt(std::string_view text, Readings& out) {
  if (text.size() < 3) return;
  if (text[1] != '#') {
    if (!base::IsASCIIAlnum(text[1])) return;
    const std::string_view name = text.substr(1, kMaxName + 1);
    const size_t end = name.find(';');
    if (end == std::string_view::npos || end == 0) return;
    if (const auto cp = NamedCharacter(name.substr(0, end))) out.AddCodePoint(*cp, end + 2);
    return;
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
  if (i == first || i >= text.size() || text[i] != ';') return;
  out.AddCodePoint(value, i + 1);
}

// What the JSON escape "\" + letter stands for, by letter; 0 where the letter makes no such escape
// ("u" included).
constexpr std::array<char, 256> kJSONEscapeMeanings = [] {
  std::array<char, 256> meanings{};
  constexpr std::string_view kLetters = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
  for (size_t i = 0; i < kLetters.size(); ++i) {
    meanings[static_cast<unsigned char>(kLetters[i])] = kMeanings[i];
  }
  return meanings;
}();

char JSONEscapeMeaning(char letter) {
  return kJSONEscapeMeanings[static_cast<unsigned char>(letter)];
}

// The JSON escape "\uXXXX" at the start of `text`, a character beyond the Basic Multilingual Plane
// as a pair of them, where each backslash is written as `backslash` ("\", or "\\" in a JSON
// string escaped twice).
void UnicodeEscapeAt(std::string_view text, std::string_view backslash, Readings& out) {
  const size_t one = backslash.size() + 5;
  const auto unit = HexDigits(text.substr(backslash.size() + 1), 4);
  if (!unit) return;
  if (*unit < 0xD800 || *unit > 0xDBFF) return out.AddCodePoint(*unit, one);
  // The first of a surrogate pair: the second must follow as its own escape.
  const std::string_view second = text.substr(one);
  if (!second.starts_with(backslash) || second.substr(backslash.size(), 1) != "u") return;
  const auto low = HexDigits(second.substr(backslash.size() + 1), 4);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return;
  out.AddCodePoint(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 2 * one);
}

// The JSON escape at the start of `text` (which begins with "\").
void JSONEscapeAt(std::string_view text, Readings& out) {
  if (text.size() < 2) return;
  if (const char meaning = JSONEscapeMeaning(text[1])) return out.AddByte(meaning, 2);
  if (text[1] == 'u') UnicodeEscapeAt(text, "\\", out);
}

// A JSON escape escaped once more, at the start of `text`: the JSON string that holds it writes
// the escape's backslash as "\\", a quote as "\"" and may write a slash as "\/"; the escape's
// letters and digits stand as they are ("\\\"", "\\\\", "\\n", "\\u00e9").
void DoubleJSONEscapeAt(std::string_view text, Readings& out) {
  if (text.size() < 3 || text[1] != '\\') return;
  // The inner escape's letter: the one outer unit after the inner backslash.
  char letter = text[2];
  size_t size = 3;
  if (letter == '\\') {
    if (text.size() < 4 || (text[3] != '\\' && text[3] != '"' && text[3] != '/')) return;
    letter = text[3];
    size = 4;
  }
  if (const char meaning = JSONEscapeMeaning(letter)) return out.AddByte(meaning, size);
  if (letter == 'u') UnicodeEscapeAt(text, "\\\\", out);
}

// Fills `out` with the readings of the escape at the front of `text`.
void ReadingsAt(std::string_view text, Readings& out) {
  out.count = 0;
  switch (text.front()) {
    case '\\':
      JSONEscapeAt(text, out);
      DoubleJSONEscapeAt(text, out);
      break;
    case '%':
      if (auto byte = HexDigits(text.substr(1), 2)) out.AddByte(static_cast<char>(*byte), 3);
      break;
    case '+':
      out.AddByte(' ', 1);
      break;
    case '&':
      ReferenceAt(text, out);
      break;
    default:
      break;
  }
}

// One pass over a text that finds the occurrences of a set of secrets: at each byte of the text,
// the places in each secret that the text read so far can have reached (a non-deterministic
// automaton, one state per secret and place). A state keeps the earliest text position where one
// of its readings started; a later one at the same place covers a stretch inside the earlier
// one's, so it adds nothing to the union of stretches.
class Scanner {
 public:
  Scanner(std::string_view text, std::span<const std::string_view> secrets) : text_(text) {
    for (std::string_view secret : secrets) {
      if (secret.empty()) continue;
      by_first_[static_cast<unsigned char>(secret.front())].push_back(
          static_cast<uint32_t>(secrets_.size()));
      secrets_.push_back(secret);
      first_place_.push_back(places_);
      places_ += secret.size();
    }
    for (char c : kEscapeStarts) escape_start_[static_cast<unsigned char>(c)] = true;
    budget_ = kStatesPerByte * text.size() + kStatesFloor;
  }

  Found Run() {
    if (secrets_.empty()) return {};
    for (size_t t = 0; t < text_.size(); ++t) {
      const auto byte = static_cast<unsigned char>(text_[t]);
      std::vector<State>& here = slots_[t % kSlots];
      if (here.empty() && by_first_[byte].empty() && !escape_start_[byte]) continue;
      readings_.count = 0;
      if (escape_start_[byte]) ReadingsAt(text_.substr(t), readings_);
      for (uint32_t i : by_first_[byte]) Step(i, 1, t, t + 1);
      for (const Reading& r : readings_.all()) {
        for (uint32_t i : by_first_[static_cast<unsigned char>(r.bytes[0])]) {
          if (secrets_[i].starts_with(r.view())) Step(i, r.length, t, t + r.size);
        }
      }
      if (here.empty()) continue;
      Deduplicate(here, t);
      work_ += here.size();
      if (work_ > budget_) {
        GiveUp(t);
        break;
      }
      // Steps from here land 1 to kLongestSpelling bytes on, never in this slot.
      for (const State& s : here) {
        const std::string_view rest = secrets_[s.secret].substr(s.place);
        if (text_[t] == rest.front()) Step(s.secret, s.place + 1, s.start, t + 1);
        for (const Reading& r : readings_.all()) {
          if (rest.starts_with(r.view())) Step(s.secret, s.place + r.length, s.start, t + r.size);
        }
      }
      here.clear();
    }
    Compact();
    return {.spans = std::move(found_), .withheld = withheld_};
  }

 private:
  struct State {
    uint32_t secret;
    size_t place;  // bytes of the secret matched
    size_t start;  // the text position where the earliest reading started
  };

  // Slots of a ring, one for each text position that a step can reach from the current one.
  static constexpr size_t kSlots = 16;
  static_assert(kLongestSpelling < kSlots);
  // The work a pass may do: states taken, on average per text byte, and at the least.
  static constexpr size_t kStatesPerByte = 64;
  static constexpr size_t kStatesFloor = size_t{1} << 16;

  // `place` bytes of secret `secret` read from `start` up to text position `to`.
  void Step(uint32_t secret, size_t place, size_t start, size_t to) {
    if (place == secrets_[secret].size()) {
      found_.push_back({start, to});
      if (found_.size() >= 2 * compacted_ + 4096) Compact();
    } else if (to < text_.size()) {
      slots_[to % kSlots].push_back({secret, place, start});
    }
  }

  // One state per secret and place among those reaching text position `t`, with the earliest
  // start.
  void Deduplicate(std::vector<State>& states, size_t t) {
    if (states.size() < 2) return;
    if (seen_.empty()) seen_.resize(places_);
    size_t kept = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      const State s = states[i];
      Seen& seen = seen_[first_place_[s.secret] + s.place];
      if (seen.position == t + 1) {
        states[seen.index].start = std::min(states[seen.index].start, s.start);
        continue;
      }
      seen = {.position = t + 1, .index = kept};
      states[kept++] = s;
    }
    states.resize(kept);
  }

  // The work bound is reached at text position `t`: what remains, from the earliest start still
  // open, is taken for one occurrence.
  void GiveUp(size_t t) {
    size_t from = t;
    for (const std::vector<State>& slot : slots_) {
      for (const State& s : slot) from = std::min(from, s.start);
    }
    found_.push_back({from, text_.size()});
    withheld_ = text_.size() - from;
  }

  // Sorts the stretches found and joins those that overlap.
  void Compact() {
    std::ranges::sort(found_, {}, &Span::begin);
    size_t kept = 0;
    for (const Span& s : found_) {
      if (kept > 0 && s.begin < found_[kept - 1].end) {
        found_[kept - 1].end = std::max(found_[kept - 1].end, s.end);
      } else {
        found_[kept++] = s;
      }
    }
    found_.resize(kept);
    compacted_ = kept;
  }

  std::string_view text_;
  std::vector<std::string_view> secrets_;
  // The secrets by their first byte.
  std::array<std::vector<uint32_t>, 256> by_first_{};
  std::array<bool, 256> escape_start_{};
  std::array<std::vector<State>, kSlots> slots_{};
  Readings readings_;
  // Where the places of each secret begin among all places, and the number of places.
  std::vector<size_t> first_place_;
  size_t places_ = 0;
  // For each place of each secret: the text position (plus one) whose states last held it, and
  // the index of that state; made when two states first reach one position.
  struct Seen {
    size_t position = 0;
    size_t index = 0;
  };
  std::vector<Seen> seen_;
  std::vector<Span> found_;
  size_t compacted_ = 0;
  size_t work_ = 0;
  size_t budget_ = 0;
  size_t withheld_ = 0;
};

}  // namespace

Found Occurrences(std::string_view text, std::span<const std::string_view> secrets) {
  return Scanner(text, secrets).Run();
}

Replaced ReplaceOccurrences(std::string& text, std::span<const std::string_view> secrets,
                            std::string_view marker) {
  const Found found = Occurrences(text, secrets);
  if (found.spans.empty()) return {};
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Span& s : found.spans) {
    out.append(text, copied, s.begin - copied);
    out += marker;
    copied = s.end;
  }
  out.append(text, copied);
  base::CleanseString(text);
  text = std::move(out);
  return {.found = true, .withheld = found.withheld};
}

Replaced ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker) {
  return ReplaceOccurrences(text, std::span(&secret, 1), marker);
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

/*
 * Walks the text with one cursor, pos_, which only moves forward. Peek leaves it on the first byte
 * of a value and records the kind and offset; the Read calls and ParseValue start from that state
 * without checking it again, so each needs its own Peek first. ParseValue recurses through the
 * same Begin, Next and Peek steps that an outside caller uses. frames_ holds one entry per open
 * container, and its size also picks the key set and scratch list for that depth. Every failure
 * goes through Fail, which stores it and returns false up the call chain until error() words it.
 */
#include "base/json/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "base/json/plain_run.h"
#include "base/secret_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::base::json {

namespace {

// A byte as the messages show it: in single quotes, escaped like a Go string of that one
// character (bytes above 0x7F shown as the Latin-1 character they would be).
std::string QuoteChar(unsigned char c) {
  // The result stands in single quotes, so a single quote needs the backslash and a double quote
  // does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string out = "'";
  AppendRune(out, c);
  out += "'";
  return out;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using internal::PlainRun;

// Below this many names an object's names are compared one by one.
constexpr size_t kLinearKeys = 16;

}  // namespace

// A collection_limit of 0 still leaves containers unbounded, since NextEntry then skips the check.
Decoder::Limits Decoder::StrictLimits(size_t collection_limit) {
  Limits l;
  l.max_depth = kMaxDepth;
  l.depth_is_limit = true;
  l.collection_limit = collection_limit;
  l.max_key_bytes = kMaxKeyBytes;
  l.max_string_bytes = kMaxStringBytes;
  l.unique_keys = true;
  return l;
}

// The text is held as a view and not copied, so it must outlive the decoder and the views handed
// out from it.
Decoder::Decoder(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {}

Decoder::~Decoder() {
  CleanseString(scratch_);
  CleanseString(key_scratch_);
}

// ---- KeySet ----

void Decoder::KeySet::Clear() {
  bytes_.clear();
  entries_.clear();
  // An empty table also means "compare one by one" to Insert and Rehash, so this puts a reused set
  // back into that mode.
  slots_.clear();
}

uint64_t Decoder::KeySet::Head(std::string_view folded) {
  uint64_t head = 0;
  std::memcpy(&head, folded.data(), std::min(folded.size(), sizeof head));
  return head;
}

namespace {

// Names of up to eight bytes are whole in their head word: their hash mixes only that.
uint64_t ShortHash(uint64_t head, size_t size) {
  uint64_t x = head + size;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Lowers an ASCII name of up to eight bytes into `out`; false when it has other bytes.
bool FoldShortASCII(std::string_view key, char* out) {
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return true;
}

}  // namespace

// For short names Rehash works out the same value from the stored head. The two must agree, or a
// name moved into the table would not be found again.
uint64_t Decoder::KeySet::Hash(std::string_view folded) {
  if (folded.size() <= sizeof(uint64_t)) return ShortHash(Head(folded), folded.size());
  return std::hash<std::string_view>{}(folded);
}

// Up to eight bytes the head is the whole name and bytes_ must not be consulted, because short
// ASCII names are not stored there. The size is compared as well since zero padding gives "a" and
// "a" plus a NUL byte the same head.
bool Decoder::KeySet::Same(const Entry& e, uint64_t head, std::string_view folded) const {
  return e.head == head && e.size == folded.size() &&
         (folded.size() <= sizeof head ||
          std::string_view(bytes_).substr(e.offset, e.size) == folded);
}

// Rebuilds the table from entries_. `slots` must be a power of two, as the mask stands in for a
// modulo, and larger than the number of entries, or the probe for a free slot would never end.
void Decoder::KeySet::Rehash(size_t slots) {
  const bool hashed = !slots_.empty();  // names compared one by one have no hash yet
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!hashed) {
      e.hash = e.size <= sizeof e.head ? ShortHash(e.head, e.size)
                                       : Hash(std::string_view(bytes_).substr(e.offset, e.size));
    }
    size_t at = e.hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

bool Decoder::KeySet::Insert(std::string_view key) {
  // Short ASCII names are folded on the stack and kept in their head word alone; others are
  // kept folded in `bytes_`.
  const size_t start = bytes_.size();
  char small[sizeof(uint64_t)];
  std::string_view folded;
  // A short name with a non-ASCII byte takes the other branch but may still fold to eight bytes or
  // fewer. Same and Hash go by the folded size, so such entries match those folded on the stack.
  if (key.size() <= sizeof small && FoldShortASCII(key, small)) {
    folded = std::string_view(small, key.size());
  } else {
    AppendFoldedKey(bytes_, key);
    folded = std::string_view(bytes_).substr(start);
  }
  const uint64_t head = Head(folded);
  uint64_t hash = 0;
  if (slots_.empty()) {
    for (const Entry& e : entries_) {
      if (Same(e, head, folded)) {
        // Takes back the folded copy appended above; for a name folded on the stack nothing was
        // added and this changes nothing.
        bytes_.resize(start);
        return false;
      }
    }
  } else {
    hash = Hash(folded);
    const size_t mask = slots_.size() - 1;
    // Linear probing stops at the first free slot. There is always one, because the growth rule
    // below keeps the table at most half full.
    for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const Entry& e = entries_[slots_[at] - 1];
      if (e.hash == hash && Same(e, head, folded)) {
        bytes_.resize(start);
        return false;
      }
    }
  }
  entries_.push_back(
      Entry{head, hash, static_cast<uint32_t>(start), static_cast<uint32_t>(folded.size())});
  // The new entry is already in entries_, so a Rehash places it along with the rest. The 17th name
  // builds a table of 64 slots and the 33rd doubles it to 128.
  if (slots_.empty()) {
    if (entries_.size() > kLinearKeys) Rehash(4 * kLinearKeys);
  } else if (entries_.size() * 2 > slots_.size()) {
    Rehash(slots_.size() * 2);
  } else {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(entries_.size());
  }
  return true;
}

// ---- Failures ----

bool Decoder::Fail(Failure::Type type, size_t offset, std::string text) {
  // Returns false so that a caller can record the failure and leave in one statement.
  failure_ = Failure{type, offset, std::move(text)};
  return false;
}

// The offset is the end of the text wherever the cursor stands, so cut input is reported where it
// stops.
bool Decoder::End() { return Fail(Failure::kEnd, s_.size(), "unexpected end of JSON input"); }

bool Decoder::Limit(std::string_view message) {
  return Fail(Failure::kLimit, pos_, std::string(message));
}

// Quotes the byte under the cursor, so callers must rule out the end of the text first and leave
// pos_ on the offending byte.
bool Decoder::Syntax(std::string_view context) {
  return Fail(Failure::kSyntax, pos_,
              fmt::format("invalid character {} {}", QuoteChar(Byte()), context));
}

Error Decoder::error() const {
  if (!failure_) return Error("malformed JSON: no failure");
  const Failure& f = *failure_;
  switch (f.type) {
    case Failure::kLimit:
      // Limit failures carry their text as a payload too and give no position; only cut input and
      // syntax errors are turned into a line and column.
      return Error::WithPayload(f.text, strictError{f.text});
    case Failure::kEmpty:
      return Error("malformed JSON: the input is empty");
    case Failure::kEnd:
    case Failure::kSyntax: {
      TextPosition p = Position(s_, f.offset);
      return Errorf("malformed JSON at line {}, column {}: {}", p.line, p.column, f.text);
    }
  }
  return Error("malformed JSON: " + f.text);
}

// ---- The document ----

void Decoder::SkipSpace() {
  if (pos_ < s_.size() && !IsSpace(Byte())) return;
  // Indented documents have long runs of spaces: eight at a time.
  constexpr uint64_t kSpaces = 0x2020202020202020;
  uint64_t w = 0;
  while (pos_ < s_.size() && IsSpace(Byte())) {
    ++pos_;
    // The bound keeps the eight-byte read inside the text. Only plain spaces match here; tabs and
    // line breaks go through the outer loop one by one.
    while (pos_ + 8 <= s_.size() && (std::memcpy(&w, s_.data() + pos_, sizeof w), w == kSpaces)) {
      pos_ += 8;
    }
  }
}

bool Decoder::Start() {
  if (failure_) return false;
  SkipSpace();
  if (AtEnd()) return Fail(Failure::kEmpty, pos_, "");
  return true;
}

bool Decoder::Finish() {
  if (failure_) return false;
  SkipSpace();
  if (pos_ < s_.size()) return Fail(Failure::kSyntax, pos_, "trailing JSON after the document");
  return true;
}

bool Decoder::Document(Value* out) {
  if (!Start() || !Peek()) return false;
  return ParseValue(out) && Finish();
}

// ---- Values ----

bool Decoder::Peek() {
  if (failure_) return false;
  // The level of a value is the number of containers open around it. With max_depth 2 the 0 in
  // [[0]] passes at level 2, and the one in [[[0]]] fails at level 3. The test comes before any
  // look at the text, so it wins over cut input or a bad character there.
  if (frames_.size() > limits_.max_depth) {
    if (limits_.depth_is_limit) return Limit("JSON nesting limit");
    return Fail(Failure::kSyntax, pos_, "exceeded max depth");
  }
  SkipSpace();
  if (AtEnd()) return End();
  value_offset_ = pos_;
  deepest_ = std::max(deepest_, frames_.size());
  switch (Byte()) {
    case '{':
      kind_ = Kind::kObject;
      return true;
    case '[':
      kind_ = Kind::kArray;
      return true;
    case '"':
      kind_ = Kind::kString;
      return true;
    // The first letter alone decides the kind; a misspelt word such as "trux" is found only when
    // ParseLiteral reads it.
    case 't':
    case 'f':
      kind_ = Kind::kBool;
      return true;
    case 'n':
      kind_ = Kind::kNull;
      return true;
    default:
      if (Byte() == '-' || IsDigit(static_cast<char>(Byte()))) {
        kind_ = Kind::kNumber;
        return true;
      }
      return Syntax("looking for beginning of value");
  }
}

bool Decoder::ReadNull() { return ParseLiteral("null"); }

bool Decoder::ReadBool(bool& out) {
  // `out` is set before the word is checked, so it means something only when the call returns
  // true.
  out = Byte() == 't';
  return ParseLiteral(out ? "true" : "false");
}

bool Decoder::ReadNumber(std::string_view& out) {
  const size_t start = pos_;
  if (!ParseNumber()) return false;
  out = s_.substr(start, pos_ - start);
  return true;
}

bool Decoder::ReadString(std::string_view& out) {
  if (!ParseString(out, scratch_)) return false;
  if (limits_.max_string_bytes != 0 && out.size() > limits_.max_string_bytes) {
    return Limit("JSON string limit");
  }
  return true;
}

bool Decoder::Skip() { return ParseValue(nullptr); }

bool Decoder::SkipText(std::string_view& text, size_t* nesting) {
  const size_t start = value_offset_;
  const size_t level = frames_.size();
  // deepest_ is lowered to this value's own level so that it measures this value alone, then
  // merged with the earlier maximum. For [[0]] at level 1 the 0 is found at level 3, which gives a
  // nesting of 2.
  const size_t outer = std::exchange(deepest_, level);
  if (!ParseValue(nullptr)) return false;
  text = s_.substr(start, pos_ - start);
  if (nesting != nullptr) *nesting = deepest_ - level;
  deepest_ = std::max(outer, deepest_);
  return true;
}

bool Decoder::Build(Value& out) { return ParseValue(&out); }

bool Decoder::ParseValue(Value* out) {
  // Saved now because the Peek of each nested value overwrites value_offset_.
  const size_t start = value_offset_;
  bool more = false;
  switch (kind_) {
    case Kind::kObject: {
      if (!BeginObject()) return false;
      // Members gather in this depth's scratch list and then move into a list of their exact
      // size: one allocation per object, none given back half used.
      const size_t depth = frames_.size();
      // Nested containers use higher depths, so they never touch this list, but they may resize
      // the outer vector. That is why the list is looked up by index for each member and a
      // reference is taken only after the loop.
      if (out != nullptr && member_scratch_.size() < depth) member_scratch_.resize(depth);
      std::string_view key;
      while (true) {
        if (!NextMember(key, more)) return false;
        if (!more) break;
        if (out == nullptr) {
          if (!Peek() || !ParseValue(nullptr)) return false;
          continue;
        }
        // The name is taken before the value is read: a decoded name lives in a scratch buffer
        // that the value's own names reuse.
        Member m{std::string(key), Value(), key_offset_};
        if (!Peek() || !ParseValue(&m.value)) return false;
        member_scratch_[depth - 1].push_back(std::move(m));
      }
      if (out != nullptr) {
        std::vector<Member>& scratch = member_scratch_[depth - 1];
        Object object;
        object.members().assign(std::make_move_iterator(scratch.begin()),
                                std::make_move_iterator(scratch.end()));
        // Drops the moved-from members so that the next object at this depth starts with an empty
        // list.
        scratch.clear();
        *out = Value::MakeObject(std::move(object));
      }
      break;
    }
    case Kind::kArray: {
      if (!BeginArray()) return false;
      const size_t depth = frames_.size();
      if (out != nullptr && item_scratch_.size() < depth) item_scratch_.resize(depth);
      while (true) {
        if (!NextItem(more)) return false;
        if (!more) break;
        if (out == nullptr) {
          if (!Peek() || !ParseValue(nullptr)) return false;
          continue;
        }
        Value item;
        if (!Peek() || !ParseValue(&item)) return false;
        item_scratch_[depth - 1].push_back(std::move(item));
      }
      if (out != nullptr) {
        std::vector<Value>& scratch = item_scratch_[depth - 1];
        *out = Value::Array(std::vector<Value>(std::make_move_iterator(scratch.begin()),
                                               std::make_move_iterator(scratch.end())));
        scratch.clear();
      }
      break;
    }
    case Kind::kString: {
      std::string_view s;
      if (!ReadString(s)) return false;
      if (out != nullptr) *out = Value::String(std::string(s));
      break;
    }
    case Kind::kBool: {
      bool b = false;
      if (!ReadBool(b)) return false;
      if (out != nullptr) *out = Value::Bool(b);
      break;
    }
    case Kind::kNull:
      if (!ReadNull()) return false;
      if (out != nullptr) *out = Value();
      break;
    case Kind::kNumber: {
      std::string_view text;
      if (!ReadNumber(text)) return false;
      if (out != nullptr) {
        *out = Value::Int(0);
        // The number is kept as its exact input text, so nothing is rounded or checked for range
        // here.
        out->mutable_text().assign(text);
      }
      break;
    }
  }
  if (out != nullptr) out->set_offset(start);
  return true;
}

// ---- Containers ----

bool Decoder::BeginObject() {
  ++pos_;  // '{'
  // Finding the first byte here lets the first NextEntry, which skips no white space and tests for
  // no end, read Byte() directly.
  SkipSpace();
  if (AtEnd()) return End();
  frames_.emplace_back();
  if (limits_.unique_keys) {
    // Sets are indexed by depth, so those of the enclosing objects stay intact while a sibling at
    // the same depth reuses this one. Array frames count towards the depth too.
    if (key_sets_.size() < frames_.size()) key_sets_.resize(frames_.size());
    key_sets_[frames_.size() - 1].Clear();
  }
  return true;
}

// Inlined into both callers: it is the decoder's innermost step.
[[gnu::always_inline]] inline bool Decoder::NextEntry(char close, char other_close,
                                                      std::string_view after, bool& more) {
  if (failure_) return false;
  Frame& frame = frames_.back();
  const size_t limit = limits_.collection_limit;
  if (frame.count != 0) {
    SkipSpace();
    if (AtEnd()) return End();
  }
  if (Byte() == close) {
    ++pos_;
    frames_.pop_back();
    more = false;
    return true;
  }
  if (frame.count != 0) {
    if (Byte() != ',') {
      // The entry count is checked before the separator, as a token-wise walk would.
      if (Byte() != other_close && limit != 0 && frame.count + 1 > limit) {
        return Limit("JSON collection limit");
      }
      return Syntax(after);
    }
    ++pos_;
  }
  // The increment must stay on the left of the && so that it also runs without a limit: a count
  // other than 0 is what makes the next call expect a separator.
  if (++frame.count > limit && limit != 0) return Limit("JSON collection limit");
  more = true;
  return true;
}

bool Decoder::NextMember(std::string_view& key, bool& more) {
  if (!NextEntry('}', ']', "after object key:value pair", more)) return false;
  if (!more) return true;  // the object closed
  SkipSpace();
  if (AtEnd()) return End();
  // A trailing comma, as in {"a":1,}, ends here with the closing brace under the cursor. In an
  // array the following Peek refuses it.
  if (Byte() != '"') return Syntax("looking for beginning of object key string");
  key_offset_ = pos_;
  if (!ParseString(key, key_scratch_)) return false;
  // Measured on the decoded name, and before Insert, so an overlong name is never stored in the
  // key set.
  if (limits_.max_key_bytes != 0 && key.size() > limits_.max_key_bytes) {
    return Limit("duplicate or invalid JSON key");
  }
  if (limits_.unique_keys && !key_sets_[frames_.size() - 1].Insert(key)) {
    return Limit("duplicate or invalid JSON key");
  }
  SkipSpace();
  if (AtEnd()) return End();
  if (Byte() != ':') return Syntax("after object key");
  ++pos_;
  more = true;
  return true;
}

bool Decoder::BeginArray() {
  ++pos_;  // '['
  SkipSpace();
  if (AtEnd()) return End();
  frames_.emplace_back();
  return true;
}

bool Decoder::NextItem(bool& more) { return NextEntry(']', '}', "after array element", more); }

// ---- Tokens ----

// At the opening quote. Strings of plain bytes and well-formed UTF-8 are handed out in place;
// the first escape or bad byte moves the decoding into `scratch`.
bool Decoder::ParseString(std::string_view& out, std::string& scratch) {
  ++pos_;
  const size_t start = pos_;
  const size_t n = s_.size();
  size_t i = pos_;
  while (true) {
    i = PlainRun(s_, i);
    if (i >= n) {
      pos_ = i;
      return End();
    }
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c == '"') {
      out = s_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    // What is left below 0x80 is a backslash or a control byte; the second loop tells them apart.
    if (c < 0x80) break;
    size_t size = 0;
    // Size 1 marks a malformed byte. A genuine U+FFFD in the text takes three bytes and can stay
    // in place.
    if (DecodeRune(s_.substr(i), size) == kReplacementRune && size == 1) break;
    i += size;
  }
  pos_ = i;
  // Copies what was already accepted and goes on from the same byte, so nothing is scanned twice.
  scratch.assign(s_.substr(start, i - start));
  while (true) {
    const size_t run = PlainRun(s_, pos_);
    scratch.append(s_.substr(pos_, run - pos_));
    pos_ = run;
    if (AtEnd()) return End();
    const unsigned char c = Byte();
    if (c == '"') {
      ++pos_;
      out = scratch;
      return true;
    }
    if (c < 0x20) return Syntax("in string literal");
    if (c >= 0x80) {
      size_t size = 0;
      char32_t r = DecodeRune(s_.substr(pos_), size);
      // A malformed byte comes back as U+FFFD with size 1, so it is replaced by three bytes and
      // the walk moves on by one.
      AppendRune(scratch, r);
      pos_ += size;
      continue;
    }
    // Relies on PlainRun stopping only at a quote, a backslash, a control byte or a byte from 0x80
    // up: whatever passes the tests above is taken for a backslash.
    if (!ParseEscape(scratch)) return false;
  }
}

// At a backslash inside a string.
bool Decoder::ParseEscape(std::string& out) {
  ++pos_;
  if (AtEnd()) return End();
  const unsigned char c = Byte();
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      ++pos_;
      char32_t r = 0;
      if (!Hex4(&r)) return false;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate joins a following low-surrogate escape; alone it is U+FFFD.
        char32_t low = 0;
        if (PeekLowSurrogate(&low)) {
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. The 6 is the length of the second escape.
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          r = kReplacementRune;
        }
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        r = kReplacementRune;
      }
      AppendRune(out, r);
      return true;
    }
    default:
      return Syntax("in string escape code");
  }
  out.push_back(plain);
  ++pos_;
  return true;
}

// Shifts the digits into *r, which the caller must set to 0. On a bad digit the cursor stays on
// it, so the error points there.
bool Decoder::Hex4(char32_t* r) {
  for (int i = 0; i < 4; ++i) {
    if (AtEnd()) return End();
    int d = HexValue(static_cast<char>(Byte()));
    if (d < 0) return Syntax("in \\u hexadecimal character escape");
    *r = (*r << 4) | static_cast<char32_t>(d);
    ++pos_;
  }
  return true;
}

// Moves nothing and records no failure. A malformed second escape just returns false here, and the
// next ParseEscape reports it at its own position.
bool Decoder::PeekLowSurrogate(char32_t* low) const {
  if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
  char32_t r = 0;
  for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
    int d = HexValue(s_[i]);
    if (d < 0) return false;
    r = (r << 4) | static_cast<char32_t>(d);
  }
  if (r < 0xDC00 || r > 0xDFFF) return false;
  *low = r;
  return true;
}

bool Decoder::ParseNumber() {
  auto digit = [this] { return !AtEnd() && IsDigit(s_[pos_]); };
  if (Byte() == '-') {
    ++pos_;
    if (AtEnd()) return End();
    if (!digit()) return Syntax("in numeric literal");
  }
  // A leading 0 stands alone: "012" is read as 0 and the cursor stops at the 1, which the next
  // structural step refuses.
  if (Byte() == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!AtEnd() && Byte() == '.') {
    ++pos_;
    if (AtEnd()) return End();
    if (!digit()) return Syntax("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!AtEnd() && (Byte() == 'e' || Byte() == 'E')) {
    ++pos_;
    if (AtEnd()) return End();
    if (Byte() == '+' || Byte() == '-') {
      ++pos_;
      if (AtEnd()) return End();
    }
    if (!digit()) return Syntax("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return true;
}

// Matches only the word itself. In "nullx" the x is left for the next structural step to refuse.
bool Decoder::ParseLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (AtEnd()) return End();
    if (static_cast<char>(Byte()) != word[i]) {
      return Syntax(fmt::format("in literal {} (expecting {})", word,
                                QuoteChar(static_cast<unsigned char>(word[i]))));
    }
    ++pos_;
  }
  return true;
}

}  // namespace corvane::base::json

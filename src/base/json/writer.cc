/*
 * Turns a sequence of calls into JSON text, or into a Value for a Tree writer. In text mode
 * BeforeValue settles the comma and line break from has_items_ and after_key_, and the value is
 * then appended to out_; in tree mode Place attaches it to the innermost open container.
 * WriteValue replays an existing tree through the same calls, while Encoded and Splice take values
 * that are already text. A splicing writer notes where long values belong, and SplicedText puts
 * them back between the stretches of out_. Begin and End calls must pair, because the End methods
 * pop their stack without checking it.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/json/plain_run.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::base::json {

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      // Other control characters (and DEL and C1 ones when asked) and "<", ">", "&".
      const char escape[] = {
          '\\', 'u', '0', '0', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 0xF]};
      // The array has no terminating null, so its length is given explicitly.
      out.append(escape, sizeof escape);
    }
  }
}

// \uXXXX of a character, as a surrogate pair above U+FFFF.
void AppendUnicodeEscape(std::string& out, char32_t r) {
  // Writes four hex digits, highest first, by shifting 12, 8, 4 and 0 bits.
  auto unit = [&out](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.push_back(base::kLowerHexDigits[(u >> shift) & 0xF]);
  };
  if (r < 0x10000) {
    unit(r);
    return;
  }
  unit(0xD800 + ((r - 0x10000) >> 10));
  unit(0xDC00 + ((r - 0x10000) & 0x3FF));
}

// `kAllControls`: DEL, the C1 controls and the noncharacters are escaped too.
template <bool kAllControls>
void AppendQuotedWith(std::string& out, std::string_view s) {
  out.push_back('"');
  // Plain bytes and well-formed UTF-8 are copied a run at a time; `run` is where the current
  // run began.
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  while (true) {
    // Printable ASCII other than the quote, the backslash and the three characters escaped for
    // HTML is written as it is.
    if constexpr (kAllControls) {
      i = internal::PlainRun<'<', '>', '&', '\x7f'>(s, i);
    } else {
      i = internal::PlainRun<'<', '>', '&'>(s, i);
    }
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The pending run must go out before the escape to keep the bytes in order; the next run
      // starts after the escaped byte.
      out.append(s.data() + run, i - run);
      AppendEscaped(out, c);
      run = ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = DecodeRune(s.substr(i), size);
    // A real U+FFFD takes three bytes in UTF-8, so a size of 1 marks a failed decode. The real
    // character is kept as it is.
    const bool invalid = r == kReplacementRune && size == 1;
    const bool control = kAllControls && r >= 0x80 && r <= 0x9F;
    const bool noncharacter = kAllControls && !invalid && Noncharacter(r);
    if (!invalid && !control && !noncharacter && r != 0x2028 && r != 0x2029) {
      // Nothing is copied yet: the character simply extends the current run.
      i += size;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (control) {
      AppendEscaped(out, static_cast<unsigned char>(r));
    } else if (noncharacter) {
      AppendUnicodeEscape(out, r);
    } else {
      out += invalid ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += size;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWith<false>(out, s); }

void AppendQuoted(std::string& out, std::string_view s, const WriteOptions& options) {
  if (options.escape_all_controls) return AppendQuotedWith<true>(out, s);
  AppendQuotedWith<false>(out, s);
}

Writer::Writer(WriteOptions options) : options_(options) {}

// Clears the nesting and key state too, so a document left open cannot put a stray comma or skip a
// separator in the next one. Options and mode stay as they were.
void Writer::Reuse(std::string buffer) {
  out_ = std::move(buffer);
  out_.clear();
  has_items_.clear();
  after_key_ = false;
  splices_.clear();
  grown_ = 0;
}

Writer Writer::Splicing() {
  Writer w;
  w.splicing_ = true;
  return w;
}

SplicedText Writer::TakeSpliced() {
  SplicedText doc;
  doc.text_ = std::move(out_);
  doc.splices_ = std::move(splices_);
  // The count restarts at zero so that a later document does not include these splices in its
  // size.
  doc.grown_ = std::exchange(grown_, 0);
  splices_.clear();
  return doc;
}

Writer Writer::Tree() {
  Writer w;
  w.tree_ = true;
  return w;
}

void Writer::Place(Value v, bool open) {
  // The address is taken after the move, where the value finally sits, because later values are
  // added through it.
  Value* placed = nullptr;
  if (open_.empty()) {
    root_ = std::move(v);
    placed = &root_;
  } else if (Value& parent = *open_.back(); parent.is_array()) {
    placed = &parent.items().emplace_back(std::move(v));
  } else {
    // The name is used up here, leaving key_ empty for the next member.
    parent.object().Append(std::exchange(key_, std::string()), std::move(v));
    placed = &parent.object().members().back().value;
  }
  if (open) open_.push_back(placed);
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::BeforeValue() {
  // Key has already placed the comma and line break for this member, so the value after it only
  // clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level has no neighbours and needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (options_.indent) NewLine(has_items_.size());
}

void Writer::BeginObject() {
  if (tree_) return Place(Value::MakeObject(), true);
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, so that the comma state it updates is the parent's and not that of
  // the new object.
  has_items_.push_back(false);
}

void Writer::EndObject() {
  if (tree_) return open_.pop_back();
  bool had = has_items_.back();
  has_items_.pop_back();
  // The level is popped first, which lines the closing brace up with the line that opened it. An
  // empty object gets no new line and stays "{}".
  if (had && options_.indent) NewLine(has_items_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  if (tree_) return Place(Value::Array(), true);
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::EndArray() {
  if (tree_) return open_.pop_back();
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && options_.indent) NewLine(has_items_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  if (tree_) {
    // Only remembered for now; Place attaches it together with the value.
    key_.assign(key);
    return;
  }
  BeforeValue();
  AppendQuoted(out_, key, options_);
  out_.push_back(':');
  if (options_.indent) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  if (tree_) return Place(Value::String(std::string(s)), false);
  BeforeValue();
  AppendQuoted(out_, s, options_);
}

void Writer::Number(std::string_view text) {
  if (tree_) {
    // Codecs write only valid number text; anything else is kept as the text it was rather than
    // lost.
    auto number = Value::Number(text);
    return Place(number ? std::move(*number) : Value::String(std::string(text)), false);
  }
  BeforeValue();
  out_.append(text);
}

void Writer::Int(int64_t n) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // conversion cannot run out of room. It adds no terminator, hence the view that ends at ptr.
  char buf[24];
  Number(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n).ptr));
}

void Writer::Uint(uint64_t n) {
  char buf[24];
  Number(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n).ptr));
}

void Writer::Bool(bool b) {
  if (tree_) return Place(Value::Bool(b), false);
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  if (tree_) return Place(Value(), false);
  BeforeValue();
  out_ += "null";
}

void Writer::Encoded(std::string_view text) {
  if (tree_ || options_.indent || options_.sort_keys) {
    Result<Value> value = Parse(text);
    if (!value) return Null();
    if (tree_) return Place(std::move(*value), false);
    // The value goes through this same writer, so its indentation continues from the current
    // depth.
    return WriteValue(*value);
  }
  BeforeValue();
  out_.append(text);
}

void Writer::Splice(std::string_view text, size_t nesting, std::shared_ptr<const void> keep) {
  // Below this a value is copied: a piece of its own would cost more than the copy.
  constexpr size_t kMinSpliced = 256;
  // One bracket on each side per level, plus the "0": a nesting of 3 gives "[[[0]]]", 7
  // characters.
  const size_t stand_in = 2 * nesting + 1;
  if (!splicing_ || text.size() < std::max(kMinSpliced, stand_in)) return Encoded(text);
  BeforeValue();
  splices_.push_back(
      {.at = out_.size(), .stand_in = stand_in, .value = text, .keep = std::move(keep)});
  // A 300-byte value with nesting 3 adds 293 here and 7 to out_, so size() still counts 300.
  grown_ += text.size() - stand_in;
  out_.append(nesting, '[');
  out_.push_back('0');
  out_.append(nesting, ']');
}

// The views point into text_ and the spliced values, so they last only as long as this document
// and its storage stay unchanged.
std::vector<std::string_view> SplicedText::Pieces() const {
  std::vector<std::string_view> pieces;
  // At most one stretch of text before each splice, and one after the last.
  pieces.reserve(2 * splices_.size() + 1);
  const std::string_view text(text_);
  size_t from = 0;
  for (const Splice& s : splices_) {
    if (s.at > from) pieces.push_back(text.substr(from, s.at - from));
    pieces.push_back(s.value);
    from = s.at + s.stand_in;
  }
  // An empty document still yields one piece, an empty one.
  if (from < text.size() || pieces.empty()) pieces.push_back(text.substr(from));
  return pieces;
}

std::string SplicedText::Joined() const {
  std::string whole;
  whole.reserve(size());
  for (std::string_view piece : Pieces()) whole.append(piece);
  return whole;
}

bool SplicedText::Matches(std::string_view whole) const {
  // With equal lengths, matching every piece in turn uses up the whole text, so nothing can be
  // left over at the end.
  if (whole.size() != size()) return false;
  for (std::string_view piece : Pieces()) {
    if (!whole.starts_with(piece)) return false;
    whole.remove_prefix(piece.size());
  }
  return true;
}

std::string SplicedText::TakeStorage() {
  splices_.clear();
  grown_ = 0;
  return std::move(text_);
}

void Writer::WriteValue(const Value& v) {
  // The containers open in the tree, innermost last, each with its members in the order they are
  // written and how many were written: a loop rather than recursion, so that a value built in
  // code deeper than any reader allows is written within a thread's stack.
  struct Open {
    const Value* container;
    std::vector<const Member*> members;
    size_t next = 0;
  };
  std::vector<Open> open;
  // Scalars are written at once. A container is only opened and pushed, and the loop below writes
  // its contents and its end.
  auto start = [&](const Value& value) {
    switch (value.kind()) {
      case Kind::kNull:
        return Null();
      case Kind::kBool:
        return Bool(value.bool_value());
      case Kind::kNumber:
        return Number(value.text());
      case Kind::kString:
        return String(value.text());
      case Kind::kArray:
        BeginArray();
        open.push_back(Open{.container = &value, .members = {}, .next = 0});
        return;
      case Kind::kObject: {
        BeginObject();
        std::vector<const Member*> members;
        members.reserve(value.object().size());
        // Sorting pointers leaves the tree itself in its own order and copies no members.
        for (const Member& m : value.object().members()) members.push_back(&m);
        if (options_.sort_keys) {
          // A stable sort keeps members with the same name in their original order.
          std::stable_sort(members.begin(), members.end(),
                           [](const Member* a, const Member* b) { return a->key < b->key; });
        }
        open.push_back(Open{.container = &value, .members = std::move(members), .next = 0});
        return;
      }
    }
  };
  start(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.container->is_array()) {
      if (top.next == top.container->items().size()) {
        open.pop_back();
        EndArray();
      } else {
        // The index moves on before the call, because start may push onto `open` and invalidate
        // `top`.
        start(top.container->items()[top.next++]);
      }
    } else if (top.next == top.members.size()) {
      open.pop_back();
      EndObject();
    } else {
      // This refers to the member in the value tree, not to `open`, so it stays valid when start
      // pushes a container.
      const Member& m = *top.members[top.next++];
      Key(m.key);
      start(m.value);
    }
  }
}

std::string Write(const Value& v, WriteOptions options) {
  Writer w(options);
  w.WriteValue(v);
  return w.Take();
}

}  // namespace corvane::base::json

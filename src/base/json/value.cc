/*
 * Builds, searches, compares, copies and tears down JSON trees whose objects are plain member
 * lists in document order. Numbers are held as text: the factories store it, the integer and
 * double readers parse it on demand, and equality compares it as it stands. Object lookups scan
 * from the back, so the last of several equal names wins, and lookup without regard to case
 * reduces both names to one folded form. Copying, comparing and destroying a tree share one
 * scheme, a heap list of pending nodes, and move assignment hands the old contents to that same
 * destruction.
 */
#include "base/json/value.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/number_text.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::base::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, so
  // compilers can warn when a new kind lacks a case.
  return "value";
}

// ---- Object ----

Object::Object() = default;
// These are defined here because Member is still incomplete where the class is declared, and
// copying or destroying the vector needs the full type.
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

bool Object::empty() const { return members_.empty(); }
size_t Object::size() const { return members_.size(); }

const Value* Object::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->Find(key));
}

// An exact match wins even over a later member that differs only in case: with "id" followed by
// "ID", looking up "id" returns the first. Only without one does the backward scan fold every name
// it passes.
const Value* Object::FindFold(std::string_view key) const {
  if (const Value* exact = Find(key)) return exact;
  std::string folded = FoldKey(key);
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (FoldKey(it->key) == folded) return &it->value;
  }
  return nullptr;
}

// With duplicates only the last one changes, keeping its position; earlier ones stay in the list.
// The append may reallocate the members, so pointers obtained earlier from Find must not be used
// afterwards.
void Object::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  Append(std::move(key), std::move(value));
}

void Object::Append(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value), 0});
}

bool Object::Remove(std::string_view key) {
  size_t before = members_.size();
  // The members shift while names are still being compared, so `key` must not be a view into one
  // of this object's own names.
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return members_.size() != before;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value ----

// Copies, comparisons and destruction walk the tree with a list of pending nodes instead of
// recursion: a value built in code may nest deeper than any reader allows, and a few thousand
// levels of recursion (several frames each, larger under the sanitizers) would exhaust a thread's
// stack.

Value::Value() = default;

// The initialisers copy the root's scalars, and the loop fills in containers level by level. A
// leaf returns early and never allocates the pending list.
Value::Value(const Value& other)
    : kind_(other.kind_), bool_(other.bool_), offset_(other.offset_), text_(other.text_) {
  if (other.items_.empty() && other.object_.empty()) return;
  // Each pending pair is a copy with its scalars set whose containers are still to be filled
  // from the source.
  auto scalars = [](Value& to, const Value& from) {
    to.kind_ = from.kind_;
    to.bool_ = from.bool_;
    to.offset_ = from.offset_;
    to.text_ = from.text_;
  };
  std::vector<std::pair<Value*, const Value*>> pending = {{this, &other}};
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    // Each container gets its final size before pointers to its elements are queued. Growing it
    // afterwards could move the elements and leave those pointers dangling.
    to->items_.resize(from->items_.size());
    for (size_t i = 0; i < from->items_.size(); ++i) {
      scalars(to->items_[i], from->items_[i]);
      pending.emplace_back(&to->items_[i], &from->items_[i]);
    }
    const std::vector<Member>& members = from->object_.members();
    std::vector<Member>& copied = to->object_.members();
    copied.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      copied[i].key = members[i].key;
      copied[i].key_offset = members[i].key_offset;
      scalars(copied[i].value, members[i].value);
      pending.emplace_back(&copied[i].value, &members[i].value);
    }
  }
}

// The source keeps its kind but its vectors are left empty, which the destructor relies on when it
// moves children out.
Value::Value(Value&&) noexcept = default;

Value& Value::operator=(const Value& other) {
  // Copied first: `other` may lie inside this value.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old contents are destroyed by a temporary, iteratively; `other` may lie inside them.
  Value old(std::move(*this));
  // Moving the vectors into `old` leaves their elements at the same addresses, so `other` stays
  // readable even when it was one of them. It is freed only when `old` goes out of scope, after
  // every field has been taken.
  kind_ = other.kind_;
  bool_ = other.bool_;
  offset_ = other.offset_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  object_ = std::move(other.object_);
  return *this;
}

Value::~Value() {
  // Children that have children of their own are moved out to a flat list and taken apart one at
  // a time, so no destructor runs more than one level below this one.
  auto nested = [](const Value& v) { return !v.items_.empty() || !v.object_.empty(); };
  std::vector<Value> pending;
  auto detach = [&](Value& v) {
    for (Value& item : v.items_) {
      // The emptied shell stays in its parent's vector and is later destroyed as a leaf.
      if (nested(item)) pending.push_back(std::move(item));
    }
    for (Member& m : v.object_.members()) {
      if (nested(m.value)) pending.push_back(std::move(m.value));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // Moved out before the pop because detach appends to `pending`, which could reallocate it
    // under a reference. When `next` is destroyed at the end of the turn, it has only leaves and
    // emptied shells left.
    Value next = std::move(pending.back());
    pending.pop_back();
    detach(next);
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The decimal text is the number's only stored form, so 5 made here equals 5 made by Uint or read
// from a document.
Value Value::Int(int64_t n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::Uint(uint64_t n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(n);
  return v;
}

Result<Value> Value::Number(std::string_view text) {
  if (!IsNumberText(text)) return Fail("invalid JSON number");
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::string(text);
  return v;
}

// Writes without a terminating zero and returns the length. `d` must be finite, since the code
// below expects an exponent in the scientific form; Value::Double refuses the rest beforehand.
size_t WriteDoubleText(double d, char (&out)[kDoubleTextBytes]) {
  const double abs = std::fabs(d);
  // Zero is handled apart because -0.0 compares equal to 0, and only signbit reveals the sign that
  // must be written.
  if (abs == 0) {
    if (std::signbit(d)) {
      out[0] = '-';
      out[1] = '0';
      return 2;
    }
    out[0] = '0';
    return 1;
  }
  // The shortest digits come from the scientific form; fixed notation of the exact value would
  // spell out every digit of large integers (2^53 and up) instead of padding with zeros.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<size_t>(end - sci));
  size_t n = 0;
  if (text.starts_with('-')) {
    out[n++] = '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exp_text = text.substr(e + 1);  // "+XX" or "-XX"
  // For example, 1e21 comes as "1e+21" and is kept, while 1e-7 comes as "1e-07" and is written
  // "1e-7".
  if (abs < 1e-6 || abs >= 1e21) {
    // Go's exponent form: the mantissa as is, "e", the sign, the exponent without a leading zero.
    for (char c : mantissa) out[n++] = c;
    out[n++] = 'e';
    out[n++] = exp_text[0];
    std::string_view digits = exp_text.substr(1);
    if (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    for (char c : digits) out[n++] = c;
    return n;
  }
  // Fixed notation: the digits with the point moved, padded with zeros where needed.
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  std::string_view exp_digits = exp_text.starts_with('+') ? exp_text.substr(1) : exp_text;
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
  // For 0.00012 the scientific form is "1.2e-04": the digits are "12" and the exponent is -4, so
  // three zeros follow the point and the result is "0.00012".
  if (exponent < 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = 0; i < -exponent - 1; ++i) out[n++] = '0';
    for (size_t i = 0; i < count; ++i) out[n++] = digits[i];
    return n;
  }
  // `whole` counts the digits before the point. For 1234.5 ("1.2345e+03") it is 4, giving "1234",
  // then "." and "5". For 1e20 there is one digit and `whole` is 21, so twenty zeros are added and
  // no point.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  for (size_t i = 0; i < count && i < whole; ++i) out[n++] = digits[i];
  for (size_t i = count; i < whole; ++i) out[n++] = '0';
  if (count > whole) {
    out[n++] = '.';
    for (size_t i = whole; i < count; ++i) out[n++] = digits[i];
  }
  return n;
}

Result<Value> Value::Double(double d) {
  if (std::isnan(d) || std::isinf(d)) return Fail("json: unsupported value: " + std::to_string(d));
  char buf[kDoubleTextBytes];
  Value v;
  v.kind_ = Kind::kNumber;
  // The length must be passed because the buffer is not terminated. The call that fills it runs
  // before assign reads it.
  v.text_.assign(buf, WriteDoubleText(d, buf));
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object object) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(object);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  return kind_ == Kind::kObject ? object_.Find(key) : nullptr;
}

const Value* Value::FindFold(std::string_view key) const {
  return kind_ == Kind::kObject ? object_.FindFold(key) : nullptr;
}

namespace {

// An integer literal: no fraction, no exponent.
bool IsIntegerText(std::string_view t) {
  // The full number check also refuses forms such as "007" and "+5". Since empty text fails too,
  // callers may look at the first character once this returns true.
  if (!IsNumberText(t)) return false;
  return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// Judged by spelling, not by value: "1e2" and "1.0" are refused although they are whole numbers.
// "9223372036854775808" passes the spelling check but is one above the maximum, so from_chars
// reports it out of range.
Result<int64_t> Value::AsInt64() const {
  int64_t n = 0;
  if (kind_ == Kind::kNumber && IsIntegerText(text_)) {
    auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec == std::errc() && ptr == text_.data() + text_.size()) return n;
  }
  // Only a number's text is quoted in the message; a string's contents stay out of it.
  return Fail(Errorf("{} is not a 64-bit integer", kind_ == Kind::kNumber ? text_ : "value"));
}

Result<uint64_t> Value::AsUint64() const {
  uint64_t n = 0;
  // The minus test refuses "-0" as well, which AsInt64 reads as 0.
  if (kind_ == Kind::kNumber && IsIntegerText(text_) && text_[0] != '-') {
    auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec == std::errc() && ptr == text_.data() + text_.size()) return n;
  }
  return Fail(
      Errorf("{} is not an unsigned 64-bit integer", kind_ == Kind::kNumber ? text_ : "value"));
}

Result<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return Fail("value is not a number");
  return NumberToDouble(text_);
}

Result<double> NumberToDouble(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  // from_chars reports this code for both overflow and underflow, so the exponent's sign decides:
  // "1e-400" gives 0.0, "-1e-400" gives -0.0 and "1e400" fails.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent rounds to zero, as other decoders do; too large is an error.
    size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') {
      return text[0] == '-' ? -0.0 : 0.0;
    }
  }
  return Fail(Errorf("number {} is out of range", text));
}

// Scalars are settled here without allocating the pending list; containers go through the loop,
// which stops at the first difference. As numbers compare by text, 1 and 1.0 are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Kind::kNull) return true;
  if (a.kind_ == Kind::kBool) return a.bool_ == b.bool_;
  if (a.kind_ == Kind::kNumber || a.kind_ == Kind::kString) return a.text_ == b.text_;
  std::vector<std::pair<const Value*, const Value*>> pending = {{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Kind::kNumber:
      case Kind::kString:
        if (x->text_ != y->text_) return false;
        break;
      case Kind::kArray:
        if (x->items_.size() != y->items_.size()) return false;
        for (size_t i = 0; i < x->items_.size(); ++i) {
          pending.emplace_back(&x->items_[i], &y->items_[i]);
        }
        break;
      case Kind::kObject: {
        const std::vector<Member>& xm = x->object_.members();
        const std::vector<Member>& ym = y->object_.members();
        if (xm.size() != ym.size()) return false;
        // Members are paired by position, so the same names and values in a different order make
        // two objects unequal.
        for (size_t i = 0; i < xm.size(); ++i) {
          if (xm[i].key != ym[i].key) return false;
          pending.emplace_back(&xm[i].value, &ym[i].value);
        }
        break;
      }
    }
  }
  return true;
}

std::string FoldKey(std::string_view key) {
  std::string out;
  AppendFoldedKey(out, key);
  return out;
}

// `out` may already hold text; only what is appended here is lowered.
void AppendFoldedKey(std::string& out, std::string_view key) {
  // Names are nearly always ASCII: its leading run is copied whole and lowered in place.
  size_t i = 0;
  while (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) ++i;
  const size_t start = out.size();
  out.append(key.data(), i);
  for (char* p = out.data() + start; p != out.data() + out.size(); ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  }
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = DecodeRune(key.substr(i), size);
    // Lower-casing can change the encoded length: the Kelvin sign takes three bytes and its lower
    // case "k" takes one. That is why this part is rebuilt rune by rune instead of being lowered
    // in place.
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    // The loop advances only by this size, so DecodeRune must report at least one byte for
    // non-empty input.
    i += size;
  }
}

// Walks sign, integer part, fraction and exponent in order, and accepts only if that uses up the
// whole text. The `digit` helper checks the bound itself, so empty text, "-", "1." and "1e+" all
// fail without reading past the end.
bool IsNumberText(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digit = [&](size_t k) { return k < n && IsDigit(t[k]); };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "01" the index stops at 1, neither optional part matches,
  // and the final length check refuses the text.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace corvane::base::json

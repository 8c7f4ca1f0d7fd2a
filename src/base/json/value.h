// The in-memory form of a JSON document: a tree of values that keeps what a generic decoder would
// lose. Numbers keep their exact text ("1.10", "1e2", "-0", integers of any size), objects keep
// their members in document order (duplicates included), and every value remembers the byte
// offset at which it began in the text it was read from, so that errors found later can point at
// it. Values are plain copyable data; nothing here is thread-aware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The word used for a kind in messages: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

class Value;
struct Member;

// An object's members in order. Used on its own for free maps from text to any JSON value
// (workflow variables, step inputs) so that their order and exact texts survive a round trip.
class Object {
 public:
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  bool empty() const;
  size_t size() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The value of the last member named exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The same, comparing names without regard to letter case (Unicode simple lower-casing).
  const Value* FindFold(std::string_view key) const;

  // Replaces the value of the last member named exactly `key`, or appends a member.
  void Set(std::string key, Value value);
  // Appends a member even if the name is already present.
  void Append(std::string key, Value value);
  // Removes every member named exactly `key`; returns whether one was removed.
  bool Remove(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // A number from its JSON text; fails unless `text` is a JSON number.
  static Result<Value> Number(std::string_view text);
  // A number from a double, written the way Go writes a float64; fails for NaN and infinities.
  static Result<Value> Double(double d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value MakeObject(Object object = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Byte offset of the value's first byte in the text it was read from (after a byte-order
  // mark); 0 for values built in code.
  size_t offset() const { return offset_; }
  void set_offset(size_t offset) { offset_ = offset; }

  // Accessors; each requires the matching kind (else it returns false / empty).
  bool bool_value() const { return kind_ == Kind::kBool && bool_; }
  // The number's exact text (kNumber) or the decoded string (kString); empty for other kinds.
  const std::string& text() const { return text_; }
  std::string& mutable_text() { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // Object members (null for other kinds or when missing): exact name, or any letter case.
  const Value* Find(std::string_view key) const;
  const Value* FindFold(std::string_view key) const;

  // Numeric readings of a number: the integer forms refuse fractions, exponents and values
  // out of range; AsDouble accepts every JSON number (rounding to nearest).
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;

  // Structural equality; offsets are ignored and numbers compare by their text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  size_t offset_ = 0;
  std::string text_;
  std::vector<Value> items_;
  Object object_;
};

struct Member {
  std::string key;
  Value value;
  size_t key_offset = 0;  // byte offset of the key's opening quote

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Lower-cases text the way keys are compared without regard to case: Unicode simple case
// mapping per code point (so "Version" and "VERSION", or "K" and the Kelvin sign, meet).
std::string FoldKey(std::string_view key);
// The same, appended to `out`.
void AppendFoldedKey(std::string& out, std::string_view key);

// True when `text` is exactly one JSON number.
bool IsNumberText(std::string_view text);

// The double nearest to the JSON number `text` (Value::AsDouble's reading).
Result<double> NumberToDouble(std::string_view text);

}  // namespace corvane::base::json

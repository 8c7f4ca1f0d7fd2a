// The values a workflow run works with: step inputs, step outputs and the run values that
// references read. They are JSON values plus three kinds that only a run produces (integers,
// points in time and lists of texts), kept apart because a kind decides how a value reads and
// prints: the integer 1000000 prints as "1000000" while the JSON number 1000000 prints as "1e+06".
//
// Plain copyable data; nothing here is thread-aware.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/time.h"

namespace corvane::workflow {

enum class ValueKind : uint8_t {
  kNull,
  kBool,
  kInteger,  // produced by actions (exitCode, seconds)
  kNumber,   // every JSON number, read as a 64-bit floating-point number
  kText,
  kTexts,  // a list of texts produced by an action (domains)
  kList,   // a JSON array: elements of any kind
  kObject,
  kTime,  // a point in time with the zone offset it was given in
};

class Value {
 public:
  // Members sorted by name: the order in which maps print and are written.
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Integer(int64_t n);
  static Value Number(double d);
  static Value Text(std::string s);
  static Value Texts(std::vector<std::string> texts);
  static Value List(std::vector<Value> items);
  static Value Object(Map members);
  // `offset_seconds` east of UTC; 0 is UTC itself.
  static Value Time(base::Time instant, int32_t offset_seconds = 0);

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::kNull; }
  bool is_text() const { return kind_ == ValueKind::kText; }
  bool is_object() const { return kind_ == ValueKind::kObject; }

  // Accessors; each answers its zero value for another kind.
  bool bool_value() const { return kind_ == ValueKind::kBool && bool_; }
  int64_t integer() const { return kind_ == ValueKind::kInteger ? int_ : 0; }
  double number() const { return kind_ == ValueKind::kNumber ? number_ : 0; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<Value>& items() const { return items_; }
  const Map& object() const { return object_; }
  Map& mutable_object() { return object_; }
  base::Time time() const { return time_; }
  int32_t offset_seconds() const { return offset_; }

  // An object member, or null when this is no object or has no such member.
  const Value* Find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  ValueKind kind_ = ValueKind::kNull;
  bool bool_ = false;
  int32_t offset_ = 0;
  int64_t int_ = 0;
  double number_ = 0;
  base::Time time_;
  std::string text_;
  std::vector<std::string> texts_;
  std::vector<Value> items_;
  Map object_;
};

// A map from input, output or run-value name to value.
using Map = Value::Map;

// The value of a JSON document: numbers become floating-point numbers (a number beyond the
// floating-point range becomes the infinity of its sign), objects maps.
Value FromJSON(const base::json::Value& v);
Map FromJSON(const base::json::Object& object);

// The JSON form: integers as integers, numbers as Go writes a float64 (NaN and infinities as
// null), lists of texts as arrays, points in time as RFC 3339 texts with their offset.
base::json::Value ToJSON(const Value& v);
base::json::Object ToJSON(const Map& map);

// The text a value becomes where text is needed (substitution into longer text, conditions):
// "443", "0.25", "1e+06", "true", "<nil>", "[a b]", "map[a:1 b:x]",
// "2026-03-01 12:00:00 +0000 UTC".
std::string TextForm(const Value& v);

// RFC 3339 with the value's own offset ("Z" for UTC) and the fraction only when not zero.
std::string FormatTime(base::Time instant, int32_t offset_seconds);

}  // namespace corvane::workflow

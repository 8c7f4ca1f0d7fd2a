/*
 * Builds, compares and converts the values of a run. FromJSON brings JSON in, ToJSON writes it out
 * and TextForm prints a value as text; nested lists and objects are handled by recursion. The way
 * through JSON does not keep every kind: an integer comes back as a number, and a point in time as
 * a text. Times have two printed forms, FormatTime for JSON and TimeText for text.
 */
#include "workflow/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace corvane::workflow {

namespace json = base::json;

// Like the other factories, starts from a null value and sets the kind together with its own
// field. The rest stays at its defaults, which accessors such as text() rely on, since they do not
// check the kind.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = ValueKind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Integer(int64_t n) {
  Value v;
  v.kind_ = ValueKind::kInteger;
  v.int_ = n;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = ValueKind::kNumber;
  v.number_ = d;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = ValueKind::kText;
  v.text_ = std::move(s);
  return v;
}

Value Value::Texts(std::vector<std::string> texts) {
  Value v;
  v.kind_ = ValueKind::kTexts;
  v.texts_ = std::move(texts);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = ValueKind::kList;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(Map members) {
  Value v;
  v.kind_ = ValueKind::kObject;
  v.object_ = std::move(members);
  return v;
}

Value Value::Time(base::Time instant, int32_t offset_seconds) {
  Value v;
  v.kind_ = ValueKind::kTime;
  v.time_ = instant;
  v.offset_ = offset_seconds;
  return v;
}

// The pointer leads into this value's own map and is good until that member or the value itself
// goes away. A member that holds null is found, so it differs from an absent one.
const Value* Value::Find(std::string_view name) const {
  if (kind_ != ValueKind::kObject) return nullptr;
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &it->second;
}

// Kinds must match first, so Integer(1) and Number(1) are different values.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kBool:
      return a.bool_ == b.bool_;
    case ValueKind::kInteger:
      return a.int_ == b.int_;
    case ValueKind::kNumber:
      // NaN is unequal to itself in C++; without the second test a value holding it would not
      // equal its own copy.
      return a.number_ == b.number_ || (std::isnan(a.number_) && std::isnan(b.number_));
    case ValueKind::kText:
      return a.text_ == b.text_;
    case ValueKind::kTexts:
      return a.texts_ == b.texts_;
    case ValueKind::kList:
      return a.items_ == b.items_;
    case ValueKind::kObject:
      return a.object_ == b.object_;
    case ValueKind::kTime:
      // The same instant under two offsets prints differently and so counts as two values.
      return a.time_ == b.time_ && a.offset_ == b.offset_;
  }
  return false;
}

Value FromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Value::Bool(v.bool_value());
    case json::Kind::kNumber: {
      if (auto d = v.AsDouble()) return Value::Number(*d);
      // Only a number beyond the floating-point range fails to read.
      bool negative = !v.text().empty() && v.text()[0] == '-';
      return Value::Number(negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
    }
    case json::Kind::kString:
      return Value::Text(v.text());
    case json::Kind::kArray: {
      std::vector<Value> items;
      items.reserve(v.items().size());
      for (const json::Value& item : v.items()) items.push_back(FromJSON(item));
      return Value::List(std::move(items));
    }
    case json::Kind::kObject:
      return Value::Object(FromJSON(v.object()));
  }
  return Value();
}

Map FromJSON(const json::Object& object) {
  Map out;
  // When a name occurs twice, the later member replaces the earlier: a:1 followed by a:2 yields 2.
  for (const json::Member& m : object.members()) out.insert_or_assign(m.key, FromJSON(m.value));
  return out;
}

std::string FormatTime(base::Time instant, int32_t offset_seconds) {
  // Shifting the instant by the offset and reading it as UTC gives the local clock: 12:00 UTC with
  // -3600 reads 11:00, followed by -01:00.
  base::Time::Civil c = instant.Add(base::kSecond * offset_seconds).UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Nine digits keep leading zeros in their places, then trailing ones go: 500000000 becomes .5
    // and 5000000 becomes .005. The trimming loop ends because the fraction is not zero here.
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0) return out + "Z";
  // The sign is printed by itself, so hours and minutes come from the absolute value: -5400 gives
  // 5400, then 1 and 30, hence -01:30.
  int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', abs / 3600,
                           (abs / 60) % 60);
}

json::Value ToJSON(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return json::Value();
    case ValueKind::kBool:
      return json::Value::Bool(v.bool_value());
    case ValueKind::kInteger:
      return json::Value::Int(v.integer());
    case ValueKind::kNumber: {
      auto d = json::Value::Double(v.number());
      return d ? *d : json::Value();
    }
    case ValueKind::kText:
      return json::Value::String(v.text());
    case ValueKind::kTexts: {
      std::vector<json::Value> items;
      for (const std::string& t : v.texts()) items.push_back(json::Value::String(t));
      return json::Value::Array(std::move(items));
    }
    case ValueKind::kList: {
      std::vector<json::Value> items;
      for (const Value& item : v.items()) items.push_back(ToJSON(item));
      return json::Value::Array(std::move(items));
    }
    case ValueKind::kObject:
      return json::Value::MakeObject(ToJSON(v.object()));
    case ValueKind::kTime:
      return json::Value::String(FormatTime(v.time(), v.offset_seconds()));
  }
  return json::Value();
}

json::Object ToJSON(const Map& map) {
  json::Object out;
  for (const auto& [name, value] : map) out.Append(name, ToJSON(value));
  return out;
}

namespace {

// The shortest digits that read back as `d`: plain for decimal exponents -4 to 5, else in
// exponent form with at least two exponent digits ("1e+06", "1.5e-05").
std::string NumberText(double d) {
  // NaN and the infinities must leave first: their to_chars text has no exponent, and the parsing
  // below needs the 'e'.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  size_t e = text.find('e');
  int exponent = 0;
  // from_chars takes a minus but no plus, so a plus is skipped: "1e+06" is parsed from "06" to 6,
  // "1.5e-05" from "-05" to -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) return text;
  // The buffer can be reused because `text` is a copy. 123456 has exponent 5 and comes here;
  // 1000000 has 6 and has already returned as 1e+06.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Differs from FormatTime in the space, the zone without a colon and the zone name: 12:00 UTC with
// offset 7200 gives "14:00:00 +0200 +0200" after the date.
std::string TimeText(const Value& v) {
  int32_t offset = v.offset_seconds();
  base::Time::Civil c = v.time().Add(base::kSecond * offset).UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t abs = offset < 0 ? -offset : offset;
  std::string zone =
      fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  // A zone without a name of its own is named by its offset.
  return out + " " + zone + " " + (offset == 0 ? std::string("UTC") : zone);
}

}  // namespace

// The result cannot be parsed back: texts go in without quotes, so the list of "a" and "b" and the
// list of "a b" both print as [a b].
std::string TextForm(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return "<nil>";
    case ValueKind::kBool:
      return v.bool_value() ? "true" : "false";
    case ValueKind::kInteger:
      return std::to_string(v.integer());
    case ValueKind::kNumber:
      return NumberText(v.number());
    case ValueKind::kText:
      return v.text();
    case ValueKind::kTexts: {
      std::string out = "[";
      for (size_t i = 0; i < v.texts().size(); ++i) {
        if (i > 0) out += ' ';
        out += v.texts()[i];
      }
      return out + "]";
    }
    case ValueKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ' ';
        out += TextForm(v.items()[i]);
      }
      return out + "]";
    }
    case ValueKind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [name, member] : v.object()) {
        if (!first) out += ' ';
        first = false;
        out += name + ":" + TextForm(member);
      }
      return out + "]";
    }
    case ValueKind::kTime:
      return TimeText(v);
  }
  return "";
}

}  // namespace corvane::workflow

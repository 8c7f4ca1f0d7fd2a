#include "base/json/bind.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "base/format.h"

namespace corvane::base::json {

std::string BindState::Path() const {
  if (path_.empty()) return "document";
  std::string out;
  for (std::string_view key : path_) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  }
  return out;
}

Error BindState::TypeError(const Value& found) const {
  std::string what = fmt::format("{} cannot be {}", Path(), KindName(found.kind()));
  if (source_.empty()) return Error("invalid JSON fields or types: " + what);
  TextPosition p = Position(source_, found.offset());
  return Errorf("invalid JSON fields or types at line {}, column {}: {}", p.line, p.column, what);
}

Error BindState::UnknownField(std::string_view key) const {
  return Error("invalid JSON fields or types: unknown field " + Quote(key));
}

Error BindState::FieldError(std::string_view text) const {
  return Error("invalid JSON fields or types: " + std::string(text));
}

namespace internal {

bool ParseInteger(const std::string& text, int128 min, int128 max, int128& out) {
  // Integer literals only: a fraction or an exponent is not an integer, whatever its value.
  if (!IsNumberText(text) || text.find_first_of(".eE") != std::string::npos) return false;
  bool negative = text[0] == '-';
  if (negative && min == 0) return false;  // unsigned fields take no sign, not even "-0"
  // Twenty digits hold every 64-bit value; a longer literal is out of range.
  std::string_view digits(text);
  if (negative) digits.remove_prefix(1);
  if (digits.size() > 20) return false;
  int128 n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (negative) n = -n;
  if (n < min || n > max) return false;
  out = n;
  return true;
}

}  // namespace internal

Status Codec<bool>::Read(const Value& v, bool& out, BindState& st) {
  if (!v.is_bool()) return Fail(st.TypeError(v));
  out = v.bool_value();
  return Ok();
}

Status Codec<std::string>::Read(const Value& v, std::string& out, BindState& st) {
  if (!v.is_string()) return Fail(st.TypeError(v));
  out = v.text();
  return Ok();
}

Status Codec<double>::Read(const Value& v, double& out, BindState& st) {
  if (!v.is_number()) return Fail(st.TypeError(v));
  Result<double> d = v.AsDouble();
  if (!d) return Fail(st.TypeError(v));
  out = *d;
  return Ok();
}

void Codec<double>::Write(double x, Writer& w) {
  Result<Value> v = Value::Double(x);
  // NaN and infinities have no JSON form; null is the least surprising stand-in.
  if (!v) {
    w.Null();
    return;
  }
  w.Number(v->text());
}

Status Codec<Time>::Read(const Value& v, Time& out, BindState& st) {
  if (!v.is_string()) return Fail(st.TypeError(v));
  Result<Time> t = ParseTime(v.text());
  if (!t) {
    // The parser's message already names the text: "parsing time \"...\": not RFC 3339".
    return Fail(st.FieldError(fmt::format("{}: {}", st.Path(), t.error().message())));
  }
  out = *t;
  return Ok();
}

Status Codec<Value>::Read(const Value& v, Value& out, BindState&) {
  out = v;
  return Ok();
}

Status Codec<Object>::Read(const Value& v, Object& out, BindState& st) {
  if (!v.is_object()) return Fail(st.TypeError(v));
  // A repeated name (possible only in leniently read input) keeps its last value, as a map
  // would, at the place of its first appearance.
  std::unordered_set<std::string_view> seen;
  bool repeated = false;
  for (const Member& m : v.object().members()) {
    if (!seen.insert(m.key).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) {
    out = v.object();
    return Ok();
  }
  out = Object();
  for (const Member& m : v.object().members()) out.Set(m.key, m.value);
  return Ok();
}

void Codec<Object>::Write(const Object& x, Writer& w) {
  w.BeginObject();
  for (const Member& m : x.members()) {
    w.Key(m.key);
    w.WriteValue(m.value);
  }
  w.EndObject();
}

}  // namespace corvane::base::json

#include "base/json/bind.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/format.h"
#include "base/json/number_text.h"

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
  return TypeError(found.kind(), found.offset());
}

Error BindState::TypeError(Kind kind, size_t offset) const {
  std::string what = fmt::format("{} cannot be {}", Path(), KindName(kind));
  if (source_.empty()) return Error("invalid JSON fields or types: " + what);
  TextPosition p = Position(source_, offset);
  return Errorf("invalid JSON fields or types at line {}, column {}: {}", p.line, p.column, what);
}

Error BindState::UnknownField(std::string_view key) const {
  return Error("invalid JSON fields or types: unknown field " + Quote(key));
}

Error BindState::FieldError(std::string_view text) const {
  return Error("invalid JSON fields or types: " + std::string(text));
}

namespace internal {

bool ParseInteger(std::string_view text, int128 min, int128 max, int128& out) {
  // Integer literals only: a fraction or an exponent is not an integer, whatever its value.
  if (!IsNumberText(text) || text.find_first_of(".eE") != std::string_view::npos) return false;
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

bool Codec<double>::Decode(Decoder& d, double& out, BindState& st) {
  if (d.kind() != Kind::kNumber) return internal::WrongKind(d, st);
  const size_t offset = d.value_offset();
  std::string_view text;
  if (!d.ReadNumber(text)) return false;
  Result<double> n = NumberToDouble(text);
  if (!n) {
    d.Reject(st.TypeError(Kind::kNumber, offset));
    return true;
  }
  out = *n;
  return true;
}

void Codec<double>::Write(double x, Writer& w) {
  // NaN and infinities have no JSON form; null is the least surprising stand-in.
  if (std::isnan(x) || std::isinf(x)) {
    w.Null();
    return;
  }
  char buf[kDoubleTextBytes];
  w.Number(std::string_view(buf, WriteDoubleText(x, buf)));
}

namespace {

Status ReadTime(std::string_view text, Time& out, const BindState& st) {
  Result<Time> t = ParseTime(text);
  if (!t) {
    // The parser's message already names the text: "parsing time \"...\": not RFC 3339".
    return Fail(st.FieldError(fmt::format("{}: {}", st.Path(), t.error().message())));
  }
  out = *t;
  return Ok();
}

// Takes a tree's object as a free map. A repeated name (possible only in leniently read input)
// keeps its last value, as a map would, at the place of its first appearance.
void AdoptObject(Object&& object, Object& out) {
  std::unordered_set<std::string_view> seen;
  bool repeated = false;
  for (const Member& m : object.members()) {
    if (!seen.insert(m.key).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) {
    out = std::move(object);
    return;
  }
  out = Object();
  for (Member& m : object.members()) out.Set(m.key, std::move(m.value));
}

}  // namespace

Status Codec<Time>::Read(const Value& v, Time& out, BindState& st) {
  if (!v.is_string()) return Fail(st.TypeError(v));
  return ReadTime(v.text(), out, st);
}

bool Codec<Time>::Decode(Decoder& d, Time& out, BindState& st) {
  if (d.kind() != Kind::kString) return internal::WrongKind(d, st);
  std::string_view text;
  if (!d.ReadString(text)) return false;
  if (Status s = ReadTime(text, out, st); !s) d.Reject(std::move(s.error()));
  return true;
}

Status Codec<Value>::Read(const Value& v, Value& out, BindState&) {
  out = v;
  return Ok();
}

Status Codec<Object>::Read(const Value& v, Object& out, BindState& st) {
  if (!v.is_object()) return Fail(st.TypeError(v));
  AdoptObject(Object(v.object()), out);
  return Ok();
}

bool Codec<Object>::Decode(Decoder& d, Object& out, BindState& st) {
  if (d.kind() != Kind::kObject) return internal::WrongKind(d, st);
  Value v;
  if (!d.Build(v)) return false;
  AdoptObject(std::move(v.object()), out);
  return true;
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

/*
 * Turns JSON text into its canonical form: parse it, rewrite each number in place as the shortest
 * text of its double, then write the tree with sorted keys. The first step that fails ends the
 * call with its error.
 */
#include "assignments/canonical.h"

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::assignments {
namespace {

// Numbers become what a generic decoder holds: doubles, written in their shortest form.
base::Status NumbersAsDoubles(base::json::Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNumber: {
      // Integers above 2^53 can change here: 9007199254740993 has no double of its own and becomes
      // 9007199254740992.
      base::Result<double> d = v.AsDouble();
      if (!d) return base::Fail(d.error());
      base::Result<base::json::Value> shortest = base::json::Value::Double(*d);
      if (!shortest) return base::Fail(shortest.error());
      v = std::move(*shortest);
      return base::Ok();
    }
    case base::json::Kind::kArray:
      for (base::json::Value& item : v.items()) {
        if (base::Status s = NumbersAsDoubles(item); !s) return s;
      }
      return base::Ok();
    case base::json::Kind::kObject:
      for (base::json::Member& m : v.object().members()) {
        if (base::Status s = NumbersAsDoubles(m.value); !s) return s;
      }
      return base::Ok();
    // Strings, booleans and null hold no number and stay as parsed.
    default:
      return base::Ok();
  }
}

}  // namespace

base::Result<std::string> CanonicalText(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (base::Status s = NumbersAsDoubles(*v); !s) return base::Fail(s.error());
  return base::json::Write(*v, {.sort_keys = true});
}

}  // namespace corvane::assignments

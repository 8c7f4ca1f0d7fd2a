// The shared pieces of the change-impact review: the review item, the packing of names into
// lines of bounded length, the comparison by which the review decides that two configuration
// values differ, the compact value text used inside item texts, and the two fixed tables (inert
// workflow actions, the reference pattern of step inputs).
//
// Everything here is pure computation on values in memory. Any number of threads may call these
// functions at once; the tables are built once and only read afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"

namespace re2 {
class RE2;
}

namespace corvane::impact {

namespace json = base::json;

// One review line. Consumers show `Text`; `Kind` (the section, such as "platform" or
// "certificate") and `ID` (the record ID or the setting's word) classify it.
struct Item {
  std::string Kind;
  std::string ID;
  std::string Text;

  friend bool operator==(const Item&, const Item&) = default;
};

// The longest line, in characters, that Pack makes unless a single part is longer.
inline constexpr size_t ItemBudget = 400;

// The workflow action types whose steps need no approval of their own.
const std::set<std::string, std::less<>>& InertActions();

// A reference in a step input: "${", a name of ASCII letters, digits, "_", "." and "-", and "}".
// Group 1 is the name (such as "variables.site"). The workflow engine's own pattern, so the review
// finds exactly the references a run resolves.
const re2::RE2& variableReferencePattern();

// The parts joined by `separator` after `prefix`, wrapped so that no line passes ItemBudget
// characters (code points; an invalid byte counts as one) unless one part forces it. The prefix
// starts every line; a part is never split; no parts give no lines. A line is open only while it
// holds at least one character, so with an empty prefix leading empty parts leave nothing.
std::vector<std::string> Pack(std::string_view prefix, const std::vector<std::string>& parts,
                              std::string_view separator);

// The value as compact JSON with object members in sorted order; the empty text for null (an
// absent value).
std::string compact(const json::Value& value);
// A list of names as a compact JSON array. The configuration's JSON form leaves an empty list
// out, so an empty list reads as an absent one: the empty text.
std::string compact(const std::vector<std::string>& names);

// `value` with every empty array, wherever it stands, replaced by null.
json::Value withoutEmptyLists(const json::Value& value);

// The canonical generic form of a written value: numbers as double-precision values, strings as
// valid UTF-8, objects keyed by member name in sorted order (the last of duplicate members), then
// withoutEmptyLists. Nothing when a number has no finite double-precision value.
std::optional<json::Value> canonical(const json::Value& written);

// The canonical form of any value the configuration's JSON form can write (records under their
// keys with their omit-when-empty rules, an absent optional as null).
template <class T>
std::optional<json::Value> canonical(const T& value) {
  return canonical(json::ToValue(value));
}

// True when both values have a canonical form and the forms are equal: so an absent and an empty
// list are the same, while list order, letter case and a number against its digits as text are
// not.
template <class T>
bool same(const T& a, const T& b) {
  std::optional<json::Value> ca = canonical(a);
  if (!ca) return false;
  std::optional<json::Value> cb = canonical(b);
  return cb && *ca == *cb;
}

}  // namespace corvane::impact

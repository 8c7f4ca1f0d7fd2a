/*
 * Turns written JSON values into one comparable form and packs names into lines of bounded length.
 * The canonical form takes two passes: Generic rebuilds the tree with plain doubles, valid text
 * and sorted, unique members, and withoutEmptyLists then puts null in place of each empty array. A
 * number that fails in the first pass ends the work before the second. Pack and the compact
 * functions do not use that form.
 */
#include "impact/items.h"

#include <cmath>
#include <map>

#include "base/json/writer.h"
#include "base/utf8.h"
#include "workflow/tables.h"

namespace corvane::impact {

namespace {

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as the JSON writer spells it.
std::string ValidText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    base::AppendRune(out, base::DecodeRune(s, n));
    s.remove_prefix(n);
  }
  return out;
}

// The generic form without the empty-list rule; false when a number has no finite double.
bool Generic(const json::Value& v, json::Value& out) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
      out = v;
      return true;
    case json::Kind::kNumber: {
      auto d = v.AsDouble();
      if (!d || !std::isfinite(*d)) return false;
      // -0 and 0 are the same number.
      auto n = json::Value::Double(*d == 0 ? 0.0 : *d);
      if (!n) return false;
      out = std::move(*n);
      return true;
    }
    case json::Kind::kString:
      out = json::Value::String(ValidText(v.text()));
      return true;
    case json::Kind::kArray: {
      std::vector<json::Value> items(v.items().size());
      for (size_t i = 0; i < items.size(); ++i) {
        // One unfit number at any depth fails the whole value, so a list holding 1e999 has no
        // canonical form.
        if (!Generic(v.items()[i], items[i])) return false;
      }
      out = json::Value::Array(std::move(items));
      return true;
    }
    case json::Kind::kObject: {
      // A later member of the same name replaces an earlier one, as a generic reader keeps it.
      std::map<std::string, json::Value> members;
      for (const json::Member& m : v.object().members()) {
        json::Value member;
        if (!Generic(m.value, member)) return false;
        // Names are repaired before the insert, so two that differ only in invalid bytes can meet
        // here, and the later one wins.
        members.insert_or_assign(ValidText(m.key), std::move(member));
      }
      json::Object object;
      for (auto& [key, member] : members) object.Append(key, std::move(member));
      out = json::Value::MakeObject(std::move(object));
      return true;
    }
  }
  return false;
}

}  // namespace

const std::set<std::string, std::less<>>& InertActions() {
  // C++ initialises this local once even when several threads make the first call together.
  static const std::set<std::string, std::less<>> actions{
      "workflow.wait", "certificate.compare", "acme.obtain_certificate"};
  return actions;
}

const re2::RE2& variableReferencePattern() { return workflow::referencePattern(); }

std::vector<std::string> Pack(std::string_view prefix, const std::vector<std::string>& parts,
                              std::string_view separator) {
  std::vector<std::string> lines;
  const size_t separator_length = base::RuneCount(separator);
  const size_t prefix_length = base::RuneCount(prefix);
  std::string line;
  size_t length = 0;
  for (const std::string& part : parts) {
    const size_t part_length = base::RuneCount(part);
    // With a 36-character prefix, 90-character parts and a two-character separator, the length
    // runs 126, 218, 310; a fourth part would make 402, so it opens a new line at 126.
    if (!line.empty() && length + separator_length + part_length > ItemBudget) {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, and the test below relies on an empty one.
      line.clear();
      length = 0;
    }
    if (!line.empty()) {
      line.append(separator).append(part);
      length += separator_length + part_length;
    } else {
      // The first part is taken without a budget check, so an overlong part gets a line to itself
      // instead of being lost.
      line.assign(prefix).append(part);
      length = prefix_length + part_length;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string compact(const json::Value& value) {
  if (value.is_null()) return "";
  return json::Write(value, {.sort_keys = true});
}

std::string compact(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return json::Marshal(names);
}

json::Value withoutEmptyLists(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kArray: {
      // Only a list that is empty in the input becomes null; [[]] turns into [null] and does not
      // collapse further.
      if (value.items().empty()) return json::Value::Null();
      std::vector<json::Value> items;
      items.reserve(value.items().size());
      for (const json::Value& item : value.items()) items.push_back(withoutEmptyLists(item));
      return json::Value::Array(std::move(items));
    }
    case json::Kind::kObject: {
      json::Object object;
      for (const json::Member& m : value.object().members()) {
        // The member stays with a null value, so {"m":[]} remains different from {}.
        object.Append(m.key, withoutEmptyLists(m.value));
      }
      return json::Value::MakeObject(std::move(object));
    }
    default:
      return value;
  }
}

std::optional<json::Value> canonical(const json::Value& written) {
  json::Value generic;
  if (!Generic(written, generic)) return std::nullopt;
  return withoutEmptyLists(generic);
}

}  // namespace corvane::impact

/*
 * Turns the settings given for a template into the typed variables of a workflow, or into an error
 * for the first setting that does not fit. Both entry points, one for texts and one for JSON
 * values, work in two passes: they first refuse given names that are unknown or not theirs to set,
 * then walk the template's fields to convert a value, take the default or report a missing one. A
 * converted text then passes the field's rule and after it the check of choices and credential
 * references. The functions share no state and hand back a new object, so a failure leaves nothing
 * half done.
 */
#include "workflowcreate/variables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/identifiers.h"
#include "platform/host_path.h"
#include "platform/platform_name.h"
#include "workflow/name_checks.h"
#include "workflow/template_checks.h"

namespace corvane::workflowcreate {

namespace json = base::json;
using workflow::Template;
using workflow::TemplateField;

namespace {

constexpr size_t kMaxTextRunes = 1024;

// The pointer leads into the template's own field list, so it is good only while the template
// lives unchanged. Names must match exactly, letter case included; null means there is no such
// field.
const TemplateField* findField(const Template& tpl, std::string_view name) {
  for (const TemplateField& f : tpl.fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::string settableNames(const Template& tpl) {
  std::vector<std::string_view> names;
  for (const TemplateField& f : tpl.fields)
    if (f.type != "secret") names.push_back(f.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

base::Error unknownField(const Template& tpl, std::string_view name) {
  return base::Errorf("template {} has no field {}; fields: {}", tpl.id, base::Quote(name),
                      settableNames(tpl));
}

// A text value after the type checks: rule first, then choices and credential references.
base::Status checkTextValue(const json::Value& value, std::string_view platform,
                            bool platform_credentials, const TemplateField& field) {
  // Booleans and integers were settled by the conversion, and the checks below read text only.
  if (!value.is_string()) return base::Ok();
  if (auto s = CheckRule(value.text(), platform, field); !s) return s;
  return checkTypedText(value.text(), platform_credentials, field);
}

}  // namespace

// The returned template is moved out of a local copy of the catalogue, so the caller owns it.
base::Result<Template> FindTemplate(std::string_view id) {
  std::vector<Template> catalog = workflow::Catalog();
  for (Template& t : catalog)
    if (t.id == id) return std::move(t);
  // Reached only if nothing matched, so no template has been moved from and the IDs are intact.
  // They are sorted so that the message does not depend on the catalogue's order.
  std::vector<std::string> ids;
  for (const Template& t : catalog) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  return base::Fail(base::Errorf("unknown template {}; bundled templates: {}", base::Quote(id),
                                 fmt::join(ids, ", ")));
}

base::Result<json::Object> StringVariables(const std::map<std::string, std::string>& values,
                                           const Template& tpl) {
  // Names come before values, so a misspelt name is reported even if another setting has a bad
  // value. The map is ordered by name, which makes the reported error the same however the
  // settings were typed.
  for (const auto& [name, value] : values) {
    const TemplateField* f = findField(tpl, name);
    if (f == nullptr) return base::Fail(unknownField(tpl, name));
    if (f->type == "secret")
      return base::Fail(base::Errorf(
          "field {} is a secret and cannot be set on the command line; set it afterwards with: "
          "corvane secret set workflow WORKFLOW-ID:{}",
          name, name));
  }
  json::Object out;
  for (const TemplateField& f : tpl.fields) {
    // Secrets are left out even when required, since no value for them can come this way.
    if (f.type == "secret") continue;
    // A setting given with an empty text counts as given: an optional text field then becomes ""
    // and does not fall back to its default.
    if (auto it = values.find(f.name); it != values.end()) {
      auto v = CoerceString(it->second, f);
      if (!v) return base::Fail(v.error());
      // Command-line values are meant for this host, so its own platform decides what an absolute
      // path is. The false is the platform_credentials argument; TypedVariables passes true.
      if (auto s = checkTextValue(*v, platform::kPlatformName, false, f); !s)
        return base::Fail(s.error());
      out.Set(f.name, std::move(*v));
    } else if (f.default_value) {
      // Defaults are used as the template states them, without the conversion and checks that
      // given values pass.
      out.Set(f.name, *f.default_value);
    } else if (f.required) {
      return base::Fail(
          base::Errorf("field {} ({}) is required: --set {}=VALUE", f.name, f.label, f.name));
    }
  }
  return out;
}

base::Result<json::Object> TypedVariables(const json::Object& values, std::string_view platform,
                                          const Template& tpl) {
  const std::string_view target = platform.empty() ? platform::kPlatformName : platform;
  std::vector<const json::Member*> given;
  for (const json::Member& m : values.members()) given.push_back(&m);
  // Sorted by name so that, with several bad names, the one reported does not depend on the order
  // of the JSON members. Sorting pointers leaves the caller's object as it was.
  std::stable_sort(given.begin(), given.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : given) {
    // Names are judged before any value is read, so a secret or local-only field is refused even
    // if its value is the default.
    const TemplateField* f = findField(tpl, m->key);
    if (f == nullptr) return base::Fail(unknownField(tpl, m->key));
    if (f->type == "secret")
      return base::Fail(base::Errorf(
          "field {} is a secret and cannot be assigned; the agent generates it", m->key));
    if (f->local_only)
      return base::Fail(base::Errorf(
          "field {} is set only by a local administrator on this agent and cannot be assigned",
          m->key));
  }
  json::Object out;
  for (const TemplateField& f : tpl.fields) {
    if (f.type == "secret") continue;
    if (const json::Value* given_value = values.Find(f.name)) {
      auto v = checkTyped(*given_value, f);
      if (!v) return base::Fail(v.error());
      // Checks against the target platform, which may differ from the one this code runs on.
      if (auto s = checkTextValue(*v, target, true, f); !s) return base::Fail(s.error());
      out.Set(f.name, std::move(*v));
    } else if (f.default_value) {
      out.Set(f.name, *f.default_value);
    } else if (f.required) {
      return base::Fail(base::Errorf("field {} ({}) is required", f.name, f.label));
    }
  }
  return out;
}

base::Result<json::Value> CoerceString(std::string_view text, const TemplateField& field) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (field.type == "boolean") {
    // Blanks and letter case do not matter, so " Yes " is true. An empty text is in neither list
    // and is refused, not read as false.
    const std::string word = base::ToLowerASCII(trimmed);
    if (word == "1" || word == "on" || word == "yes" || word == "true")
      return json::Value::Bool(true);
    if (word == "0" || word == "no" || word == "off" || word == "false")
      return json::Value::Bool(false);
    return base::Fail(base::Errorf("field {} must be true or false", field.name));
  }
  if (field.type == "integer") {
    std::string_view digits = trimmed;
    // from_chars takes a minus sign but not a plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, n, 10);
    // Needed for "+-5": once the plus is removed, from_chars would accept "-5". The sizes differ
    // only if a plus was removed, so a plain "-5" is still allowed.
    const bool two_signs =
        digits.size() < trimmed.size() && !digits.empty() && digits.front() == '-';
    // A lone "+" leaves no digits, ec reports a number too large for 64 bits, and ptr stops short
    // of the end for a text such as "12x".
    if (digits.empty() || two_signs || ec != std::errc() || ptr != end)
      return base::Fail(base::Errorf("field {} must be a whole number", field.name));
    return json::Value::Int(n);
  }
  // Tested on the trimmed text, so blanks alone do not satisfy a required field.
  if (trimmed.empty() && field.required)
    return base::Fail(base::Errorf("field {} ({}) must not be empty", field.name, field.label));
  return json::Value::String(std::string(trimmed));
}

base::Result<json::Value> checkTyped(const json::Value& value, const TemplateField& field) {
  if (field.type == "boolean") {
    if (!value.is_bool()) return base::Fail(base::Errorf("field {} must be a boolean", field.name));
    return value;
  }
  if (field.type == "integer") {
    // Decoded JSON numbers are double-precision values, whatever their text.
    auto d =
        value.is_number() ? value.AsDouble() : base::Result<double>(base::Fail("not a number"));
    // 5.0 passes and 5.5 does not. NaN differs from itself and fails the second test, and infinity
    // fails the range. The range has to be tested before the cast below, because converting a
    // double that does not fit the integer type is undefined.
    if (!d || std::trunc(*d) != *d || *d < -2147483648.0 || *d > 2147483647.0)
      return base::Fail(base::Errorf("field {} must be a whole number", field.name));
    return json::Value::Int(static_cast<int64_t>(*d));
  }
  if (!value.is_string()) return base::Fail(base::Errorf("field {} must be a string", field.name));
  const std::string_view trimmed = base::TrimSpace(value.text());
  if (trimmed.empty() && field.required)
    return base::Fail(base::Errorf("field {} ({}) must not be empty", field.name, field.label));
  // Works on the trimmed text, so surrounding blanks do not count towards the length limit.
  if (auto s = checkText(trimmed, field); !s) return base::Fail(s.error());
  return json::Value::String(std::string(trimmed));
}

base::Status checkText(std::string_view text, const TemplateField& field) {
  // Counts code points and not bytes: 1024 two-byte characters pass although they take 2048 bytes.
  if (base::RuneCount(text) > kMaxTextRunes)
    return base::Fail(
        base::Errorf("field {} is longer than {} characters", field.name, kMaxTextRunes));
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(i), size);
    if (base::ControlRune(r))
      return base::Fail(base::Errorf("field {} contains control characters", field.name));
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of zero.
    i += size == 0 ? 1 : size;
  }
  return base::Ok();
}

base::Status checkTypedText(std::string_view text, bool platform_credentials,
                            const TemplateField& field) {
  if (field.type == "choice") {
    std::vector<std::string> choices;
    for (const workflow::Choice& c : field.choices) choices.push_back(c.value);
    return workflow::CheckChoice(field.name, choices, text);
  }
  if (field.type == "credential")
    return workflow::CheckCredentialReference(field.name, text, platform_credentials);
  return base::Ok();
}

base::Status CheckRule(std::string_view text, std::string_view platform,
                       const TemplateField& field) {
  // One "${" anywhere exempts the whole text, fixed parts included, because the final value is not
  // known yet.
  if (field.rule.empty() || text.empty() || text.find("${") != std::string_view::npos)
    return base::Ok();
  base::Status s = base::Ok();
  const std::string& rule = field.rule;
  if (rule == "file-name") {
    s = workflow::CheckFileName(text);
  } else if (rule == "host-name") {
    s = workflow::CheckHostName(text);
  } else if (rule == "sha256-hex") {
    // A fingerprint written with colons has 64 digits and 31 colons, 95 characters, and already
    // fails on its length.
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), base::IsHexDigit))
      s = base::Fail("a SHA-256 fingerprint is 64 hexadecimal digits without colons");
  } else if (rule == "absolute-path") {
    if (!absolutePath(text, platform))
      s = base::Fail(base::Errorf("{} must be an absolute path",
                                  field.label.empty() ? field.name : field.label));
  } else if (rule == "keystore-name") {
    s = workflow::CheckKeystoreName(text);
  } else if (rule == "keystore-alias") {
    if (!config::ValidID(text))
      s = base::Fail("alias must be a simple keystore alias (lowercase letters, digits, _ or -)");
  }
  if (s) return s;
  // Puts the field's name in front, since most of the messages above do not say which setting they
  // are about, and keeps the first error as the cause.
  return base::Fail(base::Error::Wrapping(
      fmt::format("setting {}: {}", base::Quote(field.name), s.error().message()), s.error()));
}

// A target of the agent's own platform is this host: its paths are read by this host's file
// system when the workflow runs, so the host's rule decides (on Linux a leading "/", never a
// drive letter). Every other target platform is a Unix one.
bool absolutePath(std::string_view text, std::string_view platform) {
  if (platform == platform::kPlatformName) return platform::IsAbsolutePath(text);
  // For a target such as "linux", "/etc/ssl" passes while "etc/ssl" and "C:/certs" do not. The
  // test for empty comes first because front() needs at least one character.
  return !text.empty() && text.front() == '/';
}

}  // namespace corvane::workflowcreate

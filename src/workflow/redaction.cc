#include "workflow/redaction.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "redact/occurrences.h"
#include "redact/text.h"

namespace corvane::workflow {

void SecretValues::Add(base::SecretBuffer value) {
  values_.push_back(std::move(value));
  // Growing the vector moves the buffers but not their bytes, so the views stay valid; they are
  // rebuilt anyway to keep that independent of the buffer's representation.
  views_.clear();
  for (const base::SecretBuffer& v : values_) views_.push_back(v.view());
}

SecretValues loadSecretValues(const std::vector<std::string>& names, SecretReader* reader) {
  SecretValues out;
  if (reader == nullptr) return out;
  for (const std::string& name : names) {
    auto value = reader->Get(name);
    if (value && !value->empty()) out.Add(std::move(*value));
  }
  return out;
}

bool sensitiveName(std::string_view name) {
  std::string folded;
  for (char c : base::ToLowerASCII(name)) {
    if (c != '_' && c != '-') folded += c;
  }
  for (std::string_view word : {"password", "passphrase", "secret", "privatekey", "token"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return folded == "apikey" || folded == "authorization" || folded == "hmac";
}

namespace {

// `text` scrubbed; adds to `withheld` the bytes its redaction replaced unchecked.
std::string ScrubText(std::string_view text, std::span<const std::string_view> secrets,
                      size_t& withheld) {
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) return std::string(kRedacted);
  // Every value is looked for in the text as it came; values that overlap there, or one inside
  // another, go as one stretch.
  std::string out(text);
  withheld += redact::ReplaceOccurrences(out, secrets, kRedacted).withheld;
  return out;
}

// `value` scrubbed; adds to `withheld` the bytes the redaction of its texts replaced unchecked.
Value ScrubValue(const Value& value, std::span<const std::string_view> secrets, size_t& withheld) {
  switch (value.kind()) {
    case ValueKind::kText:
      return Value::Text(ScrubText(value.text(), secrets, withheld));
    case ValueKind::kTexts: {
      std::vector<std::string> texts;
      for (const std::string& t : value.texts()) texts.push_back(ScrubText(t, secrets, withheld));
      return Value::Texts(std::move(texts));
    }
    case ValueKind::kList: {
      std::vector<Value> items;
      for (const Value& item : value.items()) items.push_back(ScrubValue(item, secrets, withheld));
      return Value::List(std::move(items));
    }
    case ValueKind::kObject: {
      Map members;
      for (const auto& [name, member] : value.object()) {
        members.emplace(name, sensitiveName(name) ? Value::Text(std::string(kRedacted))
                                                  : ScrubValue(member, secrets, withheld));
      }
      return Value::Object(std::move(members));
    }
    default:
      return value;
  }
}

}  // namespace

Scrubbed scrub(const Value& value, std::span<const std::string_view> secrets) {
  Scrubbed out;
  out.value = ScrubValue(value, secrets, out.withheld);
  return out;
}

RedactedOutputs redactOutputs(const Map& outputs, std::span<const std::string_view> secrets,
                              const ActionDefinition& kind) {
  RedactedOutputs out;
  for (const auto& [name, value] : outputs) {
    bool declared_sensitive = std::any_of(kind.outputs.begin(), kind.outputs.end(),
                                          [&](const Field& f) { return f.name == name && f.sensitive; });
    if (declared_sensitive || sensitiveName(name)) {
      out.outputs.emplace(name, Value::Text(std::string(kRedacted)));
      continue;
    }
    Scrubbed scrubbed = scrub(value, secrets);
    out.withheld += scrubbed.withheld;
    out.outputs.emplace(name, std::move(scrubbed.value));
  }
  return out;
}

std::string redactError(std::string_view text, std::span<const std::string_view> secrets) {
  // An error's text is short and cut by redact::Text anyway: what a redaction withheld of it shows
  // as the marker, with no warning of its own.
  size_t withheld = 0;
  return redact::Text(ScrubText(text, secrets, withheld));
}

void warnWithheld(const LogFunc& log, std::string_view message, Map fields, size_t withheld) {
  if (withheld == 0 || !log) return;
  fields[std::string(kWithheldBytes)] = Value::Integer(static_cast<int64_t>(withheld));
  log("warn", message, fields);
}

}  // namespace corvane::workflow

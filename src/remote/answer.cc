#include "remote/answer.h"

#include <algorithm>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "remote/session.h"

namespace corvane::remote {

base::Result<base::json::Value> ReadJSON(std::string_view text) {
  return base::json::Parse(text);
}

const base::json::Value* Member(const base::json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->FindFold(key);
}

std::string MemberText(const base::json::Value* object, std::string_view key) {
  const base::json::Value* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

std::string RawJSON(std::string_view source, const base::json::Value& value) {
  if (value.is_string() && value.offset() < source.size() && source[value.offset()] == '"') {
    // The closing quote is the first one not escaped by a backslash.
    for (size_t i = value.offset() + 1; i < source.size(); i++) {
      if (source[i] == '\\') {
        i++;
      } else if (source[i] == '"') {
        return std::string(source.substr(value.offset(), i + 1 - value.offset()));
      }
    }
  }
  return base::json::Write(value);
}

bool IsStatus(const base::Error& error, int status) {
  const APIError* api = error.As<APIError>();
  return api != nullptr && api->Status == status;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool ValidName(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

base::SecretBuffer TokenFromRaw(std::string& raw) {
  base::SecretBuffer token;
  if (raw.size() > 2) {
    const size_t first = raw.find_first_not_of('"');
    const size_t last = raw.find_last_not_of('"');
    if (first != std::string::npos) {
      token = base::SecretBuffer(std::string_view(raw).substr(first, last + 1 - first));
    }
  }
  base::CleanseString(raw);
  return token;
}

}  // namespace corvane::remote

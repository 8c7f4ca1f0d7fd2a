// A valid signed agent release document for the release tests, with one field changed per case.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace corvane::release {

// The fields of a valid agent release (no "signature"), expiring 2026-02-01.
inline base::json::Object ValidFields() {
  using base::json::Value;
  base::json::Object o;
  o.Append("component", Value::String("agent"));
  o.Append("version", Value::String("1.8.0"));
  o.Append("url", Value::String("https://downloads.example/downloads/agent/1.8.0/a.msi"));
  o.Append("sha256", Value::String(std::string(64, 'A')));
  o.Append("size", Value::Int(1234));
  o.Append("os", Value::String("windows"));
  o.Append("architecture", Value::String("amd64"));
  o.Append("artifact", Value::String("msi"));
  o.Append("expires", Value::String("2026-02-01T00:00:00Z"));
  o.Append("requires", Value::String("none"));
  return o;
}

inline base::json::Value Raw(std::string_view number_text) {
  return *base::json::Value::Number(number_text);
}

}  // namespace corvane::release

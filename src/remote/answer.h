// Shared pieces of the built-in drivers: lenient reading of JSON answers (unknown members ignored,
// names matched regardless of case), the raw text of an answer member, the 404 test, and a guard
// that runs a driver's closing requests on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"

namespace corvane::remote {

// The answer read leniently; an error when it is not JSON.
base::Result<base::json::Value> ReadJSON(std::string_view text);

// The member `key` of an object (any letter case), or null.
const base::json::Value* Member(const base::json::Value* object, std::string_view key);

// The text of a member that is a JSON string; "" otherwise.
std::string MemberText(const base::json::Value* object, std::string_view key);

// The value's raw JSON text as it appears in `source` (a string keeps its quotes and escapes).
std::string RawJSON(std::string_view source, const base::json::Value& value);

// Whether `error` is an appliance answer with HTTP status `status`.
bool IsStatus(const base::Error& error, int status);

// The bytes of a text, for request bodies.
std::span<const uint8_t> Bytes(std::string_view s);

// Whether `s` is 1 to `max` bytes of ASCII letters, digits, ".", "_" and "-" (the object names
// appliances accept).
bool ValidName(std::string_view s, size_t max);

// A session token taken from a raw JSON value: the value without its surrounding double quotes,
// in a wiping buffer; empty when the raw value is not longer than two bytes. Wipes `raw`.
base::SecretBuffer TokenFromRaw(std::string& raw);

// Runs the function once when destroyed, unless released.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace corvane::remote

// Request bodies for appliance APIs that may carry secrets: a JSON object written member by member
// into one wiping buffer (secret bytes go in without passing through text), and a multipart form
// around one file.
//
// A body lives for one request: built, sent, then cleared by the driver. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"

namespace corvane::remote {

class JSONBody {
 public:
  // A body holding "{", with room for 8192 bytes.
  JSONBody();

  // Each writer adds one member and returns the body for chaining. Names and Text values are
  // written with the standard encoder's escaping.
  JSONBody& Text(std::string_view name, std::string_view value);
  // The value written byte by byte from the secret (writeJSONString).
  JSONBody& Secret(std::string_view name, std::span<const uint8_t> value);
  // A string of the value's standard padded base64, encoded straight into the buffer.
  JSONBody& Base64(std::string_view name, std::span<const uint8_t> value);
  // Any JSON value in its standard encoding.
  JSONBody& Value(std::string_view name, const base::json::Value& value);
  // The inner body's object (closed first if needed); the inner body is then wiped and emptied.
  JSONBody& Object(std::string_view name, JSONBody& inner);

  // Closes the body (writes "}" once) and returns its bytes themselves, not a copy.
  std::span<const uint8_t> Bytes();
  std::string_view View() {
    auto b = Bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // Zeroes the buffer over its whole capacity and empties it.
  void Clear();

 private:
  void BeginMember(std::string_view name);

  base::SecretBuffer buf_;
  size_t count_ = 0;
  bool closed_ = false;
};

// NewJSON of the drivers: a fresh body.
inline JSONBody NewJSON() { return JSONBody(); }

// Appends `value` as a JSON string, byte by byte: quote and backslash escaped, "\n", "\r", "\t",
// other bytes below 0x20 and "<", ">", "&" as \u00xx; every other byte (UTF-8 included) as it is.
void writeJSONString(base::SecretBuffer& buffer, std::span<const uint8_t> value);

struct MultipartBody {
  base::SecretBuffer body;
  std::string content_type;  // "multipart/form-data; boundary=..."
};

// A multipart/form-data body: one part per field, then the file part (Content-Disposition with
// name and filename, Content-Type application/octet-stream), with a new random boundary.
base::Result<MultipartBody> MultipartFile(
    std::string_view field, std::string_view filename, std::span<const uint8_t> content,
    const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace corvane::remote

// JSON text output with the escaping and layout of Go's encoding/json, so that documents written
// here read the same everywhere the agent's files and messages are compared: "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd, and MarshalIndent's layout (two
// spaces per level, "[]" and "{}" for empty collections, no trailing newline).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace corvane::base::json {

struct WriteOptions {
  bool indent = false;     // two spaces per level
  bool sort_keys = false;  // object members sorted by name (byte order), for canonical JSON
};

// Streams one JSON value. Callers pair Begin/End calls and give a Key before each object member;
// the writer places commas, colons, new lines and indentation. Not thread-safe.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  // `text` must be a JSON number; it is written as given.
  void Number(std::string_view text);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  // A whole value tree; members are sorted when the writer's options ask for it.
  void WriteValue(const Value& v);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  WriteOptions options_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);

// A value tree as text.
std::string Write(const Value& v, WriteOptions options = {});

}  // namespace corvane::base::json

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
//
// A writer made by Tree builds the value tree instead of text, from the same calls: what a codec
// writes becomes a Value without being printed and read back, at any depth.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});
  static Writer Tree();

  // Writes into `buffer`'s storage: it is emptied and keeps its capacity, so a caller that writes
  // large documents again and again need not fill fresh memory each time. Call before writing; a
  // text writer may be used again this way (Reuse(Take())), keeping its own storage too.
  void Reuse(std::string buffer);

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
  // A whole value given as its JSON text, which must be one complete value (as Write gives it).
  // A compact writer copies the text as it stands; a tree, indenting or sorting writer reads it
  // and writes the value (null if it does not read).
  void Encoded(std::string_view text);

  // The text written (empty for a Tree writer).
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The value a Tree writer built (null before anything was written).
  Value TakeValue() { return std::move(root_); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  // Tree writers: places `v` as the next value; a container becomes the one values go into.
  void Place(Value v, bool open);

  WriteOptions options_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;

  // Tree writers only. `open_` holds the open containers, innermost last; each points into its
  // parent, which gains no other value while it is open, so the pointers stay valid.
  bool tree_ = false;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;  // the member name given by Key for the next value
};

// Appends `s` as a JSON string literal (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);

// A value tree as text.
std::string Write(const Value& v, WriteOptions options = {});

}  // namespace corvane::base::json

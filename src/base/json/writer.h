// JSON text output with the escaping and layout of Go's encoding/json, so that documents written
// here read the same everywhere the agent's files and messages are compared: "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd, and MarshalIndent's layout (two
// spaces per level, "[]" and "{}" for empty collections, no trailing newline).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace corvane::base::json {

struct WriteOptions {
  bool indent = false;     // two spaces per level
  bool sort_keys = false;  // object members sorted by name (byte order), for canonical JSON
  // DEL and the C1 controls (U+0080..U+009F) escaped as \u007f..\u009f, as the C0 controls
  // always are, and the noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF; above U+FFFF as a
  // surrogate pair): for lines read by programs that take a line holding them for binary data
  // (journald keeps such a line as a byte array) and for lines shown on a terminal, which obeys
  // C1 controls. The document still reads back to the same strings.
  bool escape_all_controls = false;
};

// A compact document whose long values were written from where their owners keep them
// (Writer::Splice) rather than copied into it. text() holds, in the place of each, a stand-in that
// a reader walks to the same depth as the value ("0", "[0]", "[[0]]", ...): a strict reading of
// text() decides as one of the whole document would, provided each spliced value reads strictly
// by itself and the whole document is within the size limit (size()). The whole document is
// written from its pieces without being copied together.
class SplicedText {
 public:
  SplicedText() = default;
  explicit SplicedText(std::string whole) : text_(std::move(whole)) {}

  // The document with the stand-ins.
  const std::string& text() const { return text_; }
  // The whole document's length.
  size_t size() const { return text_.size() + grown_; }
  // The whole document, in order.
  std::vector<std::string_view> Pieces() const;
  std::string Joined() const;
  bool Matches(std::string_view whole) const;
  // Gives up the storage of text(), for a later writer to reuse; the document is then empty.
  std::string TakeStorage();

 private:
  friend class Writer;
  struct Splice {
    size_t at = 0;        // where its stand-in starts in text_
    size_t stand_in = 0;  // the stand-in's length
    std::string_view value;
    std::shared_ptr<const void> keep;  // holds `value`'s bytes
  };

  std::string text_;
  std::vector<Splice> splices_;  // in order of `at`
  size_t grown_ = 0;             // the values' lengths less their stand-ins'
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
  // A compact writer that splices long values (Splice); its document is taken with TakeSpliced.
  static Writer Splicing();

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
  // The same, for a value that reads strictly by itself, whose deepest value lies `nesting` levels
  // below it (CheckStrictNesting), and whose bytes `keep` holds unchanged: a Splicing writer
  // leaves a long one where it is (see SplicedText); any other writer writes it as Encoded does.
  void Splice(std::string_view text, size_t nesting, std::shared_ptr<const void> keep);

  // The text written (empty for a Tree writer).
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The document of a Splicing writer.
  SplicedText TakeSpliced();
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
  bool splicing_ = false;
  std::vector<SplicedText::Splice> splices_;
  size_t grown_ = 0;

  // Tree writers only. `open_` holds the open containers, innermost last; each points into its
  // parent, which gains no other value while it is open, so the pointers stay valid.
  bool tree_ = false;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;  // the member name given by Key for the next value
};

// Appends `s` as a JSON string literal (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// The same, with the escaping `options` ask for (escape_all_controls).
void AppendQuoted(std::string& out, std::string_view s, const WriteOptions& options);

// A value tree as text.
std::string Write(const Value& v, WriteOptions options = {});

}  // namespace corvane::base::json

/*
 * Runs a Decoder over a whole text under strict or lenient limits and turns its outcome into a
 * Result: a tree, a nesting depth or the decoder's error. The strict entry points check the byte
 * size first and then skip a byte-order mark; the lenient one does neither.
 */
#include "base/json/reader.h"

#include "base/json/decoder.h"

namespace corvane::base::json {

std::string_view SkipBOM(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

TextPosition Position(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition p;
  size_t last_lf = std::string_view::npos;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      last_lf = i;
    }
  }
  // For `a\nbc` and offset 2 the line feed is at 1, so the column is 2 - 1 = 1; with no line feed
  // before it, offset 0 is column 1.
  p.column = last_lf == std::string_view::npos ? offset + 1 : offset - last_lf;
  return p;
}

Status CheckStrict(std::string_view data, size_t max_bytes, size_t collection_limit) {
  Result<size_t> nesting = CheckStrictNesting(data, max_bytes, collection_limit);
  if (!nesting) return Fail(std::move(nesting.error()));
  return Ok();
}

Result<size_t> CheckStrictNesting(std::string_view data, size_t max_bytes,
                                  size_t collection_limit) {
  // Measured before the mark is skipped, so its three bytes count against `max_bytes`.
  if (data.size() > max_bytes) return Fail("JSON exceeds size limit");
  Decoder walk(SkipBOM(data), Decoder::StrictLimits(collection_limit));
  // A null target enforces the limits without building a tree.
  if (!walk.Document(nullptr)) return Fail(walk.error());
  return walk.deepest();
}

Result<Value> ParseStrict(std::string_view data, size_t max_bytes, size_t collection_limit) {
  if (data.size() > max_bytes) return Fail("JSON exceeds size limit");
  // One pass: the limits are enforced while the tree grows, and a failure drops it.
  Decoder parser(SkipBOM(data), Decoder::StrictLimits(collection_limit));
  Value v;
  if (!parser.Document(&v)) return Fail(parser.error());
  return v;
}

Result<Value> Parse(std::string_view text) {
  Decoder parser(text, Decoder::LenientLimits());
  Value v;
  if (!parser.Document(&v)) return Fail(parser.error());
  return v;
}

}  // namespace corvane::base::json

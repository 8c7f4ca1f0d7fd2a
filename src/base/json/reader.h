// Reading JSON text into a value tree. Two policies share one tokenizer:
//
// - The strict reader bounds the input before anything is built: a size cap, nesting at most 24
//   levels below the top, a cap on members per object or array, keys of at most 128 bytes and
//   unique regardless of letter case, decoded strings of at most 65,536 bytes, nothing but white
//   space after the document, and a leading UTF-8 byte-order mark skipped. The limits are
//   enforced while the text is read, in one pass (decoder.h).
// - The lenient reader (answers of the platform API) parses one document with no limits beyond
//   a nesting depth of 1,000, which keeps recursion (and stack use) bounded.
//
// Both decode strings as standard decoders do: invalid UTF-8 bytes and unpaired surrogate escapes
// become U+FFFD, one per bad byte or escape. Errors name the line and byte column of the offending
// byte where there is one. Every function here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace corvane::base::json {

// The kind of the errors raised by the strict limits found while walking the text ("JSON nesting
// limit", "JSON string limit", "JSON collection limit", "duplicate or invalid JSON key"): the
// error's payload, found with err.As<strictError>(). The error's text is the message alone.
struct strictError {
  std::string message;
};

inline constexpr size_t kMaxDepth = 24;  // deepest level below the top-level value
inline constexpr size_t kMaxKeyBytes = 128;
inline constexpr size_t kMaxStringBytes = 65'536;
inline constexpr size_t kLenientMaxDepth = 1000;

// Members per object or array: the default for documents from outside and for the service's own
// large state documents.
inline constexpr size_t kCollectionLimit = 4096;
inline constexpr size_t kPersistentCollectionLimit = 50'000;

// `data` without a leading UTF-8 byte-order mark.
std::string_view SkipBOM(std::string_view data);

// The 1-based line and byte column of `offset` in `text` (clamped to the text): lines are counted
// by LF bytes, so a CR before an LF is the last column of its line.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
TextPosition Position(std::string_view text, size_t offset);

// Strictly reads one document. Offsets in the result count from the byte after a byte-order
// mark, i.e. they index SkipBOM(data). Fails with the messages above, "JSON exceeds size limit",
// "malformed JSON: the input is empty", "malformed JSON at line L, column C: ..." (syntax, cut
// input, trailing data) or "malformed JSON: ...".
Result<Value> ParseStrict(std::string_view data, size_t max_bytes,
                          size_t collection_limit = kCollectionLimit);

// Only the limit walk and trailing-data check of ParseStrict, building nothing.
Status CheckStrict(std::string_view data, size_t max_bytes,
                   size_t collection_limit = kCollectionLimit);
// The same, giving how many levels below the top-level value its deepest value lies (0 for a
// scalar or an empty container): placed n levels down in a larger document, the value passes its
// nesting limit there when n plus that is at most kMaxDepth.
Result<size_t> CheckStrictNesting(std::string_view data, size_t max_bytes,
                                  size_t collection_limit = kCollectionLimit);

// Leniently reads one document: no byte-order mark, size, key or string limits; duplicate keys
// are kept in order; trailing data other than white space is refused.
Result<Value> Parse(std::string_view text);

}  // namespace corvane::base::json

// Reading answers that carry secrets in string members without copying a secret into a value
// tree, whose strings are ordinary std::string and pass through scratch buffers while parsed.
//
// ParseMasked reads a document as Parse does, but every string value (member names are read as
// usual) reaches the parser as a placeholder of the same length, so the tree holds no byte of any
// string value and every value sits at the same offset as in the original text. The caller then
// takes from the original text, by offset, only what it needs: StringAt decodes a value that is no
// secret, LiteralAt shows the raw bytes of one that is, for the caller to check and copy into a
// wiping buffer. The original text stays the caller's to wipe.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace corvane::base::json {

// Leniently reads `text` (as Parse does) with string values masked. A string value with a raw
// control character or a malformed escape is refused, as Parse would refuse it.
Result<Value> ParseMasked(std::string_view text);

// The decoded text of string value `v` of a tree that ParseMasked(text) returned.
Result<std::string> StringAt(std::string_view text, const Value& v);

// The bytes between the quotes of string value `v` of a tree that ParseMasked(text) returned,
// escapes left as written. A view into `text`.
std::string_view LiteralAt(std::string_view text, const Value& v);

}  // namespace corvane::base::json

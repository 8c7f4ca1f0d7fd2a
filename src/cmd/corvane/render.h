// The text form of an answer's data, for output without --json, and the JSON forms printed with
// it.
#pragma once

#include <optional>
#include <ostream>

#include "base/json/value.h"
#include "ipc/message.h"

namespace corvane::cli {

// Writes `value` as text: a text bare; an array as one line of compact JSON per object element
// (other elements skipped), "No entries" when empty; anything else as JSON indented by two
// blanks. An absent value prints "null". Members of objects are sorted by name. Write errors are
// ignored.
void render(std::ostream& out, const std::optional<base::json::Value>& value);

// Writes `value` as one compact JSON document (members sorted by name) and a line feed.
void writeJSON(std::ostream& out, const base::json::Value& value);

// Writes a whole answer as one compact JSON document and a line feed: its own members in their
// declared order, the members of objects in its data sorted by name.
void writeJSON(std::ostream& out, const ipc::Response& response);

}  // namespace corvane::cli

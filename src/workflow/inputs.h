// The shared readers of step inputs, and `field`, which describes an input or output with the
// built-in help text. Every kind reads its inputs through these readers, so a given fault reads
// the same in every kind. In a validation function the inputs are as stored (references still
// text); in preflight and execute they are resolved.
//
// Stateless; safe to call from any thread. A reader never changes the map and never caches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "workflow/action.h"
#include "workflow/value.h"

namespace corvane::workflow {

// A Field with the built-in help text of `name` (empty when the catalogue has none) and, for
// "format" and "mode", the allowed values. Never sensitive: a kind that needs that sets it.
Field field(std::string_view name, std::string_view type, bool required);

// The definition of a built-in kind: version 1, both platforms, with a dry run.
ActionDefinition builtInDefinition(std::string type, std::string name, std::string description,
                                   std::vector<Field> inputs, std::vector<Field> outputs,
                                   bool changes_state = false, bool supports_rollback = false);

// `word` with its first letter upper-cased ("copy" gives "Copy").
std::string capitalised(std::string_view word);

// The input `name`, or null when absent.
const Value* findInput(const Map& inputs, std::string_view name);

// The input `name` when it is a text, else empty text.
std::string textOrEmpty(const Map& inputs, std::string_view name);

// A validation function that fails with "%s is required" for the first name of `names` (in list
// order) that is absent from the inputs. A null value counts as present.
ValidateFunc required(std::vector<std::string> names);

struct LiteralText {
  std::string value;
  bool known = false;  // false: absent, or holding a reference that only the run resolves
};
// The text of a literal input: absent or holding a reference gives known false; any other text
// is answered as it is. Any other kind: "%s must be a string".
base::Result<LiteralText> literalString(const Map& inputs, std::string_view name);

// The `password` input is present and either a reference or a text that is not blank.
// "password is required", "password must not be empty", or the literalString error.
base::Status requirePassword(const Map& inputs);

// A text that is not blank (judged trimmed, answered as stored): "%s must be a nonempty string".
base::Result<std::string> text(const Map& inputs, std::string_view name);

// Absent: `fallback`; an integer; a number truncated toward zero. "%s must be a number" for
// anything else, a number outside the 64-bit range included.
base::Result<int64_t> integer(const Map& inputs, std::string_view name, int64_t fallback);

// Absent: empty; a list of texts. "%s must contain strings" for a list with another element,
// "%s must be a list" for any other kind.
base::Result<std::vector<std::string>> stringsInput(const Map& inputs, std::string_view name);

// A list of integers, or of numbers that are whole 64-bit integers. `value` null means absent.
// "value is not an integer" (first bad element), "value is not a list".
base::Result<std::vector<int64_t>> integerList(const Value* value);

// What `text` accepts, when it is an absolute path on this host; answered cleaned.
// "%s must be absolute".
base::Result<std::string> absolute(const Map& inputs, std::string_view name);

// What `absolute` accepts, when the path names an existing regular file, examined without
// following a final link: "%s is unavailable or not a regular file".
base::Result<std::string> regular(const Map& inputs, std::string_view name);

// A point in time, or RFC 3339 text with seconds and a zone. "certificate date must use RFC3339"
// for other text, "certificate date is required" for any other kind. `value` null means absent.
base::Result<base::Time> timeInput(const Value* value);

}  // namespace corvane::workflow

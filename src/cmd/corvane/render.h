// The text form of an answer's data, for output without --json, and the JSON forms printed with
// it; the escaping every JSON document the client prints is written in.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "ipc/message.h"

namespace corvane::cli {

// `options` as every JSON document the client prints is written: DEL, the C1 controls and the
// noncharacters inside texts escaped as \u escapes, as the other controls always are, so that a
// terminal shows a value that holds them rather than obeying it. The document stays valid JSON
// and reads back to the same strings.
base::json::WriteOptions printedJSON(base::json::WriteOptions options = {});

// `x` (a record, or a value) as json::Marshal writes it, in printedJSON's escaping.
template <class T>
std::string marshalPrinted(const T& x, base::json::WriteOptions options = {}) {
  return base::json::Marshal(x, printedJSON(options));
}

// Writes `value` as text: a text bare (as base::Visible shows it, on one line); an array as one
// line of compact JSON per object element (other elements skipped), "No entries" when empty;
// anything else as JSON indented by two blanks. An absent value prints "null". Members of objects
// are sorted by name. Write errors are ignored.
void render(std::ostream& out, const std::optional<base::json::Value>& value);

// What a `next` time of the status answer's schedule reads as text while the agent holds no
// platform credential: the service then does no periodic work, so the time would pass unmet.
inline constexpr std::string_view kWaitsForRegistration =
    "waits for registration (corvane register or corvane enroll)";

// The status answer as its text output shows it: when the answer says that no platform credential
// is present (`credential_present` false), every `next` time under `schedule` reads
// kWaitsForRegistration, and so do the state's own copies of the scan times (`state.next_scan`,
// `state.next_managed_scan`). Anything else is left as it is.
void showScheduleWaits(base::json::Value& status);

// Writes `value` as one compact JSON document (members sorted by name) and a line feed.
void writeJSON(std::ostream& out, const base::json::Value& value);

// Writes a whole answer as one compact JSON document and a line feed: its own members in their
// declared order, the members of objects in its data sorted by name.
void writeJSON(std::ostream& out, const ipc::Response& response);

}  // namespace corvane::cli

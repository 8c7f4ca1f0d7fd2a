// The service's Event Log sink: a writer that takes one JSON log record per write and reports
// the error records, made readable, as events of the source "CorvaneAgent". It also takes plain
// text (the service host's own failure texts), which it reports unchanged: the host shows the
// outside parts of those texts as visible text before it writes them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "platform/event_log.h"

namespace corvane::daemon {

// The event source of the service.
inline constexpr std::string_view kEventSource = "CorvaneAgent";
// Longest event text; longer texts are cut to their first bytes.
inline constexpr size_t kMaxEventText = 16000;

// Safe for concurrent writes: each write is one event.
class eventWriter {
 public:
  explicit eventWriter(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) {}

  // Records whose "level" is not "ERROR" are dropped (all bytes reported written); an error
  // record, or bytes that are not a JSON object, become one event. The bytes consumed, or the
  // event log's error and zero.
  base::Result<size_t> Write(std::string_view bytes);
  // Releases the event source; later writes fail.
  base::Status Close();

 private:
  std::mutex mu_;  // guards log_ against a write racing Close
  std::unique_ptr<platform::EventLog> log_;
};

// Opens the event source "CorvaneAgent" at the system logger's socket `socket_path`; the event
// log's error when it cannot be reached.
base::Result<std::unique_ptr<eventWriter>> platformLog(
    std::string_view socket_path = platform::kSystemLogSocket);

// The event text of a record: its message, then one "Key: value" line (the host's line break,
// platform::EventLineBreak, before each) per attribute that has a value, in key order. Those are
// its only lines: a control character inside the message, a value, a list item or a map's key or
// value (a line feed or carriage return included) is shown as its base::Visible escape. Without
// a record (`record` absent) the raw bytes, whose lines are the writer's.
std::string readableEvent(const std::optional<base::json::Object>& record, std::string_view raw);

}  // namespace corvane::daemon

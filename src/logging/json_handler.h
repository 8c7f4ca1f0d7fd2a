// The service's record encoding: one compact JSON object per record, followed by a line feed,
// with the keys "time" (RFC 3339 in UTC, up to nine fraction digits), "level" ("DEBUG", "INFO",
// "WARN", "ERROR") and "msg", then the attributes in order, groups as nested objects. Durations
// are integer nanoseconds, times RFC 3339 text. Every control character, DEL and the C1 controls
// included, is written escaped, so that a line stays text for journald and other readers whatever
// a message or attribute holds. The activity journal reads these lines back, so the layout is a
// file format.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvane::base::log {

// Takes one encoded record (the JSON object and its line feed). Calls are serialised by the
// handler, so a sink needs no locking of its own; it must not log through the same handler.
using Sink = std::function<Status(std::string_view line)>;

class JSONHandler final : public Handler {
 public:
  // Records below `level` are not enabled.
  JSONHandler(Sink sink, Level level);

  bool Enabled(Level level) const override { return level >= level_; }
  // Encodes and writes every record it is given (Enabled is the filter; Logger and FanOut ask
  // it first) and returns the sink's result.
  Status Handle(const Record& record) override;
  // Adds attributes inside the groups opened so far, before every later record's own.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  // Opens a group around every later attribute; an empty name opens none. A group that would
  // hold nothing for a record is left out of it.
  std::shared_ptr<Handler> WithGroup(std::string name) override;

 private:
  struct Output {
    Sink sink;
    std::mutex mu;  // serialises sink calls of this handler and all handlers derived from it
  };
  // Attributes bound at one group level; frames_[0] is the top level with an empty name.
  struct Frame {
    std::string group;
    std::vector<Attr> attrs;
  };

  std::string Encode(const Record& record) const;

  std::shared_ptr<Output> output_;
  Level level_;
  std::vector<Frame> frames_;
};

std::shared_ptr<JSONHandler> NewJSONHandler(Sink sink, Level level = Level::kInfo);

}  // namespace corvane::base::log

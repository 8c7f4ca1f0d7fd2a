// The log filter in front of every sink: each record's message goes through Text and each
// attribute is scrubbed by key and value before the wrapped handler sees it. The service builds
// its loggers on it, so no record of any component reaches the journal, the event log or standard
// output unredacted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace corvane::redact {

// Holds no state of its own and adds no locking: `next` decides what may run concurrently.
class Handler final : public base::log::Handler {
 public:
  // `next` must not be null.
  explicit Handler(std::shared_ptr<base::log::Handler> next) : next_(std::move(next)) {}

  bool Enabled(base::log::Level level) const override;
  // Passes the scrubbed record to `next` and returns its result unchanged.
  base::Status Handle(const base::log::Record& record) override;
  // Attributes bound here are scrubbed before `next` keeps them.
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr> attrs) override;
  std::shared_ptr<base::log::Handler> WithGroup(std::string name) override;

 private:
  std::shared_ptr<base::log::Handler> next_;
};

std::shared_ptr<Handler> New(std::shared_ptr<base::log::Handler> next);

}  // namespace corvane::redact

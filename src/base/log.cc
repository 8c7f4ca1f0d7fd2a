/*
 * Turns log calls into records and delivers them to handlers. Logger::Log checks the level, stamps
 * the time and passes the record on; a fan-out then checks the level again for each of its
 * handlers, because its own Enabled only tells that at least one of them wants it. Attributes and
 * groups are pushed down into the handlers by building a new fan-out, so loggers that hold the old
 * one are unaffected.
 */
#include "base/log.h"

namespace corvane::base::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as Level(2).
  return "INFO";
}

namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  Status Handle(const Record&) override { return Ok(); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return Discard(); }
  std::shared_ptr<Handler> WithGroup(std::string) override { return Discard(); }
};

class FanOutHandler final : public Handler {
 public:
  explicit FanOutHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override {
    for (const auto& h : handlers_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }

  // A failing sink never keeps the record from the later ones.
  Status Handle(const Record& record) override {
    std::vector<Error> failures;
    for (const auto& h : handlers_) {
      if (!h->Enabled(record.level)) continue;
      if (auto st = h->Handle(record); !st) failures.push_back(std::move(st.error()));
    }
    if (failures.empty()) return Ok();
    if (failures.size() == 1) return Fail(std::move(failures.front()));
    // The messages are copied into the joined text before the first error is moved into the
    // result.
    std::string joined = failures.front().message();
    for (size_t i = 1; i < failures.size(); ++i) joined += "\n" + failures[i].message();
    return Fail(Error::Wrapping(std::move(joined), std::move(failures.front())));
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<std::shared_ptr<Handler>> next;
    // attrs is copied for each handler; moving it here could leave the later ones without
    // attributes.
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanOutHandler>(std::move(next));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    std::vector<std::shared_ptr<Handler>> next;
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<FanOutHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace

std::shared_ptr<Handler> Discard() {
  // One instance serves every caller because it holds no state; the local static is built once, on
  // first use, even across threads.
  static const std::shared_ptr<Handler> discard = std::make_shared<DiscardHandler>();
  return discard;
}

std::shared_ptr<Handler> FanOut(std::vector<std::shared_ptr<Handler>> handlers) {
  return std::make_shared<FanOutHandler>(std::move(handlers));
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  // Tested first, so a disabled level costs no clock reading and no copy of the message.
  if (!handler_->Enabled(level)) return;
  Record record{clock_->Now(), level, std::string(message), std::move(attrs)};
  (void)handler_->Handle(record);
}

}  // namespace corvane::base::log

// Structured logging: a record is a time, a level, a message and key/value attributes (which may
// be grouped); handlers decide where records go and how they are written. The service fans
// records out to several handlers; redaction wraps them so no secret reaches any sink.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;
using Group = std::vector<Attr>;

// A list of texts, written as a list.
using Texts = std::vector<std::string>;

// An attribute value. Integers keep their signedness; a Group nests attributes under a key.
using Value =
    std::variant<std::string, int64_t, uint64_t, double, bool, Time, Duration, Group, Texts>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Group v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Texts v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}

  std::string key;
  Value value;
};

struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// A destination for records. Handlers are immutable once built: WithAttrs and WithGroup return
// new handlers that add attributes to, or open a group around, every later record's attributes.
// Thread safety: Handle may be called from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Status Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// A handler that drops every record.
std::shared_ptr<Handler> Discard();

// Sends every record to each handler that is enabled for its level, in order, even after one of
// them failed. The errors of all failing handlers are joined into one, one message per line,
// that has the identity of the first.
std::shared_ptr<Handler> FanOut(std::vector<std::shared_ptr<Handler>> handlers);

// The front end code logs through. Cheap to copy.
class Logger {
 public:
  Logger() : handler_(Discard()), clock_(&SystemClock()) {}
  explicit Logger(std::shared_ptr<Handler> handler, Clock* clock = &SystemClock())
      : handler_(std::move(handler)), clock_(clock) {}

  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }
  // Logging never fails the caller; a handler's error is dropped here.
  void Log(Level level, std::string_view message, std::vector<Attr> attrs) const;

  Logger With(std::vector<Attr> attrs) const {
    return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
  }
  Logger WithGroup(std::string name) const {
    return Logger(handler_->WithGroup(std::move(name)), clock_);
  }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  Clock* clock_;
};

}  // namespace corvane::base::log

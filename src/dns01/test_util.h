// Test helpers of the dns01 package: a log handler that keeps records, and record builders.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "dns01/message.h"

namespace corvane::dns01::testutil {

// Keeps every record it is given; shared by the loggers made from it.
class CapturingHandler final : public base::log::Handler {
 public:
  bool Enabled(base::log::Level) const override { return true; }
  base::Status Handle(const base::log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return base::Ok();
  }
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr>) override {
    return self_.lock();
  }
  std::shared_ptr<base::log::Handler> WithGroup(std::string) override { return self_.lock(); }

  static std::shared_ptr<CapturingHandler> Make() {
    auto handler = std::make_shared<CapturingHandler>();
    handler->self_ = handler;
    return handler;
  }
  // Records whose message is `message`.
  size_t Count(std::string_view message) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  std::vector<base::log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::log::Record> records_;
  std::weak_ptr<CapturingHandler> self_;
};

inline Record RR(std::string name, RRType type, std::string data) {
  return Record{std::move(name), static_cast<uint16_t>(type), std::move(data), {}};
}

inline Record TXTRecord(std::string name, std::vector<std::string> strings) {
  return Record{std::move(name), static_cast<uint16_t>(RRType::TXT), "", std::move(strings)};
}

}  // namespace corvane::dns01::testutil

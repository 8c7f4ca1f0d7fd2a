#include "base/log.h"

#include <gtest/gtest.h>

namespace corvane::base::log {
namespace {

// Keeps every record it is given, with the attributes added through WithAttrs in front.
class Recorder final : public Handler {
 public:
  explicit Recorder(Level min, std::vector<Record>* out, std::vector<Attr> pre = {})
      : min_(min), out_(out), pre_(std::move(pre)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  Status Handle(const Record& r) override {
    Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), pre_.begin(), pre_.end());
    out_->push_back(std::move(copy));
    return Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    auto pre = pre_;
    pre.insert(pre.end(), attrs.begin(), attrs.end());
    return std::make_shared<Recorder>(min_, out_, std::move(pre));
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this_(); }

 private:
  std::shared_ptr<Handler> shared_from_this_() {
    return std::make_shared<Recorder>(min_, out_, pre_);
  }
  Level min_;
  std::vector<Record>* out_;
  std::vector<Attr> pre_;
};

TEST(LoggerTest, FanOutHonoursEachHandlersLevel) {
  std::vector<Record> all, errors;
  SimulatedClock clock(Time::Date(2026, 3, 4, 5, 6, 7));
  Logger logger(FanOut({std::make_shared<Recorder>(Level::kDebug, &all),
                        std::make_shared<Recorder>(Level::kError, &errors)}),
                &clock);
  logger.Debug("checking", {{"certificate", "web"}, {"attempt", 2}});
  logger.With({{"job", "j1"}}).Error("issuance failed", {{"error", Error("boom")}});

  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(all[0].time, clock.Now());
  EXPECT_EQ(all[0].attrs[1].key, "attempt");
  EXPECT_EQ(std::get<int64_t>(all[0].attrs[1].value), 2);
  EXPECT_EQ(errors[0].message, "issuance failed");
  ASSERT_EQ(errors[0].attrs.size(), 2u);
  EXPECT_EQ(errors[0].attrs[0].key, "job");
  EXPECT_EQ(std::get<std::string>(errors[0].attrs[1].value), "boom");
}

TEST(LoggerTest, DefaultLoggerDiscards) {
  Logger logger;
  logger.Error("nothing happens");
  EXPECT_FALSE(logger.handler()->Enabled(Level::kError));
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

}  // namespace
}  // namespace corvane::base::log

/*
 * Checks level filtering, delivery and error joining in a fan-out, and the default logger.
 * Recorder stores what it receives in a vector owned by the test, while Failing counts its calls
 * and returns an error, so a test can see which handlers were reached and what arrived there.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace corvane::base::log {
namespace {

// Keeps every record it is given, with the attributes added through WithAttrs in front.
class Recorder final : public Handler {
 public:
  // out is borrowed and shared with every recorder derived from this one, so it must outlive them
  // all.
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
    // Extends a copy, leaving this recorder as it was; attributes added earlier stay in front.
    auto pre = pre_;
    pre.insert(pre.end(), attrs.begin(), attrs.end());
    return std::make_shared<Recorder>(min_, out_, std::move(pre));
  }
  // The name is ignored: the result is an equal recorder, and attributes stay flat.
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
  // kDebug is -4 and the second recorder's minimum is 8, so only the first keeps this record. The
  // int 2 is stored as int64_t.
  logger.Debug("checking", {{"certificate", "web"}, {"attempt", 2}});
  logger.With({{"job", "j1"}}).Error("issuance failed", {{"error", Error("boom")}});

  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(all[0].time, clock.Now());
  EXPECT_EQ(all[0].attrs[1].key, "attempt");
  EXPECT_EQ(std::get<int64_t>(all[0].attrs[1].value), 2);
  EXPECT_EQ(errors[0].message, "issuance failed");
  // "job" comes from With and precedes the call's own "error", whose Error is held as its message
  // text.
  ASSERT_EQ(errors[0].attrs.size(), 2u);
  EXPECT_EQ(errors[0].attrs[0].key, "job");
  EXPECT_EQ(std::get<std::string>(errors[0].attrs[1].value), "boom");
}

// Fails every record with its own text after counting it.
class Failing final : public Handler {
 public:
  Failing(Error error, int* calls) : error_(std::move(error)), calls_(calls) {}
  bool Enabled(Level) const override { return true; }
  Status Handle(const Record&) override {
    ++*calls_;
    return Fail(error_);
  }
  // Yields null, so Failing fits only tests that derive no handler from it.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }

 private:
  Error error_;
  int* calls_;
};

// The level stays at its default kInfo (0), which passes a recorder whose minimum is kDebug (-4).
Record MessageRecord() {
  Record r;
  r.message = "m";
  return r;
}

TEST(LoggerTest, FanOutJoinsEveryFailureAndReachesEverySink) {
  const Error first = Error::Sentinel("journal full");
  int calls = 0;
  std::vector<Record> kept;
  // The recorder sits between two failing handlers, so a fan-out that stopped at the first failure
  // would leave kept empty.
  auto fan = FanOut({std::make_shared<Failing>(first, &calls),
                     std::make_shared<Recorder>(Level::kDebug, &kept),
                     std::make_shared<Failing>(Error("event log gone"), &calls)});
  auto st = fan->Handle(MessageRecord());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal full\nevent log gone");
  EXPECT_TRUE(st.error().Is(first));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept.size(), 1u);

  calls = 0;
  // A single failure comes back with its message as it was, with no joining.
  auto one = FanOut({std::make_shared<Recorder>(Level::kDebug, &kept),
                     std::make_shared<Failing>(first, &calls)})
                 ->Handle(MessageRecord());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "journal full");
  EXPECT_TRUE(FanOut({std::make_shared<Recorder>(Level::kDebug, &kept)})->Handle(MessageRecord()));
}

TEST(LoggerTest, DefaultLoggerDiscards) {
  Logger logger;
  logger.Error("nothing happens");
  EXPECT_FALSE(logger.handler()->Enabled(Level::kError));
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

}  // namespace
}  // namespace corvane::base::log

// Shared set-up of the journal's tests: an organised data directory in a fresh temporary
// directory, a journal on its logs bucket driven by a simulated clock, and record lines written
// the way the service's JSON log handler writes them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "platform/test_support.h"
#include "safeio/journal.h"
#include "safeio/store.h"

namespace corvane::safeio::testing {

// One encoded record line with its line feed; `extra` is appended inside the object as written,
// e.g. R"(,"certificate":"web")".
inline std::string Line(std::string_view time, std::string_view level, std::string_view msg,
                        std::string_view extra = "") {
  return fmt::format(R"({{"time":"{}","level":"{}","msg":"{}"{}}})", time, level, msg, extra) +
         "\n";
}

// Distinct, increasing time texts: the i-th second after 2026-03-10T00:00:00Z.
inline std::string At(int64_t i) {
  return base::Time::Date(2026, 3, 10).Add(base::kSecond * i).Format();
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenState(tmp_.Join("data"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    auto organised = store_->OrganizeState();
    ASSERT_TRUE(organised.has_value()) << organised.error().message();
    journal_ = std::make_unique<Journal>(store_->Logs(), clock_);
    journal_->Retention(120, 30);
  }

  Store& logs() { return store_->Logs(); }
  std::string LogsDir() const { return tmp_.Join("data") + "/logs"; }

  // Puts `content` in the logs bucket as the file `name`, as an earlier run would have left it.
  void Put(std::string_view name, std::string_view content) {
    auto ok = logs().Write(name, content);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }

  platform::testing::TempDir tmp_;
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 10, 12)};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Journal> journal_;
};

}  // namespace corvane::safeio::testing

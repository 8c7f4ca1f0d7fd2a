// A platform client talking to a fresh fake platform, for the tests of the endpoint calls: the
// fake checks the client's fixed headers, and the client's waits between attempts return at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"
#include "platform/http_client.h"
#include "testing/fake_platform.h"

namespace corvane::cloud::fixtures {

inline constexpr std::string_view kKey = "ck_test_0123456789.abcdefABCDEF";
inline constexpr std::string_view kVersion = "1.2.3";

// A clock that stands still and remembers the waits asked of it.
class StillClock final : public base::Clock {
 public:
  explicit StillClock(base::Time now) : now_(now) {}
  base::Time Now() const override { return now_; }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return ctx.Err();
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  base::Time now_;
  mutable std::mutex mu_;
  std::vector<base::Duration> waits_;
};

class PlatformTest : public ::testing::Test {
 protected:
  static inline const base::Time kNow = base::Time::Date(2026, 3, 1, 12, 0, 0);

  Client MakeClient() {
    auto http =
        platform::NewHttpClient({.extra_roots_pem = fake_.RootPEM(), .only_extra_roots = true});
    EXPECT_TRUE(http.has_value());
    return Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                  .Version = std::string(kVersion),
                  .clock = &clock_,
                  .jitter = [](int64_t) { return int64_t{0}; }};
  }

  void TearDown() override { EXPECT_TRUE(fake_.HeaderFaults().empty()); }

  // Declared first: destroyed after the client, whose pooled connections it would wait for.
  testing::FakePlatform fake_{{.api_key = std::string(kKey), .version = std::string(kVersion)}};
  StillClock clock_{kNow};
  Client client_ = MakeClient();
  base::SecretBuffer key_{kKey};
  base::Context ctx_ = base::Context::Background();
};

}  // namespace corvane::cloud::fixtures

// Test fixture of the endpoint operations: a fake platform over TLS, a Client that trusts only
// it, a clock whose waits return at once and are remembered, and the key and context of a call.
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
#include "testing/fake_platform.h"
#include "testing/platform_routes.h"

namespace corvane::cloud {

inline constexpr std::string_view kTestKey = "crv_0123456789.abcdefABCDEF";
inline constexpr std::string_view kTestVersion = "1.2.3";

// Now() is settable; Sleep returns at once and remembers the wait.
class StepClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return ctx.Err();
  }
  void Set(base::Time now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  base::Time now_ = base::Time::Date(2026, 3, 1, 12, 0, 0);
  std::vector<base::Duration> waits_;
};

class EndpointTest : public ::testing::Test {
 protected:
  Client MakeClient() {
    auto http =
        platform::NewHttpClient({.extra_roots_pem = fake_.RootPEM(), .only_extra_roots = true});
    EXPECT_TRUE(http.has_value());
    return Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                  .Version = std::string(kTestVersion),
                  .clock = &clock_,
                  .jitter = [](int64_t) { return int64_t{0}; }};
  }

  std::string Path(std::string_view route) const { return "/api/v1/" + std::string(route); }
  std::string Base() const { return fake_.Origin(); }

  // The only request the fake received, or a failure.
  testing::FakeRequest OnlyRequest() const {
    auto all = fake_.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? testing::FakeRequest{} : all.back();
  }

  // Declared first: destroyed after the client, whose pooled connections it would wait for.
  testing::FakePlatform fake_{
      {.api_key = std::string(kTestKey), .version = std::string(kTestVersion)}};
  StepClock clock_;
  Client client_ = MakeClient();
  base::SecretBuffer key_{kTestKey};
  base::Context ctx_ = base::Context::Background();
};

}  // namespace corvane::cloud

// A fresh engine over a temporary data directory for the package's tests: an organised store, a
// secret store with a machine key of its own, a simulated clock and a random source the test can
// make fail.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/engine.h"
#include "base/clock.h"
#include "platform/machine_protect.h"
#include "platform/test_support.h"
#include "safeio/store.h"
#include "secrets/store.h"

namespace corvane::acmeengine::testing {

// A run identifier that passes validRunID (32 zero bytes).
inline const std::string kRunID = "cv-run-" + std::string(43, 'A');
inline const std::string kGeneration = "0123456789abcdef0123456789abcdef";
inline const std::string kPolicyHash(64, 'a');

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = safeio::OpenState(tmp_.Join("data"));
    ASSERT_TRUE(files.has_value()) << files.error().message();
    files_ = std::move(*files);
    ASSERT_TRUE(files_->OrganizeState().has_value());
    secrets_.emplace(
        secrets::Store::New(*files_, platform::MachineProtection(tmp_.Join("machine/key"))));
    engine_ = std::make_unique<Engine>(EngineOptions{
        .Files = files_.get(),
        .Secrets = &*secrets_,
        .Version = "1.2.3",
        .Clock = &clock_,
        .Random = [this](std::span<uint8_t> out) -> base::Status {
          if (random_fails_) return base::Fail("random source unavailable");
          return SystemRandom(out);
        },
    });
  }

  // The raw content of a store file, or "" when it cannot be read.
  std::string FileText(std::string_view name) {
    auto data = files_->Read(name, 1 << 22);
    return data ? *data : "";
  }
  bool FileExists(std::string_view name) {
    auto data = files_->Read(name, 1 << 22);
    return data.has_value();
  }
  bool SecretExists(std::string_view ref) { return secrets_->Get(ref).has_value(); }
  void PutSecret(std::string_view ref, std::string_view value) {
    ASSERT_TRUE(secrets_->Put(ref, base::SecretBuffer(value)).has_value());
  }
  void WriteState(const State& state) {
    ASSERT_TRUE(files_->Write(orderFile(state.ID), EncodeState(state)).has_value());
  }

  platform::testing::TempDir tmp_;
  std::unique_ptr<safeio::Store> files_;
  std::optional<secrets::Store> secrets_;
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 4, 5, 6, 7, 890000000)};
  bool random_fails_ = false;
  std::unique_ptr<Engine> engine_;
};

}  // namespace corvane::acmeengine::testing

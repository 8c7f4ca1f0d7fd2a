// Fixtures shared by the workflow package's tests: small action kinds, a secret reader that
// records its calls, and workflows made from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/bind.h"
#include "config/config.h"
#include "workflow/action.h"
#include "workflow/run_inputs.h"

namespace corvane::workflow::testing {

// A kind with the given type and fields; execute answers {"ok": true} unless set otherwise.
inline std::shared_ptr<basicAction> TestKind(std::string type, std::vector<Field> inputs = {},
                                             std::vector<Field> outputs = {}) {
  auto action = std::make_shared<basicAction>();
  action->definition = ActionDefinition{.type = std::move(type),
                                        .version = 1,
                                        .name = "Test kind",
                                        .inputs = std::move(inputs),
                                        .outputs = std::move(outputs),
                                        .supports_dry_run = true};
  action->execute = [](const base::Context&, const ActionContext&, const Map&) {
    return base::Result<Map>(Map{{"ok", Value::Bool(true)}});
  };
  return action;
}

inline Field F(std::string name, std::string type = "string", bool sensitive = false) {
  return Field{.name = std::move(name), .type = std::move(type), .sensitive = sensitive};
}

// Answers the secrets it holds and records every name asked for.
class RecordingSecrets final : public SecretReader {
 public:
  explicit RecordingSecrets(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}
  base::Result<base::SecretBuffer> Get(std::string_view name) override {
    asked.emplace_back(name);
    auto it = values_.find(name);
    if (it == values_.end()) return base::Fail("vault error: backend down for " + std::string(name));
    return base::SecretBuffer(it->second);
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A clock whose waits pass at once, moving its time on by the wait and recording it.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(base::Time start) : now_(start) {}
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    if (base::Status s = ctx.Err(); !s) return s;
    std::lock_guard lock(mu_);
    waits.push_back(d);
    now_ = now_.Add(d);
    return base::Ok();
  }
  std::vector<base::Duration> waits;

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// The issued certificate of a run: PEM chain (leaf first) and key, its names and thumbprint, as
// generation "g1".
inline std::shared_ptr<Artifact> IssuedArtifact(std::string_view chain_pem,
                                                std::string_view key_pem,
                                                std::vector<std::string> domains,
                                                std::string thumbprint) {
  auto art = std::make_shared<Artifact>();
  art->chain = base::SecretBuffer(chain_pem);
  art->private_key = base::SecretBuffer(key_pem);
  art->domains = std::move(domains);
  art->generation = "g1";
  art->thumbprint = std::move(thumbprint);
  return art;
}

// A workflow from JSON text; fails the test when the text does not read.
inline config::Workflow WorkflowFrom(std::string_view text) {
  config::Workflow w;
  auto s = base::json::Strict(text, w, 1 << 20);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return w;
}

}  // namespace corvane::workflow::testing

// The broker tests' doubles: a channel name, a confirmer that records every page it is shown and
// answers from a script, and a forwarder that answers each command from a table and records what
// it was asked.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "broker/handler.h"
#include "platform/random.h"

namespace corvane::broker::testing {

// A channel name as the app makes one: the prefix and 32 random lower-case hexadecimal digits.
inline std::string RandomChannel() {
  std::array<uint8_t, 16> bytes{};
  if (!platform::RandomBytes(bytes)) return "";
  std::string out = "corvane-broker-";
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline ipc::Request request(std::string command, std::string payload) {
  return ipc::Request{
      .version = 1, .command = std::move(command), .payload = base::SecretBuffer::Take(payload)};
}

class ScriptedConfirmer final : public Confirmer {
 public:
  // Answers in order; Yes once they run out. `before` runs before each answer, outside the lock.
  explicit ScriptedConfirmer(std::deque<bool> answers = {},
                             std::function<void(const std::string&)> before = {})
      : answers_(std::move(answers)), before_(std::move(before)) {}

  bool Confirm(std::string_view title, std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      titles_.emplace_back(title);
      pages_.emplace_back(text);
    }
    if (before_) before_(std::string(text));
    std::lock_guard lock(mu_);
    if (answers_.empty()) return true;
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  std::vector<std::string> pages() {
    std::lock_guard lock(mu_);
    return pages_;
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mu_);
    return titles_;
  }

 private:
  std::mutex mu_;
  std::deque<bool> answers_;
  std::function<void(const std::string&)> before_;
  std::vector<std::string> pages_;
  std::vector<std::string> titles_;
};

class TableForwarder final : public Forwarder {
 public:
  // The answer to `command`: ok with `data` (JSON text; empty for none).
  void Answer(const std::string& command, std::string_view data) {
    ipc::Response r{.ok = true, .code = "", .message = "", .data = std::nullopt};
    if (!data.empty()) r.data = *base::json::Parse(data);
    answers_[command] = r;
  }
  void Set(const std::string& command, base::Result<ipc::Response> answer) {
    answers_[command] = std::move(answer);
  }

  // Runs on every call before it is answered, outside the lock.
  std::function<void(const base::Context& ctx, std::string_view command)> observe;

  base::Result<ipc::Response> Call(const base::Context& ctx, std::string_view command,
                                   const base::SecretBuffer& payload) override {
    if (observe) observe(ctx, command);
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(command), std::string(payload.view()));
    auto it = answers_.find(std::string(command));
    if (it == answers_.end()) return base::Fail("local agent unavailable");
    return it->second;
  }

  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Result<ipc::Response>> answers_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace corvane::broker::testing

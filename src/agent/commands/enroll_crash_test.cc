// `enroll` in a forked child against the fake platform program, the child killed with SIGKILL
// right after each durable step; the data directory it leaves is reopened here and enrolled
// again. Nothing that starts a thread runs in this process before the last child is forked:
// the platform is a program of its own, and every agent is opened in a child or after the kills.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/commands/credential_test_util.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"
#include "base/json/writer.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/fake_platform_program.h"

namespace corvane::agent::testing {
namespace {

constexpr std::string_view kToken = "crvi_0123456789ab.Secret-Install_Token";
constexpr std::string_view kPlatformKey = "crv_demo.corvane-crash-key";

class EnrollCrashTest : public ChildAgentFixture {
 protected:
  static ipc::Response Enroll(Agent& agent, const std::string& origin) {
    ipc::Request request;
    request.version = 1;
    request.command = "enroll";
    request.payload = base::SecretBuffer(std::string_view(
        R"({"api_base":")" + origin + R"(","install_token":")" + std::string(kToken) + R"("})"));
    return agent.Handle(base::Context::Background(), std::move(request));
  }

  const std::string program_ = corvane::testing::BuiltProgram(CORVANE_FAKE_PLATFORM_PROGRAM);
};

TEST_F(EnrollCrashTest, KilledAtEachDurableStepNeverSpendsASecondToken) {
  const std::string unavailable =
      "the protected key for the incomplete enrollment is unavailable or changed; unregister and "
      "review the platform key before retrying";
  struct Case {
    std::string step;
    size_t killed_run_exchanges;  // what the platform counted before the kill
    bool ok;
    std::string text;  // the second run's message, or its answer's data
  } cases[] = {
      {"intent", 0, false, unavailable},
      {"key", 1, false, unavailable},
      {"digest", 1, true, "\"Connected to Corvane. The install token was not stored\""},
      {"config", 1, true, "\"Existing connection retained; no install token was consumed\""},
  };
  corvane::testing::FakePlatformProgram platform(program_, tmp_, kPlatformKey);
  const std::string origin = platform.Origin();
  auto exchanges = [&] { return platform.Lines("install-token-exchange").size(); };

  // Every child first, each in a data directory of its own: this process starts no thread yet.
  size_t exchanged_before_kill[std::size(cases)] = {};
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.step);
    NextDir();
    PrepareConfig("");
    const size_t before = exchanges();
    RunAndKill([&](const std::function<void()>& progress) {
      std::unique_ptr<Agent> agent = OpenTrusting(platform.RootPEM());
      if (!agent) return 10;
      agent->reporting.enrollStep = [&](std::string_view step) {
        if (step == c.step) AwaitKill(progress);
      };
      const ipc::Response answer = Enroll(*agent, origin);
      std::fprintf(stderr, "enroll answered before the kill: %s\n", answer.message.c_str());
      return 11;
    });
    if (HasFatalFailure()) return;
    exchanged_before_kill[i] = exchanges() - before;
  }

  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.step);
    dir_ = static_cast<int>(i + 1);
    EXPECT_EQ(exchanged_before_kill[i], c.killed_run_exchanges);
    std::unique_ptr<Agent> agent = OpenTrusting(platform.RootPEM());
    ASSERT_TRUE(agent);
    const size_t before = exchanges();
    const ipc::Response again = Enroll(*agent, origin);
    EXPECT_EQ(again.ok, c.ok) << again.message;
    const std::string data = again.data ? base::json::Write(*again.data) : "";
    EXPECT_EQ(c.ok ? data : again.message, c.text);
    EXPECT_EQ(exchanges(), before) << "the second run exchanged a token";
    // Connected, or nothing connected and the operator told what to review.
    EXPECT_EQ(agent->Config().api_base, c.ok ? origin : "");
    EXPECT_EQ(agent->credentialPresent(origin), c.ok);
    std::lock_guard lock(agent->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent).pending_enrollment.has_value(), !c.ok);
  }
  EXPECT_EQ(exchanges(), 3u);
}

}  // namespace
}  // namespace corvane::agent::testing

// `corvane status` as text over the agent's own command handlers (in this process): the times of
// the schedule of an agent without a platform credential, which does no periodic work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "agent/commands/dispatch_test_util.h"
#include "agent/connection/credential_custody.h"
#include "base/json/reader.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/render.h"
#include "cmd/corvane/test_input.h"

namespace corvane::agent::testing {
namespace {

class StatusTextAgentTest : public CommandFixture {
 protected:
  // The client's `status` with `more` words, answered by the agent.
  std::string Status(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), more.begin(), more.end());
    cli::testing::TextInput in;
    std::ostringstream out, err;
    const cli::Connector connect = [this](std::string_view) -> cli::CallFunction {
      return [this](const base::Context&, std::string_view command,
                    const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
        ipc::Response answer = Send(command, payload.view());
        // The data the service writes as text reaches a client as the value it reads back.
        if (!answer.data_text.empty()) {
          answer.data = base::json::Parse(std::exchange(answer.data_text, {})).value();
        }
        return answer;
      };
    };
    EXPECT_EQ(cli::runWith(std::move(args), {in, out, err}, connect), 0) << err.str();
    return out.str();
  }

  // The text at `path` in the printed document: by default the `next` of the local scan.
  static std::string NextScan(const std::string& printed, std::vector<std::string_view> path = {
                                                              "schedule", "local_scan", "next"}) {
    auto doc = base::json::Parse(printed);
    if (!doc) return "<not JSON: " + printed + ">";
    const base::json::Value* at = &*doc;
    for (std::string_view key : path) at = at != nullptr ? at->Find(key) : nullptr;
    return at != nullptr && at->is_string() ? at->text() : "<none>";
  }
};

TEST_F(StatusTextAgentTest, ScansWaitForRegistration) {
  EXPECT_EQ(NextScan(Status()), cli::kWaitsForRegistration);
  // With --json the answer is the service's: the time itself.
  const std::string time = NextScan(Status({"--json"}));
  EXPECT_THAT(time, ::testing::MatchesRegex("[0-9]{4}-.*Z"));

  ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(config::fixtures::kPlatformAPI),
                                   base::SecretBuffer(std::string_view("crv_key.secret"))));
  EXPECT_EQ(NextScan(Status()), time) << "registered: the time comes";
}

// The state's copies of the scan times, which the same answer shows beside the schedule.
TEST_F(StatusTextAgentTest, StateScanTimesWaitForRegistration) {
  const std::vector<std::string_view> keys = {"next_scan", "next_managed_scan"};
  std::vector<std::string> times;
  for (std::string_view key : keys) {
    EXPECT_EQ(NextScan(Status(), {"state", key}), cli::kWaitsForRegistration) << key;
    times.push_back(NextScan(Status({"--json"}), {"state", key}));
    EXPECT_THAT(times.back(), ::testing::MatchesRegex("[0-9]{4}-.*Z")) << key;
  }

  ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(config::fixtures::kPlatformAPI),
                                   base::SecretBuffer(std::string_view("crv_key.secret"))));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(NextScan(Status(), {"state", keys[i]}), times[i]) << "registered: " << keys[i];
  }
}

}  // namespace
}  // namespace corvane::agent::testing

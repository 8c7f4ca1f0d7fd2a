// "assignments.refresh" against the fake platform: a manual poll gated to one per five seconds,
// and the due status reports sent whether or not the poll ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "agent/assignments/commands.h"
#include "agent/assignments/poll_test_util.h"
#include "testing/platform_routes.h"

namespace corvane::agent::testing {
namespace {

using corvane::testing::AssignmentStatusPath;
using corvane::testing::ServeAssignmentStatus;

// Requests go in through Agent::Handle, so these cases cover the command as a client meets it, not
// only the poll function behind it.
class RefreshCommandTest : public PollFixture {
 protected:
  ipc::Response Send(std::string_view command, std::string_view payload) {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    return agent_->Handle(base::Context::Background(), std::move(request));
  }
  // Gives -1 when the data, the field or an integer value is missing, so an expected 0 cannot be
  // met by an answer that left the wait out.
  static int64_t RetryAfter(const ipc::Response& answer) {
    if (!answer.data) return -1;
    const base::json::Value* wait = answer.data->Find("retry_after_seconds");
    return wait == nullptr ? -1 : wait->AsInt64().value_or(-1);
  }
  // Counts every report posted for assignment 1 so far, so a test compares it with an earlier
  // value.
  size_t Reports() {
    return platform_.Requests("POST", AssignmentStatusPath(AssignmentID(1))).size();
  }
};

TEST_F(RefreshCommandTest, PollsAtMostEveryFewSecondsAndAlwaysFlushes) {
  ServeAssignmentStatus(platform_, AssignmentID(1), {{.body = R"({"state":"seen","revision":1})"}});
  list_.SetList(ListBody({Proposal(1, 1)}), "\"v1\"");

  // An unknown field here and an empty payload further down both succeed: the command takes no
  // input.
  const ipc::Response first = Send("assignments.refresh", "{\"ignored\":true}");
  ASSERT_TRUE(first.ok) << first.code << ": " << first.message;
  EXPECT_EQ(RetryAfter(first), 0);
  EXPECT_EQ(ListRequests(), 1u);
  AssignmentsStatus view;
  ASSERT_TRUE(
      base::json::DecodeLenient(base::json::Marshal(*first.data->Find("assignments")), view));
  EXPECT_EQ(view.awaiting_approval, 1);

  // 1.5 s later the platform is not asked again, but a report queued meanwhile is sent.
  clock_.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(
      Send("assignments.reject", R"({"id":")" + AssignmentID(1) + R"(","reason":"no"})").ok);
  // Taken after the reject has returned, so the one extra report counted below can only have been
  // sent by the gated refresh.
  const size_t before = Reports();
  const ipc::Response gated = Send("assignments.refresh", "");
  ASSERT_TRUE(gated.ok) << gated.message;
  EXPECT_GT(RetryAfter(gated), 0);
  EXPECT_LE(RetryAfter(gated), 3);
  EXPECT_EQ(ListRequests(), 1u);
  EXPECT_EQ(Reports(), before + 1);
  EXPECT_FALSE(Records().at(0).pending_report.has_value());

  // Ten seconds is past the five-second gate, so this refresh polls again and the list count goes
  // from 1 to 2.
  clock_.Advance(std::chrono::seconds(10));
  const ipc::Response later = Send("assignments.refresh", "");
  ASSERT_TRUE(later.ok) << later.message;
  EXPECT_EQ(RetryAfter(later), 0);
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(RefreshCommandTest, BusyWhileWorkIsHeld) {
  // `work` stays held until the end of the test, so a command that waited for it would never
  // return; it has to answer "busy" at once, before any list request.
  const std::lock_guard work(agent_->work);
  const ipc::Response answer = Send("assignments.refresh", "");
  EXPECT_EQ(answer.code, "busy");
  EXPECT_EQ(answer.message, kRefreshBusy);
  EXPECT_EQ(ListRequests(), 0u);
}

}  // namespace
}  // namespace corvane::agent::testing

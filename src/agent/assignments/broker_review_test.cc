// The broker's review of an assignment approval against the real agent service behind the
// command server: the broker reads the record and its kept delegations with assignments.get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/assignments/assignments_test_util.h"
#include "broker/handler.h"
#include "impact/assignment.h"
#include "ipc/call.h"
#include "ipc/server_test_util.h"

namespace corvane::agent::testing {
namespace {

// The broker's way to the service: one ipc::Call per command.
class callForwarder final : public broker::Forwarder {
 public:
  callForwarder(std::string endpoint, ipc::ServerCheck check)
      : endpoint_(std::move(endpoint)), check_(std::move(check)) {}

  // Sends the broker's command and payload on unchanged, so the read made during a review passes
  // through the same command server and Agent::Handle as any other command.
  base::Result<ipc::Response> Call(const base::Context& ctx, std::string_view command,
                                   const base::SecretBuffer& payload) override {
    return ipc::Call(ctx, endpoint_, command, payload, check_);
  }

 private:
  std::string endpoint_;
  ipc::ServerCheck check_;
};

// Puts a TestServer in front of the fixture's agent, so that a review reads the records Bind
// placed in the cache. The clock is set to kNow before the agent opens, because Proposal dates its
// assignment around that instant and lets it expire an hour later.
class BrokerReviewTest : public AssignmentsFixture {
 protected:
  void SetUp() override {
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
    // The handler captures a raw pointer, so the agent must neither be reopened nor destroyed
    // while the server runs.
    Agent* agent = agent_.get();
    server_ = std::make_unique<ipc::testing::TestServer>(
        [agent](const base::Context& ctx, ipc::Request request) {
          return agent->Handle(ctx, std::move(request));
        });
  }
  void TearDown() override {
    // The server goes first, since its handler still points at the agent that the base TearDown
    // destroys.
    server_.reset();
    AssignmentsFixture::TearDown();
  }

  // Asks for the impact of an assignments.approve command with this JSON payload. The answer holds
  // either a refusal or the lines to show together with the pinned payload.
  broker::Impact Review(std::string_view payload) {
    broker::Handler handler;
    handler.Forward = std::make_shared<callForwarder>(server_->endpoint(), server_->check());
    ipc::Request request{
        .version = 1, .command = "assignments.approve", .payload = base::SecretBuffer(payload)};
    return handler.commandImpact(base::Context::Background(), request);
  }

  std::unique_ptr<ipc::testing::TestServer> server_;
};

TEST_F(BrokerReviewTest, ReadsTheRecordAndItsKeptDelegationsFromTheService) {
  // example.org is delegated in the fixture's configuration; other.example is not.
  assignments::Assignment proposal = Proposal(1, 3);
  proposal.dns_delegations = {
      {.domain = "example.org", .id = "del-1", .cname_target = "t1.dns.example"},
      {.domain = "other.example", .id = "del-2", .cname_target = "t2.dns.example"}};
  assignments::AssignmentRecord awaiting;
  awaiting.assignment = proposal;
  awaiting.state = "awaiting_approval";
  awaiting.received_at = kNow;
  // The superseded revision 2 shares the id and is bound first, so taking the first record with a
  // matching id would give the wrong one.
  assignments::AssignmentRecord older = awaiting;
  older.assignment.revision = 2;
  older.state = "superseded";
  Bind({older, awaiting});

  // The id goes in upper case and the revision as 0, yet the pinned payload must carry the
  // lower-case id and revision 3, the one whose lines were shown.
  std::string upper = AssignmentID(1);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const broker::Impact impact = Review(R"({"id":")" + upper + R"(","revision":0})");
  ASSERT_FALSE(impact.refusal.has_value())
      << impact.refusal->code << ": " << impact.refusal->message;
  // Only example.org counts as kept: the proposal lists both domains, but the configuration
  // delegates just that one.
  EXPECT_EQ(impact.lines, impact::DescribeAssignment({"example.org"}, proposal));
  EXPECT_EQ(impact.pinned, R"({"id":")" + AssignmentID(1) + R"(","revision":3})");
}

TEST_F(BrokerReviewTest, RefusesWhatTheServiceNoLongerAwaits) {
  struct Case {
    const char* what;
    std::vector<assignments::AssignmentRecord> records;
    std::string code, message;
  } cases[] = {
      {"rejected",
       {MakeRecord(1, "rejected", kNow, 3)},
       "conflict",
       "the dashboard assignment is rejected, not awaiting approval"},
      {"unknown",
       {},
       "unavailable",
       "the dashboard assignment could not be read for review; refresh the assignment list and "
       "try again"},
  };
  for (const Case& c : cases) {
    // Bind replaces the whole record list, so no row sees the records of the row before it.
    Bind(c.records);
    const broker::Impact impact = Review(R"({"id":")" + AssignmentID(1) + R"("})");
    ASSERT_TRUE(impact.refusal.has_value()) << c.what;
    EXPECT_EQ(impact.refusal->code, c.code) << c.what;
    EXPECT_EQ(impact.refusal->message, c.message) << c.what;
    // A refused review must not describe an assignment as well.
    EXPECT_TRUE(impact.lines.empty()) << c.what;
  }
}

}  // namespace
}  // namespace corvane::agent::testing

// The dispatcher behind the real command server: callers identified from their accounts,
// authorised by role, answered by Handle and audited.
#include <gtest/gtest.h>

#include <string>

#include "agent/commands/dispatch_test_util.h"
#include "ipc/call.h"
#include "ipc/server_test_util.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using platform::testing::ProgramAsOptions;

// S-1-22-1-N is the SID form for Unix user N and S-1-22-2-N the one for Unix group N, so these
// strings stand for uid 1000, gid 1000 and gid 27. The first must match what session.info reports
// as user_sid.
constexpr std::string_view kUser1000 = "S-1-22-1-1000";
constexpr std::string_view kGroup1000 = "S-1-22-2-1000";
constexpr std::string_view kSudoGroup = "S-1-22-2-27";

// Exit codes of a child's check.
enum Outcome { kAsExpected = 0, kNoAnswer = 1, kOtherAnswer = 2 };

// SetUp starts the server over the agent that the base fixture opened. Call speaks to it from the
// test process, while CallAs does so from a child process running as another account and reduces
// the answer to an Outcome, since a child hands back just a number.
class DispatchSocketTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Both lambdas below hold this raw pointer, so agent_ has to stay in place for as long as the
    // server runs; TearDown drops the server while agent_ is still alive.
    Agent* agent = agent_.get();
    server_ = std::make_unique<ipc::testing::TestServer>(
        [agent](const base::Context& ctx, ipc::Request request) {
          // The request is moved so that Handle owns the payload it has to wipe.
          return agent->Handle(ctx, std::move(request));
        },
        ipc::ServiceOptions([agent](const ipc::Caller& caller, const ipc::Request& request,
                                    const ipc::Response& response) {
          agent->AuditCaller(caller, request, response);
        }));
    // One exchange before any fork: the server is serving and every lazily built value of both
    // ends exists, so no child can be forked while another thread is half-way through building one.
    auto warm = Call("session.info");
    ASSERT_TRUE(warm.has_value()) << warm.error().message();
  }
  void TearDown() override { server_.reset(); }

  base::Result<ipc::Response> Call(std::string_view command) {
    return ipc::Call(base::Context::Background(), server_->endpoint(), command,
                     base::SecretBuffer(), server_->check());
  }

  // The account calls `command` from a program of its own and checks the answer's code (and,
  // for a success, `check` on its data).
  base::Result<int> CallAs(const ProgramAsOptions& options, std::string_view command,
                           std::string_view code,
                           const std::function<bool(const base::json::Value&)>& check = nullptr) {
    // There are two levels of failure: an error here means the child gave no result, while a
    // missing `answer` inside a good result means the child ran but got no reply.
    auto call = server_->CallAs(kUser1000, kGroup1000, options, command);
    if (!call) return base::Fail(call.error());
    if (!call->answer) return int{kNoAnswer};
    // Tests pass an empty `code` when they expect success.
    if (call->answer->code != code) return int{kOtherAnswer};
    // Missing data counts as a wrong answer, which also keeps `check` from being run on an empty
    // optional.
    if (check && !(call->answer->data && check(*call->answer->data))) return int{kOtherAnswer};
    return int{kAsExpected};
  }

  std::unique_ptr<ipc::testing::TestServer> server_;
};

// Empty options add no groups to the account. The refusal is "forbidden-account" here, while an
// administrator lacking elevation gets "forbidden", so the two codes must stay distinct.
TEST_F(DispatchSocketTest, AnOrdinaryAccountMayOnlyAskWhoItIs) {
  EXPECT_EQ(CallAs({}, "status", "forbidden-account"), kAsExpected);
  EXPECT_EQ(CallAs({}, "session.info", "",
                   [](const base::json::Value& data) {
                     return data.Find("role")->text() == "user" &&
                            data.Find("user_sid")->text() == kUser1000 &&
                            !data.Find("elevated")->bool_value();
                   }),
            kAsExpected);
}

TEST_F(DispatchSocketTest, AnAdministratorWithoutElevationReadsButCannotChange) {
  const ProgramAsOptions sudo{.groups = {std::string(kSudoGroup)}};
  // config.apply with an empty payload would be "invalid" if it reached the handler, so
  // "forbidden" also shows that the role is checked before the payload is decoded.
  EXPECT_EQ(CallAs(sudo, "config.apply", "forbidden"), kAsExpected);
  EXPECT_EQ(CallAs(sudo, "config.get", ""), kAsExpected);
  EXPECT_EQ(CallAs(sudo, "session.info", "",
                   [](const base::json::Value& data) {
                     return data.Find("role")->text() == "limited-admin";
                   }),
            kAsExpected);
}

TEST_F(DispatchSocketTest, AssignmentDecisionsNeedAnElevatedAdministrator) {
  const ProgramAsOptions sudo{.groups = {std::string(kSudoGroup)}};
  for (const char* command : {"assignments.approve", "assignments.reject", "assignments.dismiss"}) {
    EXPECT_EQ(CallAs(sudo, command, "forbidden"), kAsExpected) << command;
  }
  // Reading the list needs no elevation; the check asks just for a `status` key and leaves its
  // value open.
  EXPECT_EQ(CallAs(sudo, "assignments.list", "",
                   [](const base::json::Value& data) { return data.Find("status") != nullptr; }),
            kAsExpected);
  EXPECT_EQ(CallAs({}, "assignments.list", "forbidden-account"), kAsExpected);
}

TEST_F(DispatchSocketTest, RootReadsTheConfiguration) {
  auto answer = Call("config.get");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->ok) << answer->message;
  EXPECT_EQ(*answer->data, base::json::ToValue(agent_->Config()));
  // An unknown name is no transport failure: the call returns a value and the refusal is in its
  // code. The capital C alone makes the name unknown.
  auto unknown = Call("Config.get");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->code, "unsupported");
}

TEST_F(DispatchSocketTest, ConfigApplyRaisesTheRevisionOnDisk) {
  // The candidate keeps the live revision; applying it is what adds one, so both checks below
  // expect next.revision + 1.
  config::Config next = agent_->Config();
  next.certificates[0].friendly_name = "Public site";
  auto answer = ipc::Call(base::Context::Background(), server_->endpoint(), "config.apply",
                          base::SecretBuffer(config::EncodeIndented(next)), server_->check());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->ok) << answer->code << ": " << answer->message;
  EXPECT_EQ(agent_->Config().revision, next.revision + 1);
  // The file is decoded separately because the live configuration would look right even if nothing
  // had been saved.
  auto disk = config::DecodeStrict(Snapshot()[std::string(kConfigFile)]);
  ASSERT_TRUE(disk.has_value()) << disk.error().message();
  EXPECT_EQ(disk->revision, next.revision + 1);
  EXPECT_EQ(disk->certificates[0].friendly_name, "Public site");
}

TEST_F(DispatchSocketTest, ScheduleRunWithAnExtraKeyIsInvalid) {
  auto answer = ipc::Call(base::Context::Background(), server_->endpoint(), "schedule.run",
                          base::SecretBuffer(std::string_view(R"({"task":"renewal","now":true})")),
                          server_->check());
  // The extra key `now` is refused by strict decoding, and that refusal arrives as an ordinary
  // answer with ok false.
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->code, "invalid");
}

}  // namespace
}  // namespace corvane::agent

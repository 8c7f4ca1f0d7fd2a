// The assignments client over the agent's own command handlers (in this process, with a seeded
// assignment store), confirmations typed on a real pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/assignments/assignments_test_util.h"
#include "cmd/corvane/assignments.h"
#include "cmd/corvane/flows.h"
#include "cmd/corvane/test_input.h"
#include "ipc/server.h"
#include "platform/test_support.h"

namespace corvane::agent::testing {
namespace {

using assignments::AssignmentRecord;
using ::testing::HasSubstr;

// Runs the assignments client in this process against the agent's own command handlers, so one
// test covers both ends of the exchange without a pipe between them. SetUp fixes the clock and
// seeds two records; Run gives the client Call() as its transport, which turns each call into a
// request that agent_ handles, and captures the exit code and both output streams. The tests check
// the printed text and then, through Records(), what the store holds. Sub-commands change that
// shared store, so the order of steps within a test matters.
class AssignmentsClientTest : public AssignmentsFixture {
 protected:
  void SetUp() override {
    // Set first, so that whatever the base SetUp reads from clock_ is already kNow, the time the
    // seeded records carry.
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check Seed
    // would go on with an agent_ that may not be ready.
    if (HasFatalFailure()) return;
    Seed();
  }

  // One awaiting revision 2 of assignment 1 and an applied assignment 2.
  void Seed() {
    // The terminal test calls Seed again for each case, which puts assignment 1 back to awaiting
    // approval after a case that applied it.
    AssignmentRecord awaiting;
    awaiting.assignment = Proposal(1, 2);
    awaiting.state = "awaiting_approval";
    awaiting.received_at = kNow;
    AssignmentRecord applied = MakeRecord(2, "applied", kNow);
    applied.certificate_id = "web-2";
    applied.workflow_id = "wf-2";
    applied.config_revision = 3;
    Bind({awaiting, applied});
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.organization_id = kOrg;
  }

  // The client's calls answered by the agent for an elevated administrator.
  cli::CallFunction Call() {
    // The lambda captures this, so the function must not outlive the fixture. The caller's
    // identity travels in the context, not in the request.
    return [this](const base::Context& ctx, std::string_view command,
                  const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
      ipc::Caller admin;
      admin.role = ipc::RoleAdmin;
      admin.user_sid = "S-1-22-1-0";
      admin.image = "/usr/bin/corvane";
      ipc::Request request;
      request.version = 1;
      request.command = std::string(command);
      // The payload comes by const reference and cannot be moved from, so the request gets a
      // buffer of its own.
      request.payload = base::SecretBuffer(payload.view());
      return agent_->Handle(ipc::WithCaller(ctx, admin), std::move(request));
    };
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> words, platform::StandardInput& in) {
    std::ostringstream out, err;
    const int code =
        cli::runAssignments(base::Context::Background(), words, Call(), false, {in, out, err});
    return {code, out.str(), err.str()};
  }
  // For runs that need no answer typed: list, show, remove, reject, and an approve that names its
  // revision.
  Outcome Run(std::vector<std::string> words) {
    cli::testing::TextInput in;
    return Run(std::move(words), in);
  }
};

// The reject comes last because the list's count of 1, the hint at the end of show and the stale
// approval all need assignment 1 still awaiting.
TEST_F(AssignmentsClientTest, ListShowRejectRemove) {
  const Outcome list = Run({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("Dashboard assignments: available (organization " +
                                  std::string(kOrg) + "; last check "));
  EXPECT_THAT(list.out, HasSubstr("\nAuto-apply is off: "));
  EXPECT_THAT(list.out, HasSubstr(AssignmentID(1) + "  awaiting_approval   asg-1"));
  EXPECT_THAT(list.out, HasSubstr(AssignmentID(2) + "  applied             web-2"));
  EXPECT_TRUE(list.out.ends_with(
      "1 assignment(s) await approval: corvane assignments show ID, then approve ID or reject ID "
      "--reason TEXT\n"))
      << list.out;

  const Outcome show = Run({"show", AssignmentID(1)});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(
      show.out.starts_with("Assignment " + AssignmentID(1) + " (revision 2) - awaiting_approval\n"))
      << show.out;
  EXPECT_TRUE(
      show.out.ends_with("Approve exactly this revision with: corvane assignments approve " +
                         AssignmentID(1) + " --revision 2\n"))
      << show.out;

  const Outcome remove = Run({"remove", AssignmentID(2)});
  EXPECT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(remove.out, "Removed dashboard assignment " + AssignmentID(2) +
                            " from the list; list --all still shows it.\nCertificate web-2 and its "
                            "workflow stay configured until you delete the renewal.\n");

  // The record holds revision 2, so an approval naming 1 is refused and the record stays as it was
  // for the reject below.
  const Outcome stale = Run({"approve", AssignmentID(1), "--revision", "1"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_THAT(stale.err, ::testing::StartsWith("conflict: revision 1 was reviewed but "));

  const Outcome reject = Run({"reject", AssignmentID(1), "--reason", "not this quarter"});
  EXPECT_EQ(reject.code, 0) << reject.err;
  EXPECT_EQ(reject.out, "Rejected dashboard assignment " + AssignmentID(1) +
                            "; the dashboard will show: not this quarter\n");
  ASSERT_TRUE(Records().at(0).pending_report.has_value());
  EXPECT_EQ(Records().at(0).pending_report->report.reason, "not this quarter");
}

TEST_F(AssignmentsClientTest, ApprovalConfirmedOnTheTerminal) {
  struct Case {
    std::string typed;
    int code;
    std::string state;
  } cases[] = {{" Y \n", 0, "applied"}, {"n\n", 1, "awaiting_approval"}};
  // The answer is taken without its surrounding blanks and in either case: " Y " approves with
  // exit code 0, while "n" gives 1 and leaves the state alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Seed();
    auto terminal = platform::testing::PseudoTerminal::Open();
    ASSERT_TRUE(terminal.has_value()) << terminal.error().message();
    // Typed before the client starts: the terminal holds the line until it is read, so one thread
    // can play both sides.
    ASSERT_TRUE((*terminal)->Type(c.typed));
    const Outcome got = Run({"approve", AssignmentID(1)}, (*terminal)->console());
    EXPECT_EQ(got.code, c.code) << got.err;
    // The question goes to standard error, which leaves standard output to the record and the
    // result.
    EXPECT_THAT(got.err,
                HasSubstr("Approve revision 2 of this assignment and apply it now? [y/N] "));
    EXPECT_THAT(got.out, HasSubstr("Assignment " + AssignmentID(1) +
                                   " (revision 2) - "
                                   "awaiting_approval\n"));
    if (c.code == 0) {
      EXPECT_THAT(got.out, HasSubstr("Approved dashboard assignment " + AssignmentID(1) +
                                     ": certificate asg-1 and workflow "));
    } else {
      EXPECT_TRUE(got.out.ends_with("Not approved; nothing changed.\n"));
    }
    EXPECT_EQ(Records().at(0).state, c.state);
  }
}

}  // namespace
}  // namespace corvane::agent::testing

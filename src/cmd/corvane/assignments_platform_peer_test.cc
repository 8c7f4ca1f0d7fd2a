// `corvane assignments` as the built program against the real agent service registered with the
// fake platform (platform_agent_peer.h), which serves one proposal the service fetches through a
// real poll (`assignments refresh`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "assignments/records.h"
#include "base/clock.h"
#include "base/json/bind.h"
#include "cmd/corvane/peer_proposal.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "config/config.h"
#include "config/test_configs.h"
#include "testing/platform_routes.h"

namespace corvane::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the built client against a real service that polls a fake platform, following one
// proposal from the poll to a decision and its effects. SetUp prepares the configuration,
// publishes the proposal and refreshes until it awaits approval, so each test starts from revision
// 2 undecided. The tests then approve it, reject it or change the policy, and look for the result
// in the service's configuration or in the requests the platform received. Because the service
// works in the background, steps that may meet a "busy" answer are repeated.
constexpr std::string_view kPlatformPeerID = "5e8a1c3b-2d4f-4a6b-9c8d-7e6f5a4b3c21";

class AssignmentsPlatformPeerTest : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    // In place before the base SetUp, so that a status report the service sends early already
    // finds an answer.
    corvane::testing::ServeAssignmentStatus(platform_, kPlatformPeerID,
                                            {{.body = R"({"state":"rejected","revision":2})"}});
    // Nothing is proposed until the configuration holds what the proposal needs, or an early
    // poll of the service would find it invalid.
    list_.SetList(ListBody(false), "\"v1\"");
    PlatformAgentPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function; the steps below
    // need the service it brings up.
    if (IsSkipped() || HasFatalFailure()) return;

    // The organization account and the delegation the proposal names.
    config::Config current;
    ASSERT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), current));
    // Adding to the current configuration, rather than writing a fresh one, keeps the rest of it
    // as the service has it.
    current.accounts.push_back(config::fixtures::LetsEncryptAccount());
    current.delegations.push_back(config::fixtures::DelegationFor("example.org"));
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("base.json"), base::json::Marshal(current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("base.json")});
    ASSERT_EQ(applied.code, 0) << applied.err;
    // The tag moves from v1 to v2 together with the body: a poll that compares tags would take an
    // unchanged tag for an unchanged list. This must follow the apply above, which supplies the
    // account and delegation.
    list_.SetList(ListBody(true), "\"v2\"");

    // The service's own steps may hold its work for a moment ("busy"): ask again until the
    // proposal shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Exit code 0 alone is not enough, since a refresh can succeed without showing the proposal;
    // its row must be there in the awaiting state. With a pause of 200 ms, 30 seconds allow at
    // most about 150 tries.
    for (;;) {
      const ClientRun refreshed = Client({"assignments", "refresh"});
      if (refreshed.code == 0 && refreshed.out.find(std::string(kPlatformPeerID) +
                                                    "  awaiting_approval") != std::string::npos) {
        break;
      }
      // A fatal failure here ends SetUp, and the test body is then not run.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the proposal never showed: " << refreshed.out << refreshed.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The list document, with or without revision 2 of the one proposal.
  static std::string ListBody(bool proposed) {
    if (!proposed) return PeerProposalList({});
    return PeerProposalList({PeerProposal(kPlatformPeerID, 2)});
  }

  // The built client with its standard input on a fresh pseudo-terminal on which `typed` was
  // typed ahead: its exit code, standard output and standard error (the question, then any
  // refusal: a "busy" refusal is what err holds from there on, so that WhenNotBusy sees it).
  ClientRun OnTerminal(std::vector<std::string> args, std::string_view typed) {
    auto terminal = platform::testing::PseudoTerminal::Open();
    EXPECT_TRUE(terminal.has_value()) << terminal.error().message();
    // ASSERT macros return nothing and so cannot be used in a function that returns a value; each
    // EXPECT on a needed object is therefore followed by its own early return.
    if (!terminal) return {};
    // Typed ahead of the client's start; the terminal keeps the line until the client asks its
    // question.
    EXPECT_TRUE((*terminal)->Type(typed));
    // The session's controlling terminal is the pseudo-terminal; the shell makes it the
    // client's standard input.
    const std::string err_file = tmp_.Join("terminal.err");
    // After -c and the script, the next word becomes $0 and the rest "$@": the program, then the
    // endpoint and the arguments. The exec replaces the shell, so the exit code collected below is
    // the client's own. Standard error goes to a file because on the terminal it would mix with
    // standard output.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" < /dev/tty 2> " + err_file,
                                      kProgram, "--endpoint", Endpoint()};
    shell.insert(shell.end(), args.begin(), args.end());
    auto session =
        platform::testing::TerminalSession::Start(**terminal, "/bin/sh", shell, std::nullopt);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    if (!session) return {};
    ClientRun got;
    for (;;) {
      // Each line has kPatience to arrive; a failed read, at the end of the output or after that
      // wait, ends the loop. The newline is put back so that text can be compared as with Client.
      auto line = (*session)->ReadLine(kPatience);
      if (!line) break;
      got.out += *line + "\n";
    }
    auto code = (*session)->Wait();
    EXPECT_TRUE(code.has_value()) << code.error().message();
    // The -1 stands for a session without an exit code and matches no expected value.
    got.code = code ? *code : -1;
    got.err = testing::ReadText(err_file);
    // The question ends without a newline, so a refusal follows on the same line: "[y/N] busy: x"
    // is cut to "busy: x".
    if (const size_t busy = got.err.find("busy: "); busy != std::string::npos) {
      got.err.erase(0, busy);
    }
    return got;
  }

  // Both routes are built after the base class that holds platform_ and before SetUp runs, so they
  // exist by the time the service first asks.
  corvane::testing::AssignmentListRoute list_{platform_};
  corvane::testing::CapabilitiesRoute capabilities_{platform_};
};

// The steps build on one another: the reads, the refusals and the declined question must leave the
// proposal awaiting, or the approval after them would have nothing to approve. Removal comes last
// because it needs an applied record.
TEST_F(AssignmentsPlatformPeerTest, ReviewAndApproveTheServedProposal) {
  const std::string id(kPlatformPeerID);
  const ClientRun list = Client({"assignments", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("Dashboard assignments: available (organization " +
                                   std::string(kPeerOrganizationID) + "; last check "));
  EXPECT_THAT(list.out, HasSubstr(")\nAuto-apply is off: every dashboard assignment waits for a "
                                  "local administrator's approval.\nID "));
  EXPECT_THAT(list.out, HasSubstr(" STATE "));
  EXPECT_THAT(list.out, HasSubstr(id + "  awaiting_approval   asg-web"));
  EXPECT_THAT(list.out, EndsWith("1 assignment(s) await approval: corvane assignments show ID, "
                                 "then approve ID or reject ID --reason TEXT\n"));

  const ClientRun show = Client({"assignments", "show", id});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_THAT(show.out, StartsWith("Assignment " + id + " (revision 2) - awaiting_approval\n"));
  EXPECT_THAT(show.out, HasSubstr("  Issuer:        ACME account le-prod\n"));
  EXPECT_THAT(show.out, EndsWith("Approve exactly this revision with: corvane assignments "
                                 "approve " +
                                 id + " --revision 2\n"));

  // Refusals that leave the proposal awaiting.
  struct Refusal {
    // Code 2 covers command lines that cannot be used as given, such as --json without a revision
    // or an ID that is no UUID. Code 1 is for the well-formed request naming revision 1 while 2 is
    // on record.
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } refusals[] = {
      {{"approve", id}, 2, "assignments approve needs --revision N when it cannot ask"},
      {{"approve", id, "--json"}, 2, "assignments approve needs --revision N when it cannot ask"},
      {{"approve", id, "--revision", "0"},
       2,
       "--revision takes the assignment revision shown by: "},
      {{"approve", id, "--revision", "1"}, 1, "conflict: revision 1 was reviewed but "},
      {{"approve", "web", "--revision", "2"}, 2, "assignments approve requires the assignment ID"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"assignments"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    // Asked again while busy, since a passing "busy" would otherwise be compared with the refusal
    // expected here.
    const ClientRun got = ClientWhenNotBusy(args);
    const std::string line = fmt::format("{}", fmt::join(r.args, " "));
    EXPECT_EQ(got.code, r.code) << line << ": " << got.err;
    EXPECT_THAT(got.err, StartsWith(r.err_start)) << line;
  }

  // Confirmation on a terminal: "n" changes nothing, "y" approves the revision shown.
  const ClientRun declined = OnTerminal({"assignments", "approve", id}, "n\n");
  // Declining gives 1, not 0, so a caller can tell it from an approval.
  EXPECT_EQ(declined.code, 1) << declined.out;
  EXPECT_THAT(declined.out, StartsWith("Assignment " + id + " (revision 2) - awaiting_approval\n"));
  EXPECT_THAT(declined.out, EndsWith("Not approved; nothing changed.\n"));
  // The whole lambda is rerun after a busy answer, so each try gets a fresh terminal with "y"
  // typed ahead; the earlier answer was used up by the refused run.
  const ClientRun approved = testing::WhenNotBusy([&] {
    return OnTerminal({"assignments", "approve", id}, "y\n");
  });
  EXPECT_EQ(approved.code, 0) << approved.out;
  EXPECT_THAT(approved.out, HasSubstr("Approved dashboard assignment " + id +
                                      ": certificate asg-web and workflow "));

  config::Config after;
  // Read back from the service, to show that the approval changed the configuration and not just
  // the record's state.
  ASSERT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), after));
  const auto certificate =
      std::ranges::find(after.certificates, std::string("asg-web"), &config::Certificate::id);
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(certificate, after.certificates.end());
  EXPECT_EQ(certificate->domains, std::vector<std::string>{"example.org"});

  const ClientRun removed = Client({"assignments", "remove", id});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed dashboard assignment " + id +
                             " from the list; list --all still shows it.\nCertificate asg-web and "
                             "its workflow stay configured until you delete the renewal.\n");
  const ClientRun listed = Client({"assignments", "list"});
  // The ID must be missing from the whole text, although the certificate it brought stays
  // configured.
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(id)));
}

TEST_F(AssignmentsPlatformPeerTest, RejectReasonReachesThePlatform) {
  const std::string id(kPlatformPeerID);
  const ClientRun rejected = Client({"assignments", "reject", id, "--reason", "not this quarter"});
  EXPECT_EQ(rejected.code, 0) << rejected.err;
  EXPECT_EQ(rejected.out, "Rejected dashboard assignment " + id +
                              "; the dashboard will show: not this quarter\n");

  // The main loop sends the report once woken; a refresh sends the due reports too. The poll
  // already reported the proposal as awaiting approval; the rejection follows that report.
  const std::string path = corvane::testing::AssignmentStatusPath(id);
  // Searches every report for this assignment, because the awaiting one went to the same path
  // earlier. The match is returned by value, as the parsed body lives only for one turn of the
  // loop. A body that does not parse fails the test but does not stop the search.
  const auto rejection = [&]() -> std::optional<base::json::Value> {
    for (const corvane::testing::FakeRequest& r : platform_.Requests("POST", path)) {
      auto body = base::json::Parse(r.body);
      EXPECT_TRUE(body.has_value()) << r.body;
      const base::json::Value* state = body ? body->Find("state") : nullptr;
      if (state != nullptr && state->text() == "rejected") return *body;
    }
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The refresh's own result is ignored: a busy answer just means another turn. Running out of
  // time ends the loop quietly, and the assertion after it reports the failure.
  while (!rejection() && std::chrono::steady_clock::now() < deadline) {
    (void)Client({"assignments", "refresh"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Looks once more, so a report that arrived during the last pause still counts.
  const std::optional<base::json::Value> body = rejection();
  ASSERT_TRUE(body.has_value()) << "no rejection report reached the platform";
  ASSERT_NE(body->Find("reason"), nullptr) << base::json::Write(*body);
  EXPECT_EQ(body->Find("reason")->text(), "not this quarter");
  ASSERT_NE(body->Find("revision"), nullptr) << base::json::Write(*body);
  // Revision 2 is the one served; a value that is not an integer becomes -1 and fails the
  // comparison.
  EXPECT_EQ(body->Find("revision")->AsInt64().value_or(-1), 2);
}

TEST_F(AssignmentsPlatformPeerTest, AutoApplyPolicyForTheReportedOrganization) {
  // Accepted here because the refresh in SetUp has already told the service its organization;
  // without one the same command exits with 1.
  const ClientRun on = Client({"assignments", "policy", "--auto-apply", "on"});
  ASSERT_EQ(on.code, 0) << on.err;

  // Kept in a named value because Find returns pointers into it, and block is used for several
  // lines.
  const base::json::Value config = CurrentConfig();
  const base::json::Value* block = config.Find("dashboard_assignments");
  ASSERT_NE(block, nullptr) << base::json::Write(config);
  ASSERT_NE(block->Find("auto_apply"), nullptr);
  EXPECT_TRUE(block->Find("auto_apply")->bool_value());
  ASSERT_NE(block->Find("organization_id"), nullptr);
  // The policy is stored together with the organization and the platform origin it was turned on
  // for, not as a bare switch.
  EXPECT_EQ(block->Find("organization_id")->text(), kPeerOrganizationID);
  ASSERT_NE(block->Find("api_base"), nullptr);
  EXPECT_EQ(block->Find("api_base")->text(), platform_.Origin());

  const ClientRun shown = Client({"assignments", "policy"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, StartsWith("Auto-apply is ON"));

  const ClientRun off = Client({"assignments", "policy", "--auto-apply", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  // Turning the policy off removes the whole block instead of storing false, so a missing block
  // means off.
  EXPECT_EQ(CurrentConfig().Find("dashboard_assignments"), nullptr);
}

}  // namespace
}  // namespace corvane::cli

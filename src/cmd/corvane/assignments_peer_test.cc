// `corvane assignments` as the built program against the real agent service of a fresh data
// directory, which has no platform connection and so no assignment yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "cmd/corvane/agent_peer.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;

// Runs the built client as a separate process against a service that has heard from no platform,
// and pins the exit code and text it gives in that state. Client starts the program with the given
// arguments and CurrentConfig shows what the service's configuration holds afterwards. The first
// test walks a table of empty answers and refusals, then turns the policy off and lists as JSON;
// the second stops the service and checks how the client reports that.
constexpr std::string_view kID = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e01";
constexpr std::string_view kOff =
    "Auto-apply is off: every dashboard assignment waits for a local administrator's approval.\n";

TEST_F(AgentPeerTest, AssignmentsOfAnAgentWithoutPlatform) {
  const std::string id(kID);
  // Shared by show and reject; the answer to remove also mentions the revision, so its row spells
  // the text out.
  const std::string not_found =
      "not-found: no dashboard assignment with that id is known to this agent\n";
  // Code 2 goes with a command line that cannot be used as given, 1 with a well-formed request
  // that is refused, such as turning the policy on before an organization is known.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"assignments", "list"},
       0,
       "Dashboard assignments: not checked yet (is the agent enrolled?)\n" + std::string(kOff) +
           "No assignments.\n",
       ""},
      {{"assignments", "policy"}, 0, std::string(kOff), ""},
      {{"assignments", "policy", "--auto-apply", "on"},
       1,
       "",
       "the platform has not reported this agent's organization yet; wait for a successful check "
       "(corvane assignments refresh) and retry\n"},
      {{"assignments", "policy", "--auto-apply", "maybe"}, 2, "", "--auto-apply takes on or off\n"},
      {{"assignments", "show", id}, 1, "", not_found},
      {{"assignments", "reject", id, "--reason", "no"}, 1, "", not_found},
      {{"assignments", "remove", id},
       1,
       "",
       "not-found: no dashboard assignment with that id and revision is known to this agent\n"},
      {{"assignments", "approve", id},
       2,
       "",
       "assignments approve needs --revision N when it cannot ask for confirmation (no terminal, "
       "or --json): review the proposal with: corvane assignments show " +
           id + ", then run the approve command it prints\n"},
      {{"assignments", "show", "web"},
       2,
       "",
       "assignments show requires the assignment ID (a UUID shown by: corvane assignments list)\n"},
  };
  for (const Case& c : cases) {
    const ClientRun got = Client(c.args);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(got.code, c.code) << line << ": " << got.err;
    EXPECT_EQ(got.out, c.out) << line;
    EXPECT_EQ(got.err, c.err) << line;
  }
  // No row may have written the block, the refused "on" included.
  EXPECT_EQ(CurrentConfig().Find("dashboard_assignments"), nullptr);

  // Turning the policy off is a configuration change of its own.
  const int64_t revision = CurrentConfig().Find("revision")->AsInt64().value_or(-1);
  const ClientRun off = Client({"assignments", "policy", "--auto-apply", "off", "--json"});
  EXPECT_EQ(off.code, 0) << off.err;
  // The JSON answer leaves out organization_id and api_base, which are empty while the policy is
  // off.
  EXPECT_EQ(off.out, "{\"policy\":{\"auto_apply\":false}}\n");
  EXPECT_EQ(CurrentConfig().Find("revision")->AsInt64().value_or(-1), revision + 1);

  const ClientRun listed = Client({"assignments", "list", "--all", "--json"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  auto view = base::json::Parse(listed.out);
  ASSERT_TRUE(view.has_value()) << listed.out;
  // The same state that the text list words as "not checked yet".
  EXPECT_EQ(view->Find("status")->text(), "unknown");
}

TEST_F(AgentPeerTest, AssignmentsWithTheServiceStopped) {
  // Stops the service early. The test framework calls TearDown again after the body, so it has to
  // bear running twice.
  TearDown();
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"assignments", "list"};
    if (json) args.push_back("--json");
    const ClientRun got = Client(args);
    EXPECT_EQ(got.code, 3) << got.err;
    // With --json the failure is an object on standard output, where a script reads its answer;
    // otherwise it is text on standard error. The exit code is 3 both ways.
    if (json) {
      EXPECT_THAT(got.out, HasSubstr("\"ok\":false"));
    } else {
      EXPECT_EQ(got.err, kUnavailable);
    }
  }
}

}  // namespace
}  // namespace corvane::cli

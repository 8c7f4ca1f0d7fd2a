// The assignment commands in-process against a scripted service stand-in: argument handling,
// the calls sent, confirmation, the policy's configuration cycle and the text layouts.
#include "cmd/corvane/assignments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

#include "cmd/corvane/entry.h"
#include "cmd/corvane/test_input.h"
#include "ipc/call.h"

namespace corvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the assignment commands through runAssignmentsWith and the text printers directly, with no
// agent process or terminal. A test fills a Service with answers, RunWords passes its call
// function and a fixed yes or no to the command, and the returned Outcome is compared with what
// the Service logged. Answers have to be queued before the run, because the command asks for them
// while it runs. The table tests build a new Service for each case, so neither the log nor a
// partly used queue carries over. Payloads are compared as text, so the order and spacing of JSON
// members matter.
constexpr std::string_view kAssignmentID = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e01";
constexpr std::string_view kOrg = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";

// Bad fixture JSON is reported here together with its text and does not stop the test. The
// response then still says ok but holds no data, so later failures in that case may only follow
// from this one.
ipc::Response Ok(std::string_view data) {
  ipc::Response r{.ok = true, .code = "", .message = "", .data = std::nullopt};
  auto parsed = base::json::Parse(data);
  EXPECT_TRUE(parsed) << data;
  if (parsed) r.data = std::move(*parsed);
  return r;
}

// A refusal is an answer from a reached service, unlike Service::down, where the call itself
// fails. The commands print it as code, colon, message: Refused("conflict", "third") is expected
// on standard error as "conflict: third".
ipc::Response Refused(std::string code, std::string message) {
  return ipc::Response{
      .ok = false, .code = std::move(code), .message = std::move(message), .data = std::nullopt};
}

// A record of kAssignmentID at `revision` in `state`, with `more` members added to the record.
std::string Record(int revision, std::string_view state, std::string_view more = "") {
  // The text of `more` lands behind received_at in the outer object, so it must be empty or start
  // with a comma, as in `,"reason":"template gone"`. Doubled braces are fmt's escape for a single
  // one. The member unknown_member sits inside the assignment to show that the reader accepts
  // members it does not know.
  return fmt::format(
      R"({{"assignment":{{"id":"{}","revision":{},"organization_id":"{}",)"
      R"("template":{{"id":"generic-pem","version":"1.0.0"}},"variables":{{"path":"/etc/x"}},)"
      R"("certificate":{{"id":"web","domains":["a.example","b.example"]}},)"
      R"("issuer":{{"kind":"acme","account_id":"le"}},"unknown_member":1}},)"
      R"("state":"{}","received_at":"2026-05-01T12:00:00Z"{}}})",
      kAssignmentID, revision, kOrg, state, more);
}

// The service stand-in: each command answers from its own queue, whose last answer repeats.
struct Service {
  // The transparent std::less<> lets find() take the command as a string_view without building a
  // std::string first.
  std::map<std::string, std::deque<ipc::Response>, std::less<>> answers;
  std::vector<std::string> calls;  // "<command> <payload>"
  // While set, each call fails with the agent-unavailable error and the queues stay untouched.
  bool down = false;

  // The returned function holds a pointer to this Service, so the Service must outlive it and must
  // not be moved in the meantime. RunWords keeps to this by using the function within a single
  // run.
  CallFunction call() {
    return [this](const base::Context&, std::string_view command,
                  const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
      // Logged before anything can fail, so calls that are refused or find the service down are
      // counted too. A command without a payload leaves the space at the end, which is why the
      // refresh case expects "assignments.refresh " with a trailing blank.
      calls.push_back(std::string(command) + " " + std::string(payload.view()));
      if (down) return base::Fail(ipc::kErrLocalAgentUnavailable);
      auto it = answers.find(command);
      // A command nobody scripted gets a refusal with a code of its own, so an unexpected call
      // shows up in the test's exit code and error text instead of reading from an empty queue.
      if (it == answers.end() || it->second.empty()) return Refused("unexpected", "no answer");
      // Copied before the pop below, which destroys the front element.
      ipc::Response r = it->second.front();
      // The last answer stays in the queue. With {conflict, conflict, accepted} the first three
      // calls get those in turn, and a fourth would get accepted again; with a single answer the
      // number of calls does not matter.
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    };
  }
};

struct Outcome {
  int code;
  std::string out, err;
  std::vector<std::string> prompts;
};

// The defaults describe a run without a terminal and with text output. `agree` has an effect only
// if the command really asks, which Outcome::prompts shows.
Outcome RunWords(Service& service, std::vector<std::string> words, bool json = false,
                 bool interactive = false, bool agree = false) {
  testing::TextInput in;
  std::ostringstream out, err;
  std::vector<std::string> prompts;
  const ConfirmFunction confirm = [&](std::string_view prompt) {
    // The prompt arrives as a view, so its text is copied to remain valid after the run.
    prompts.emplace_back(prompt);
    return agree;
  };
  const int code = runAssignmentsWith(base::Context::Background(), words, service.call(),
                                      interactive, confirm, json, {in, out, err});
  return {code, out.str(), err.str(), prompts};
}

// Held as std::string so that the expected texts below can be joined with + and compared directly.
const std::string kHelp(kAssignmentsHelp);
const std::string kID_(kAssignmentID);

// Wrong words must end with exit code 2 before the service is contacted. Help that was asked for
// goes to standard output with code 0; no words at all also print it there but with code 2, and an
// unknown word sends it to standard error.
TEST(AssignmentsCommandTest, WordsRefusedBeforeAnyCall) {
  const std::string needs_id =
      "assignments show requires the assignment ID (a UUID shown by: corvane assignments list)\n";
  // Expected when approve has no revision and cannot ask. The row with --revision -1 expects this
  // same text, so -1 counts as an absent option, while 0 and -3 are reported as bad revisions.
  const std::string needs_revision =
      "assignments approve needs --revision N when it cannot ask for confirmation (no terminal, "
      "or --json): review the proposal with: corvane assignments show " +
      kID_ + ", then run the approve command it prints\n";
  const std::string bad_revision =
      "--revision takes the assignment revision shown by: corvane assignments show " + kID_ + "\n";
  // The ID rows cover a missing ID, a word that is no UUID and a UUID with one digit too many. An
  // extra word after a valid ID gives the help instead of the ID message.
  struct Case {
    std::vector<std::string> words;
    bool json;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, false, 2, kHelp, ""},
      {{"help"}, false, 0, kHelp, ""},
      {{"--help"}, false, 0, kHelp, ""},
      {{"nope"}, false, 2, "", kHelp},
      {{"list", "extra"}, false, 2, "", kHelp},
      {{"list", "--bogus"}, false, 2, "", kHelp},
      {{"policy", "x"}, false, 2, "", kHelp},
      {{"policy", "--auto-apply", "maybe"}, false, 2, "", "--auto-apply takes on or off\n"},
      {{"show"}, false, 2, "", needs_id},
      {{"show", "web-1"}, false, 2, "", needs_id},
      {{"show", kID_ + "0"}, false, 2, "", needs_id},
      {{"show", kID_, "extra"}, false, 2, "", kHelp},
      {{"show", "--x", kID_}, false, 2, "", "", /* parser line + help, checked below */},
      {{"approve", kID_}, false, 2, "", needs_revision},
      {{"approve", kID_}, true, 2, "", needs_revision},
      {{"approve", kID_, "--revision", "-1"}, false, 2, "", needs_revision},
      {{"approve", kID_, "--revision", "0"}, false, 2, "", bad_revision},
      {{"approve", kID_, "--revision", "-3"}, false, 2, "", bad_revision},
  };
  for (const Case& c : cases) {
    Service service;
    const Outcome got = RunWords(service, c.words, c.json);
    const std::string line = fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(got.code, c.code) << line;
    EXPECT_EQ(got.out, c.out) << line;
    // Picks out the row whose error text starts with a line from the option parser, marked by code
    // 2 with both texts empty. The row without words also has code 2 and an empty err, but its out
    // holds the help, so it takes the exact comparison below.
    if (c.err.empty() && c.code == 2 && c.out.empty()) {
      EXPECT_TRUE(got.err.ends_with(kHelp)) << line;
      // Ending with the help is also true of the help alone, so the length shows that something
      // was printed before it.
      EXPECT_GT(got.err.size(), kHelp.size()) << line << ": the parser's line is missing";
    } else {
      EXPECT_EQ(got.err, c.err) << line;
    }
    EXPECT_THAT(service.calls, IsEmpty()) << line;
    EXPECT_THAT(got.prompts, IsEmpty()) << line;
  }
}

// Each case makes exactly one call: a pinned approve does not fetch the record first, and a
// refusal is not retried.
TEST(AssignmentsCommandTest, CallsAndTexts) {
  std::string upper(kAssignmentID);
  // std::toupper is undefined for negative values, hence the cast to unsigned char. Digits and
  // hyphens stay as they are, so only the hexadecimal letters of the ID change.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Starts with a comma because it is appended to a record that already has members; job_id can be
  // added behind it in the same way.
  const std::string applied_more =
      R"(,"decided_by":"administrator","certificate_id":"web","workflow_id":"wf-web",)"
      R"("config_revision":12)";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    const char* command;
    ipc::Response answer;
    // Empty leaves the text of the call unchecked; the number of calls is still compared.
    std::string call;  // the one call expected
    int code;
    std::string out_part;  // empty: nothing on standard output
    std::string err;
  } cases[] = {
      {"show in upper case is sent in lower case",
       {"show", upper},
       "assignments.get",
       Ok(Record(3, "awaiting_approval")),
       "assignments.get {\"id\":\"" + kID_ + "\"}",
       0,
       "Approve exactly this revision with: corvane assignments approve " + kID_ +
           " --revision 3\n",
       ""},
      {"show takes the ID after its options",
       {"show", "--", kID_},
       "assignments.get",
       Ok(Record(3, "applied")),
       "assignments.get {\"id\":\"" + kID_ + "\"}",
       0,
       "Assignment " + kID_ + " (revision 3) - applied\n",
       ""},
      {"reject with a reason",
       {"reject", kID_, "--reason", "not this quarter"},
       "assignments.reject",
       Ok(Record(3, "rejected", R"(,"reason":"not this quarter")")),
       "assignments.reject {\"id\":\"" + kID_ + "\",\"reason\":\"not this quarter\"}",
       0,
       "Rejected dashboard assignment " + kID_ + "; the dashboard will show: not this quarter\n",
       ""},
      {"reject without a reason sends an empty one",
       {"reject", kID_},
       "assignments.reject",
       Ok(Record(3, "rejected")),
       "assignments.reject {\"id\":\"" + kID_ + "\",\"reason\":\"\"}",
       0,
       "Rejected",
       ""},
      {"remove of an applied assignment",
       {"remove", kID_},
       "assignments.dismiss",
       Ok(Record(3, "applied", applied_more)),
       "assignments.dismiss {\"id\":\"" + kID_ + "\"}",
       0,
       "Removed dashboard assignment " + kID_ +
           " from the list; list --all still shows it.\nCertificate web and its workflow stay "
           "configured until you delete the renewal.\n",
       ""},
      {"approve of a pinned revision queues a job",
       {"approve", kID_, "--revision", "3"},
       "assignments.approve",
       Ok(Record(3, "applying", applied_more + R"(,"job_id":"job-7")")),
       "assignments.approve {\"id\":\"" + kID_ + "\",\"revision\":3}",
       0,
       "Approved dashboard assignment " + kID_ +
           ": certificate web and workflow wf-web added at configuration revision 12.\nIssuance "
           "queued as job job-7; follow it with: corvane jobs get job-7 --json\n",
       ""},
      {"approve applied without a job",
       {"approve", kID_, "--revision", "3"},
       "assignments.approve",
       Ok(Record(3, "applied", applied_more)),
       "",
       0,
       "Issuance follows the renewal schedule; start it now with: corvane certificates issue "
       "web\n",
       ""},
      {"approve that failed",
       {"approve", kID_, "--revision", "3"},
       "assignments.approve",
       Ok(Record(3, "failed", R"(,"reason":"template gone")")),
       "",
       1,
       "The assignment failed: template gone\n",
       ""},
      {"a stale revision",
       {"approve", kID_, "--revision", "2"},
       "assignments.approve",
       Refused("conflict", "revision 2 was reviewed but revision 3 is awaiting"),
       "",
       1,
       "",
       "conflict: revision 2 was reviewed but revision 3 is awaiting\n"},
      {"refresh with extra words",
       {"refresh", "extra"},
       "assignments.refresh",
       Ok(R"({"assignments":{"status":"unsupported"},"retry_after_seconds":3})"),
       "assignments.refresh ",
       0,
       "The platform was asked recently; showing the cached list (retry in 3 s).\nDashboard "
       "assignments: this Corvane platform does not offer them yet\n",
       ""},
      {"list --all",
       {"list", "--all"},
       "assignments.list",
       Ok(R"({"status":"pending"})"),
       "assignments.list {\"all\":true}",
       0,
       "Dashboard assignments: unavailable until an administrator approves this agent",
       ""},
      {"an answer that does not fit",
       {"list"},
       "assignments.list",
       Ok(R"({"live":"many"})"),
       "assignments.list {\"all\":false}",
       1,
       "",
       "invalid service response for assignments.list\n"},
  };
  for (const Case& c : cases) {
    Service service;
    // Only the command named by the case has an answer. If the code sent another one, it would
    // receive the "unexpected" refusal and the case would fail.
    service.answers[c.command] = {c.answer};
    const Outcome got = RunWords(service, c.words);
    EXPECT_EQ(got.code, c.code) << c.what << ": " << got.err;
    // HasSubstr with an empty string matches any output, so a case that expects none needs an
    // exact comparison.
    if (c.out_part.empty()) {
      EXPECT_EQ(got.out, "") << c.what;
    } else {
      EXPECT_THAT(got.out, HasSubstr(c.out_part)) << c.what;
    }
    EXPECT_EQ(got.err, c.err) << c.what;
    // ASSERT, because calls[0] below must exist. A failure here leaves the test function, so the
    // remaining cases do not run.
    ASSERT_EQ(service.calls.size(), 1u) << c.what;
    if (!c.call.empty()) {
      EXPECT_EQ(service.calls[0], c.call) << c.what;
    }
  }
}

TEST(AssignmentsCommandTest, FailuresAsTextOrJSON) {
  // An agent that cannot be reached ends the command with code 3, a refusal from one that answered
  // with code 1. With JSON the failure is written to standard output and standard error stays
  // empty; as text it is the other way round.
  struct Case {
    bool down;
    bool json;
    int code;
    std::string out, err;
  } cases[] = {
      {false, false, 1, "", "forbidden: "},
      {false, true, 1, R"({"message":")", ""},
      {true, false, 3, "", "local agent"},
      {true, true, 3, R"("ok":false})", ""},
  };
  for (const Case& c : cases) {
    Service service;
    service.down = c.down;
    service.answers["assignments.reject"] = {Refused("invalid", "nope")};
    const Outcome got = RunWords(service, {"reject", std::string(kAssignmentID)}, c.json);
    EXPECT_EQ(got.code, c.code) << c.down << c.json;
    if (c.out.empty()) {
      EXPECT_EQ(got.out, "");
      EXPECT_FALSE(got.err.empty());
    } else {
      EXPECT_THAT(got.out, HasSubstr(c.out));
      EXPECT_EQ(got.err, "");
    }
  }
}

// Without --revision on a terminal, approve fetches and prints the record, asks once, and sends
// the approval if the answer is yes.
TEST(AssignmentsCommandTest, InteractiveApproval) {
  for (const bool agree : {true, false}) {
    Service service;
    // No revision is given in the words, so the 4 in the prompt and in the approve payload has to
    // come from this answer. That ties the approval to the revision the administrator was shown.
    service.answers["assignments.get"] = {Ok(Record(4, "awaiting_approval"))};
    service.answers["assignments.approve"] = {Ok(Record(4, "applied"))};
    const Outcome got = RunWords(service, {"approve", kID_}, false, true, agree);
    EXPECT_THAT(got.prompts,
                ElementsAre("Approve revision 4 of this assignment and apply it now? [y/N] "));
    EXPECT_THAT(got.out, HasSubstr("Assignment " + kID_ + " (revision 4) - awaiting_approval\n"));
    if (agree) {
      EXPECT_EQ(got.code, 0);
      EXPECT_THAT(service.calls,
                  ElementsAre("assignments.get {\"id\":\"" + kID_ + "\"}",
                              "assignments.approve {\"id\":\"" + kID_ + "\",\"revision\":4}"));
    } else {
      EXPECT_EQ(got.code, 1);
      EXPECT_TRUE(got.out.ends_with("Not approved; nothing changed.\n"));
      // The single call is the fetch of the record; declining must not send anything more.
      EXPECT_EQ(service.calls.size(), 1u);
    }
  }
}

// The output is rebuilt from the parsed record, not passed through. unknown_member disappears,
// while some members missing from the answer appear with defaults: key_type as "", auto_renew as
// null, validity_days as 0 and created_at as the zero time. Others that are unset, such as job_id,
// are left out.
TEST(AssignmentsCommandTest, JSONHoldsTheDeclaredMembersInOrder) {
  Service service;
  service.answers["assignments.get"] = {Ok(Record(3, "awaiting_approval"))};
  const Outcome got = RunWords(service, {"show", kID_}, true);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out,
            R"({"assignment":{"id":")" + kID_ + R"(","revision":3,"organization_id":")" +
                std::string(kOrg) +
                R"(","template":{"id":"generic-pem","version":"1.0.0"},)"
                R"("variables":{"path":"/etc/x"},"certificate":{"id":"web","name":"",)"
                R"("domains":["a.example","b.example"],"key_type":"","auto_renew":null,)"
                R"("validity_days":0,"ip_addresses":[]},"issuer":{"kind":"acme","ca_id":"",)"
                R"("account_id":"le"},"issue_now":false,"note":"",)"
                R"("created_at":"0001-01-01T00:00:00Z","created_by":"",)"
                R"("expires_at":"0001-01-01T00:00:00Z"},"state":"awaiting_approval",)"
                R"("received_at":"2026-05-01T12:00:00Z"})"
                "\n");
}

TEST(AssignmentsPolicyTest, Setting) {
  const std::string list_with_org =
      R"({"status":"available","organization_id":")" + std::string(kOrg) + R"("})";
  // Has no dashboard_assignments member, so in the "on" cases that part of the applied
  // configuration must have been added by the command, with this api_base copied into it.
  const std::string config = R"({"revision":4,"api_base":"https://platform.example"})";
  const std::string applied_on =
      R"({"revision":5,"api_base":"https://platform.example","dashboard_assignments":)"
      R"({"auto_apply":true,"organization_id":")" +
      std::string(kOrg) + R"(","api_base":"https://platform.example"}})";
  // A conflict makes the command try again, up to three applies in all. Any other refusal, such as
  // "locked", ends it after the first.
  const ipc::Response conflict = Refused("conflict", "the configuration changed");
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string list;
    // For three conflicts the last one has a different message, so the expected "conflict: third"
    // shows that the final refusal is the one reported.
    std::deque<ipc::Response> applies;
    int code;
    std::string out_part, err;
    // Zero where the organization is unknown: turning the policy on stops before anything is
    // applied, even though an accepting answer is queued. Turning it off needs no organization and
    // goes ahead with the same status.
    size_t apply_calls;
  } cases[] = {
      {"on",
       {"policy", "--auto-apply", "ON"},
       list_with_org,
       {Ok(applied_on)},
       0,
       "Auto-apply is ON: assignments from organization " + std::string(kOrg) +
           " at https://platform.example are applied without local approval.",
       "",
       1},
      {"two conflicts, then accepted",
       {"policy", "--auto-apply", "yes"},
       list_with_org,
       {conflict, conflict, Ok(applied_on)},
       0,
       "Auto-apply is ON",
       "",
       3},
      {"three conflicts",
       {"policy", "--auto-apply", "on"},
       list_with_org,
       {conflict, conflict, Refused("conflict", "third")},
       1,
       "",
       "conflict: third\n",
       3},
      {"another refusal ends at once",
       {"policy", "--auto-apply", "on"},
       list_with_org,
       {Refused("locked", "the configuration is locked")},
       1,
       "",
       "locked: the configuration is locked\n",
       1},
      {"organization not reported",
       {"policy", "--auto-apply", "true"},
       R"({"status":"unknown"})",
       {Ok(applied_on)},
       1,
       "",
       "the platform has not reported this agent's organization yet; wait for a successful check "
       "(corvane assignments refresh) and retry\n",
       0},
      {"off",
       {"policy", "--auto-apply", "off"},
       R"({"status":"unknown"})",
       {Ok(config)},
       0,
       "Auto-apply is off: every dashboard assignment waits for a local administrator's "
       "approval.\n",
       "",
       1},
  };
  for (const Case& c : cases) {
    Service service;
    service.answers["assignments.list"] = {Ok(c.list)};
    // The one answer repeats, so each read of the configuration within a case gets revision 4.
    service.answers["config.get"] = {Ok(config)};
    service.answers["config.apply"] = c.applies;
    const Outcome got = RunWords(service, c.words);
    EXPECT_EQ(got.code, c.code) << c.what << ": " << got.err;
    EXPECT_THAT(got.out, HasSubstr(c.out_part)) << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
    size_t applies = 0;
    for (const std::string& call : service.calls) {
      // The space in the prefix ends the command name, so the test does not match a longer command
      // that begins the same way.
      if (!call.starts_with("config.apply ")) continue;
      ++applies;
      // words[2] is the value behind --auto-apply. The table spells "on" in several ways (ON, yes,
      // on, true) but "off" in one, so comparing with "off" is enough.
      const bool on = c.words[2] != "off";
      if (on) {
        EXPECT_THAT(call,
                    HasSubstr(R"("dashboard_assignments":{"auto_apply":true,)"
                              R"("organization_id":")" +
                              std::string(kOrg) + R"(","api_base":"https://platform.example"})"))
            << c.what;
      } else {
        EXPECT_THAT(call, ::testing::Not(HasSubstr("dashboard_assignments"))) << c.what;
      }
    }
    EXPECT_EQ(applies, c.apply_calls) << c.what;
    // The list is read first in both directions, on and off, because it carries the agent's
    // organization.
    EXPECT_EQ(service.calls.front(), "assignments.list {\"all\":false}") << c.what;
  }
}

// Without an option, policy shows the setting from the assignments list alone. No other command
// has an answer here, so any further call would be refused as unexpected.
TEST(AssignmentsPolicyTest, Showing) {
  const std::string on =
      R"({"status":"available","organization_id":"org-1","policy":{"auto_apply":true,)"
      R"("organization_id":"org-1","api_base":"https://p.example"}})";
  // Compared in full. The sentence about the agent's organization appears only where the status
  // reports one, and JSON turns a missing policy into null and a missing organization into an
  // empty string.
  struct Case {
    std::string list;
    bool json;
    std::string out;
  } cases[] = {
      {R"({"status":"available","organization_id":"org-1"})", false,
       "Auto-apply is off: every dashboard assignment waits for a local administrator's "
       "approval. This agent's organization is org-1.\n"},
      {R"({"status":"unknown"})", false,
       "Auto-apply is off: every dashboard assignment waits for a local administrator's "
       "approval.\n"},
      {on, false,
       "Auto-apply is ON: assignments from organization org-1 at https://p.example are applied "
       "without local approval. Turn it off with: corvane assignments policy --auto-apply off\n"},
      {R"({"status":"unknown"})", true,
       R"({"organization_id":"","policy":null})"
       "\n"},
      {on, true,
       R"({"organization_id":"org-1","policy":{"auto_apply":true,"organization_id":"org-1",)"
       R"("api_base":"https://p.example"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    Service service;
    service.answers["assignments.list"] = {Ok(c.list)};
    const Outcome got = RunWords(service, {"policy"}, c.json);
    EXPECT_EQ(got.code, 0) << c.list;
    EXPECT_EQ(got.out, c.out) << c.list;
  }
}

TEST(AssignmentsPrintTest, StatusLayout) {
  assignmentsStatus status;
  status.status = "available";
  status.organization_id = "org-1";
  status.awaiting_approval = 1;
  assignmentRecord awaiting;
  awaiting.assignment.id = kID_;
  awaiting.assignment.certificate = {.id = "web", .domains = {"a.example", "b.example"}};
  awaiting.assignment.template_ = {.id = "generic-pem", .version = "1.0.0"};
  awaiting.state = "awaiting_approval";
  // Copies of the first record, so the rows differ just in state and summary. The summary holds
  // the domains, followed by the job if there is one; the failed row shows its reason in place of
  // the domains.
  assignmentRecord applying = awaiting;
  applying.state = "applying";
  applying.job_id = "job-1";
  assignmentRecord failed = awaiting;
  failed.state = "failed";
  failed.reason = "no such template";
  status.assignments = {awaiting, applying, failed};
  std::ostringstream out;
  printAssignmentsStatus(out, status);
  // The whole table is compared, so column widths count. State is padded to 20 characters:
  // "awaiting_approval" has 17 and gets 3 blanks, "applying" has 8 and gets 12. Check times that
  // were not set appear as a dash.
  EXPECT_EQ(out.str(),
            "Dashboard assignments: available (organization org-1; last check \u2014; next check "
            "\u2014)\n"
            "Auto-apply is off: every dashboard assignment waits for a local administrator's "
            "approval.\n"
            "ID                                    STATE               CERTIFICATE                 "
            "  TEMPLATE            SUMMARY\n" +
                kID_ +
                "  awaiting_approval   web                           generic-pem 1.0.0   "
                "a.example,b.example\n" +
                kID_ +
                "  applying            web                           generic-pem 1.0.0   "
                "a.example,b.example (job job-1)\n" +
                kID_ +
                "  failed              web                           generic-pem 1.0.0   "
                "no such template\n"
                "1 assignment(s) await approval: corvane assignments show ID, then approve ID or "
                "reject ID --reason TEXT\n");

  // An unknown status such as "strange" reads like an empty one, as not checked yet. The detail is
  // shown behind the error text.
  struct Case {
    std::string status, detail, first_line;
  } lines[] = {
      {"error", "timeout", "Dashboard assignments: the last check failed; timeout"},
      {"pending", "",
       "Dashboard assignments: unavailable until an administrator approves this agent in the "
       "Corvane dashboard"},
      {"unsupported", "", "Dashboard assignments: this Corvane platform does not offer them yet"},
      {"", "", "Dashboard assignments: not checked yet (is the agent enrolled?)"},
      {"strange", "", "Dashboard assignments: not checked yet (is the agent enrolled?)"},
  };
  for (const Case& c : lines) {
    std::ostringstream text;
    // The members not named keep their defaults, so there is no policy and no record, and the text
    // ends with the auto-apply line and "No assignments."
    printAssignmentsStatus(text, {.status = c.status, .detail = c.detail});
    EXPECT_EQ(text.str(), c.first_line +
                              "\nAuto-apply is off: every dashboard assignment waits for a local "
                              "administrator's approval.\nNo assignments.\n")
        << c.status;
  }
}

TEST(AssignmentsPrintTest, RecordLayout) {
  assignmentRecord r;
  r.assignment.id = kID_;
  r.assignment.revision = 2;
  r.assignment.note = "for the web farm";
  r.assignment.template_ = {.id = "generic-pem", .version = "1.0.0"};
  // key_type is left empty and prints as ec256. auto_renew is set to false explicitly, since an
  // unset one prints as true, as the second record below shows.
  r.assignment.certificate = {.id = "web",
                              .domains = {"a.example", "b.example"},
                              .auto_renew = false,
                              .validity_days = 30,
                              .ip_addresses = {"10.0.0.1", "10.0.0.2"}};
  r.assignment.issuer = {.kind = "private-ca", .ca_id = "ca-1"};
  // Two delegations, to cover both endings of the line: b.example is also listed in
  // kept_dns_delegations and prints as kept, while a.example prints as having a newly issued
  // credential.
  r.assignment.dns_delegations = {{.domain = "a.example", .id = "d1", .cname_target = "t1.dns"},
                                  {.domain = "b.example", .id = "d2", .cname_target = "t2.dns"}};
  r.assignment.issue_now = true;
  // The names are deliberately out of order, because the layout lists them sorted: alpha, mid,
  // zeta. The number and the boolean check that values other than strings are printed as well.
  auto vars = base::json::Parse(R"({"zeta":"z","alpha":5,"mid":true})");
  // Must hold before the pointer access below; without a parsed value there is nothing to read.
  ASSERT_TRUE(vars);
  r.assignment.variables = vars->object();
  r.state = "applied";
  r.reason = "done";
  r.decided_by = "administrator";
  r.caller = "admin S-1 via corvane";
  r.certificate_id = "web";
  r.workflow_id = "wf-web";
  r.config_revision = 9;
  r.job_id = "job-2";
  r.thumbprint = "AB12";
  r.kept_dns_delegations = {"b.example"};
  std::ostringstream out;
  printAssignmentRecord(out, r);
  EXPECT_EQ(out.str(),
            "Assignment " + kID_ +
                " (revision 2) - applied\n"
                "  Reason:        done\n"
                "  Created:       \u2014 by unknown\n"
                "  Expires:       \u2014\n"
                "  Note:          for the web farm\n"
                "  Template:      generic-pem 1.0.0\n"
                "  Certificate:   web (a.example, b.example)\n"
                "  Key type:      ec256; automatic renewal false\n"
                "  Issuer:        Corvane Private CA ca-1; validity 30 days; IP addresses "
                "10.0.0.1, 10.0.0.2\n"
                "  DNS-01 delegation for a.example: record d1, CNAME _acme-challenge.a.example "
                "\u2192 t1.dns (credential issued by the Corvane platform for this agent)\n"
                "  DNS-01 delegation for b.example: record d2, CNAME _acme-challenge.b.example "
                "\u2192 t2.dns (already delegated on this device; kept)\n"
                "  Issue now:     true\n"
                "  alpha:         5\n"
                "  mid:           true\n"
                "  zeta:          z\n"
                "  Decided:       \u2014 by administrator (admin S-1 via corvane)\n"
                "  Configured:    certificate web, workflow wf-web, configuration revision 9\n"
                "  Job:           job-2\n"
                "  Thumbprint:    AB12\n");

  assignmentRecord acme;
  acme.assignment.issuer = {.kind = "acme", .account_id = "le"};
  acme.state = "awaiting_approval";
  acme.certificate_id = "web";  // not shown while awaiting approval
  std::ostringstream short_out;
  printAssignmentRecord(short_out, acme);
  // One unbroken piece of text, so it also proves what is absent: no validity or IP addresses
  // behind the issuer, and no delegation lines between the issuer and "Issue now".
  EXPECT_THAT(short_out.str(), HasSubstr("  Key type:      ec256; automatic renewal true\n"
                                         "  Issuer:        ACME account le\n"
                                         "  Issue now:     false\n"));
  EXPECT_THAT(short_out.str(), ::testing::Not(HasSubstr("Configured")));
}

TEST(FormatWhenTest, Forms) {
  // The zero time stands for "not set" and prints as a dash, which the layouts above rely on for
  // dates that are missing.
  EXPECT_EQ(formatWhen(base::Time()), "\u2014");
  const std::string shown = formatWhen(base::Time::Date(2026, 3, 1, 14, 5, 9));
  // Accepts the result in any local time zone. From 14:05 UTC, an offset of +14 hours gives 04:05
  // on 2 March and -12 hours gives 02:05 on 1 March, so the day is 01 or 02. Offsets are whole
  // minutes, so the seconds stay at 09. The pattern must match the entire text, which rules out a
  // zone suffix.
  EXPECT_THAT(shown, ::testing::MatchesRegex("2026-03-0[12] [0-9][0-9]:[0-9][0-9]:09"));
}

}  // namespace
}  // namespace corvane::cli

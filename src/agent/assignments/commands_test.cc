/*
 * Drives the assignment commands through the agent's dispatcher and checks both the answer and
 * what is left behind: stored records, dismissed revisions, events, files and the wake signal.
 * Most tests fill the store with Bind, send one command as an administrator and compare short
 * texts such as "01 r2 failed". Tables hold the cases that differ only in payload or starting
 * state, and each round binds its own records where a command may change them. The last test calls
 * callerLabel directly, without an agent.
 */
#include "agent/assignments/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "agent/assignments/status_view.h"
#include "ipc/server.h"

namespace corvane::agent::testing {
namespace {

using assignments::AssignmentRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The default sender. Its label is "admin S-1-22-1-1000 via corvane", the text that the reject,
// approve and dismiss tests look for in records and events.
ipc::Caller Admin() {
  ipc::Caller caller;
  caller.role = ipc::RoleAdmin;
  caller.user_sid = "S-1-22-1-1000";
  caller.image = "/usr/bin/corvane";
  return caller;
}

class AssignmentCommandsTest : public AssignmentsFixture {
 protected:
  void SetUp() override {
    // Set before the base class runs, so its own set-up already sees kNow.
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
  }

  // One command through the dispatcher, as the command server hands it over for `caller`.
  ipc::Response Send(std::string_view command, std::string_view payload,
                     const std::optional<ipc::Caller>& caller = Admin()) {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    const base::Context& background = base::Context::Background();
    // An empty `caller` sends the command on the plain background context, where callerLabel finds
    // nobody and says "local".
    if (!caller) return agent_->Handle(background, std::move(request));
    return agent_->Handle(ipc::WithCaller(background, *caller), std::move(request));
  }

  // Leaves out the revision, which approve and dismiss then read as 0.
  static std::string IDPayload(int n) { return R"({"id":")" + AssignmentID(n) + R"("})"; }
  static std::string RevisionPayload(int n, int64_t revision) {
    return R"({"id":")" + AssignmentID(n) + R"(","revision":)" + std::to_string(revision) + "}";
  }

  // The records the list answer shows, as "NN rREV state" (NN: the last two digits of the id).
  static std::vector<std::string> Shown(const ipc::Response& answer) {
    // The answer goes through JSON text and back, so the checks cover its marshalled form. The
    // data test comes first in the expression, so an answer without data fails the expectation and
    // yields an empty list instead of being dereferenced.
    AssignmentsStatus view;
    EXPECT_TRUE(answer.data && base::json::DecodeLenient(base::json::Marshal(*answer.data), view));
    std::vector<std::string> out;
    for (const AssignmentRecord& r : view.assignments) out.push_back(Short(r));
    return out;
  }
  // For example, revision 3 of AssignmentID(1) in state failed becomes "01 r3 failed".
  static std::string Short(const AssignmentRecord& r) {
    return r.assignment.id.substr(r.assignment.id.size() - 2) + " r" +
           std::to_string(r.assignment.revision) + " " + r.state;
  }
  static AssignmentRecord RecordOf(const ipc::Response& answer) {
    AssignmentRecord record;
    EXPECT_TRUE(answer.data &&
                base::json::DecodeLenient(base::json::Marshal(*answer.data), record));
    return record;
  }
  // Unlike Shown, this lists the stored records in store order, including dismissed ones that the
  // ordinary list leaves out.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const AssignmentRecord& r : Records()) out.push_back(Short(r));
    return out;
  }
  std::map<std::string, int64_t> Dismissed() {
    // The command handlers change this map under `mu`; the returned copy is made before the lock
    // is released.
    std::lock_guard lock(agent_->mu);
    return agent_->dashboardAssignments.dismissed;
  }
  // Replaces the map in memory only and writes no file, so a test can start from any earlier
  // dismissals.
  void SetDismissed(std::map<std::string, int64_t> dismissed) {
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.dismissed = std::move(dismissed);
  }
};

// The ordinary list leaves out the rejected record 2 although nobody dismissed it, and the applied
// record 4 because its revision 2 is the dismissed one. With all = true both come back.
TEST_F(AssignmentCommandsTest, ListPayloads) {
  Bind({MakeRecord(1, "awaiting_approval", kNow), MakeRecord(2, "rejected", kNow),
        MakeRecord(3, "applied", kNow), MakeRecord(4, "applied", kNow, 2)});
  // Set after Bind, with the same revision that record 4 has; a lower number would not cover it.
  SetDismissed({{AssignmentID(4), 2}});
  const std::vector<std::string> ordinary = {"01 r1 awaiting_approval", "03 r1 applied"};
  const std::vector<std::string> every = {"01 r1 awaiting_approval", "02 r1 rejected",
                                          "03 r1 applied", "04 r2 applied"};
  // A wrong type and an unknown member must both be refused with the member's name in the message.
  // For "[]" the message part is empty, and an empty substring matches any message, so only the
  // code counts there.
  struct Case {
    const char* payload;
    std::string code;  // empty: ok
    std::string message_part;
    std::vector<std::string> shown;
  } cases[] = {
      {"", "", "", ordinary},
      {"null", "", "", ordinary},
      {"{}", "", "", ordinary},
      {R"({"all":false})", "", "", ordinary},
      {R"({"all":true})", "", "", every},
      {R"({"all":"yes"})", "invalid", "all", {}},
      {R"({"all":true,"more":1})", "invalid", "more", {}},
      {"[]", "invalid", "", {}},
  };
  for (const Case& c : cases) {
    const ipc::Response answer = Send("assignments.list", c.payload);
    EXPECT_EQ(answer.code, c.code) << c.payload;
    if (!c.code.empty()) {
      EXPECT_FALSE(answer.ok) << c.payload;
      EXPECT_THAT(answer.message, HasSubstr(c.message_part)) << c.payload;
      // Refused answers have no view to decode, so the round ends here.
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.payload << ": " << answer.message;
    EXPECT_EQ(Shown(answer), c.shown) << c.payload;
  }
}

// Covers the refusals in the order the handlers make them: undecodable payload, bad id, unknown
// record, then wrong state. A null payload decodes to an empty id and gets the selection text,
// while an empty payload is only required to be invalid. Record 1 exists at revision 1, so asking
// to dismiss its revision 2 is not found rather than a conflict.
TEST_F(AssignmentCommandsTest, Refusals) {
  Bind({MakeRecord(1, "applied", kNow), MakeRecord(2, "awaiting_approval", kNow),
        MakeRecord(3, "applying", kNow)});
  const std::string select(kSelectAssignment);
  struct Case {
    const char* command;
    std::string payload;
    std::string code;
    std::string message;  // whole text; empty: only the code is checked
  } cases[] = {
      {"assignments.get", "", "invalid", ""},
      {"assignments.get", "null", "invalid", select},
      {"assignments.get", R"({"id":"web-1"})", "invalid", select},
      {"assignments.get", R"({"id":")" + AssignmentID(1) + R"(","x":1})", "invalid", ""},
      {"assignments.reject", R"({"reason":"no"})", "invalid", select},
      {"assignments.reject", R"({"id":")" + AssignmentID(2) + R"(","reason":5})", "invalid", ""},
      {"assignments.dismiss", R"({"id":")" + AssignmentID(1) + R"(","revision":"1"})", "invalid",
       ""},
      {"assignments.approve", R"({"id":"7c1d2e3f"})", "invalid", select},
      {"assignments.get", IDPayload(9), "not-found", std::string(kUnknownAssignment)},
      {"assignments.reject", IDPayload(9), "not-found", std::string(kUnknownAssignment)},
      {"assignments.dismiss", IDPayload(9), "not-found", std::string(kUnknownAssignmentRevision)},
      {"assignments.dismiss", RevisionPayload(1, 2), "not-found",
       std::string(kUnknownAssignmentRevision)},
      {"assignments.reject", IDPayload(1), "conflict",
       "dashboard assignment " + AssignmentID(1) + " is applied, not awaiting approval"},
      {"assignments.dismiss", IDPayload(2), "conflict",
       "dashboard assignment " + AssignmentID(2) +
           " is awaiting_approval; approve or reject it, or wait for its outcome, before removing "
           "it from the list"},
      {"assignments.dismiss", IDPayload(3), "conflict", ""},
  };
  // Taken before the loop. The records are bound once for the whole table, so a refusal that
  // changed something would show up in the checks after it.
  const std::vector<AssignmentRecord> before = Records();
  for (const Case& c : cases) {
    const ipc::Response answer = Send(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.payload;
    EXPECT_EQ(answer.code, c.code) << c.command << " " << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message) << c.command << " " << c.payload;
    }
  }
  EXPECT_EQ(Records().size(), before.size());
  // Record 2 is the target of a refused reject and a refused dismiss and must still await
  // approval.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"01 r1 applied", "02 r1 awaiting_approval",
                                                "03 r1 applying"}));
  EXPECT_THAT(Dismissed(), IsEmpty());
  // Events are recorded only after a command has succeeded, so refusals leave none.
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(AssignmentCommandsTest, IDsAreFoundInAnyLetterCase) {
  Bind({MakeRecord(1, "awaiting_approval", kNow)});
  std::string upper = AssignmentID(1);
  // toupper is undefined for negative values, hence the cast to unsigned char. Digits and hyphens
  // pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const ipc::Response answer = Send("assignments.get", R"({"id":")" + upper + R"("})");
  ASSERT_TRUE(answer.ok) << answer.message;
  // The answer carries the id as stored, not as the caller typed it.
  EXPECT_EQ(RecordOf(answer).assignment.id, AssignmentID(1));
}

// Two records share one id here, so each command must pick the right one. Get, reject and dismiss
// with revision 0 take the higher revision wherever it stands in the store: the get case has it
// first, the reject case second. Dismiss never alters the stored records, only the map, which is
// why its stored_after equals the records bound.
TEST_F(AssignmentCommandsTest, TwoRevisionsOfOneID) {
  struct Case {
    const char* what;
    std::vector<AssignmentRecord> records;
    std::map<std::string, int64_t> dismissed_before;
    const char* command;
    std::string payload;
    int64_t answered_revision;
    std::vector<std::string> stored_after;
    std::map<std::string, int64_t> dismissed_after;
  } cases[] = {
      {"get reads the higher revision",
       {MakeRecord(1, "awaiting_approval", kNow, 3), MakeRecord(1, "failed", kNow, 2)},
       {},
       "assignments.get",
       IDPayload(1),
       3,
       {"01 r3 awaiting_approval", "01 r2 failed"},
       {}},
      {"reject changes the higher revision",
       {MakeRecord(1, "awaiting_approval", kNow, 1), MakeRecord(1, "awaiting_approval", kNow, 2)},
       {},
       "assignments.reject",
       IDPayload(1),
       2,
       {"01 r1 awaiting_approval", "01 r2 rejected"},
       {}},
      {"dismiss 0 takes the higher revision",
       {MakeRecord(1, "applied", kNow, 1), MakeRecord(1, "failed", kNow, 2)},
       {},
       "assignments.dismiss",
       RevisionPayload(1, 0),
       2,
       {"01 r1 applied", "01 r2 failed"},
       {{AssignmentID(1), 2}}},
      {"dismiss of the lower revision dismisses only that one",
       {MakeRecord(1, "applied", kNow, 1), MakeRecord(1, "failed", kNow, 2)},
       {},
       "assignments.dismiss",
       RevisionPayload(1, 1),
       1,
       {"01 r1 applied", "01 r2 failed"},
       {{AssignmentID(1), 1}}},
      {"dismissing 3 after 5 keeps 5",
       {MakeRecord(1, "failed", kNow, 3), MakeRecord(1, "applied", kNow, 5)},
       {{AssignmentID(1), 5}},
       "assignments.dismiss",
       RevisionPayload(1, 3),
       3,
       {"01 r3 failed", "01 r5 applied"},
       {{AssignmentID(1), 5}}},
  };
  for (const Case& c : cases) {
    // Both the records and the dismissed map are replaced for each case, so an entry left by one
    // dismissal cannot raise the result of the next.
    Bind(c.records);
    SetDismissed(c.dismissed_before);
    const ipc::Response answer = Send(c.command, c.payload);
    ASSERT_TRUE(answer.ok) << c.what << ": " << answer.message;
    // Tells which of the two records was chosen. In the last case the answer names revision 3
    // although the map stays at 5.
    EXPECT_EQ(RecordOf(answer).assignment.revision, c.answered_revision) << c.what;
    EXPECT_EQ(Stored(), c.stored_after) << c.what;
    EXPECT_EQ(Dismissed(), c.dismissed_after) << c.what;
  }
}

// Dismissal hides revisions up to a number, not the id for good: with 4 dismissed the list is
// empty, and once 5 is applied it shows again.
TEST_F(AssignmentCommandsTest, DismissedAppliedRevisionShowsAgainForANewerApplied) {
  AssignmentRecord applied4 = MakeRecord(1, "applied", kNow, 4);
  // A config revision other than 0, together with a certificate id found in the configuration, is
  // what adds the "stays configured" ending to the event.
  applied4.config_revision = 7;
  applied4.certificate_id = "web-1";
  Bind({applied4});
  Configure([](config::Config& c) {
    // Copies the first configured certificate and changes only its id, so the fixture's
    // configuration must hold at least one.
    config::Certificate certificate = c.certificates.front();
    certificate.id = "web-1";
    c.certificates.push_back(certificate);
  });
  const ipc::Response dismissed = Send("assignments.dismiss", IDPayload(1));
  ASSERT_TRUE(dismissed.ok) << dismissed.message;
  EXPECT_THAT(Shown(Send("assignments.list", "")), IsEmpty());
  // The dismissal must reach its file, not just the map in memory.
  EXPECT_THAT(File(kAssignmentsDismissedFile), HasSubstr(AssignmentID(1)));
  EXPECT_THAT(
      Events(),
      ElementsAre("assignment-dismissed " + AssignmentID(1) + ": Dashboard assignment " +
                  AssignmentID(1) + " (" + applied4.assignment.Summary() +
                  ", applied) was removed from the assignment list by a local administrator "
                  "(admin S-1-22-1-1000 via corvane); certificate web-1 stays configured"));

  // The dismissed entry for revision 4 is still in force, so only revision 5 is shown although
  // both records are stored.
  Bind({applied4, MakeRecord(1, "applied", kNow, 5)});
  EXPECT_THAT(Shown(Send("assignments.list", "")), ElementsAre("01 r5 applied"));
}

// Checks the stored reason for trimming, the default and the 500-character cut, and with it the
// other traces of a rejection: record, report, answer, wake signal, file and event.
TEST_F(AssignmentCommandsTest, RejectRecordsTheDecision) {
  std::string long_reason;
  // Gives 600 characters, 599 after the final blank is trimmed. The first 500 are 166 groups of
  // "no " and one more "no", so this cut does not end in a blank.
  for (int i = 0; i < 200; ++i) long_reason += "no ";
  std::string accented;
  // Tells characters from bytes. With the two accented letters put in front, 500 characters are
  // those 2 plus 498 from here, which is 249 pairs of three bytes: the 747 in the table. A cut at
  // 500 bytes would be far shorter.
  for (int i = 0; i < 250; ++i) accented += "\xc3\xa9 ";  // "é ", three bytes each
  struct Case {
    std::string reason;
    std::string stored;
  } cases[] = {
      {"  not this quarter \t", "not this quarter"},
      {" \t \n ", std::string(kDefaultRejectReason)},
      {"", std::string(kDefaultRejectReason)},
      {long_reason, long_reason.substr(0, 500)},
      // 502 characters, 501 once the final blank is trimmed: the cut ends in a blank.
      {"\xc3\xa9\xc3\xa9" + accented, "\xc3\xa9\xc3\xa9" + accented.substr(0, 747)},
  };
  for (const Case& c : cases) {
    Bind({MakeRecord(1, "awaiting_approval", kNow)});
    // Uses up any wake left from set-up or the round before, so the check further down can only
    // see the one from this rejection.
    agent_->signals.TakeWake();
    // Moves the clock away from kNow, at which the record was made, so a decision time copied from
    // the record would not match.
    clock_.Advance(base::kMinute);
    const base::Time at = clock_.Now();
    // The reason is marshalled as a JSON string, since the cases contain tabs and newlines that
    // need escaping.
    const std::string payload = R"({"id":")" + AssignmentID(1) + R"(","reason":)" +
                                base::json::Marshal(base::json::Value::String(c.reason)) + "}";
    const ipc::Response answer = Send("assignments.reject", payload);
    ASSERT_TRUE(answer.ok) << answer.message;
    const AssignmentRecord stored = Records().at(0);
    EXPECT_EQ(stored.state, "rejected");
    EXPECT_EQ(stored.reason, c.stored);
    EXPECT_EQ(stored.decided_by, "administrator");
    EXPECT_EQ(stored.caller, "admin S-1-22-1-1000 via corvane");
    EXPECT_EQ(stored.decided_at, at);
    EXPECT_EQ(stored.completed_at, at);
    // Stops the test here if no report was queued, because the next lines dereference it.
    ASSERT_TRUE(stored.pending_report.has_value());
    EXPECT_EQ(stored.pending_report->report.state, "rejected");
    EXPECT_EQ(stored.pending_report->report.reason, c.stored);
    EXPECT_EQ(RecordOf(answer).reason, c.stored);
    EXPECT_TRUE(agent_->signals.TakeWake()) << "the main loop was not woken";
    EXPECT_THAT(File(kAssignmentsFile), HasSubstr("rejected"));
  }
  // Events add up over the rounds, so the first one belongs to the first case and shows its reason
  // already trimmed.
  const std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "assignment-declined " + AssignmentID(1) + ": Dashboard assignment " +
                                AssignmentID(1) + " (" +
                                MakeRecord(1, "awaiting_approval", kNow).assignment.Summary() +
                                ") was rejected by a local administrator (admin S-1-22-1-1000 via "
                                "corvane): not this quarter");
}

// The record is applied and could otherwise be dismissed, so the storage refusal can only come
// from the readiness check, which runs before the map is touched.
TEST_F(AssignmentCommandsTest, DismissWithTheLatchSetChangesNothing) {
  Bind({MakeRecord(1, "applied", kNow)});
  agent_->persistence.stateUncertain = true;
  const ipc::Response answer = Send("assignments.dismiss", IDPayload(1));
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, kErrNotReadyText);
  EXPECT_THAT(Dismissed(), IsEmpty());
}

// The handler changes the map first and saves second, so a failed save must undo the change. The
// two cases reach the two ways back: erasing a new entry and restoring an older number.
TEST_F(AssignmentCommandsTest, DismissedListSaveFailurePutsTheEarlierValueBack) {
  // Where the list's replacement must go stands a directory with content: every write fails.
  const std::filesystem::path blocked = agent_->Files->FilePath(kAssignmentsDismissedFile);
  std::filesystem::create_directories(blocked / "inside");
  struct Case {
    std::map<std::string, int64_t> before;
    int64_t revision;
  } cases[] = {
      {{}, 2},                      // no entry before: none after
      {{{AssignmentID(1), 1}}, 2},  // an older entry: kept as it was
  };
  for (const Case& c : cases) {
    Bind({MakeRecord(1, "applied", kNow, 1), MakeRecord(1, "failed", kNow, 2)});
    SetDismissed(c.before);
    // Both cases dismiss revision 2, which would have raised the map to 2 had the save succeeded.
    const ipc::Response answer = Send("assignments.dismiss", RevisionPayload(1, c.revision));
    EXPECT_EQ(answer.code, "storage");
    EXPECT_FALSE(answer.message.empty());
    // Compares the whole map, so an entry left at 0 in place of none would fail as well.
    EXPECT_EQ(Dismissed(), c.before);
  }
  // The event comes after the save, so a failed dismissal is not reported as done.
  EXPECT_THAT(Events(), IsEmpty());
}

// The stored proposal has revision 2. An unknown id and the older revision 1 are refused and leave
// it awaiting approval; naming revision 2 applies it. The refusals also show that the error's code
// and message reach the answer separately.
TEST_F(AssignmentCommandsTest, ApproveAnswers) {
  {
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.organization_id = kOrg;
  }
  const std::string id = AssignmentID(1);
  AssignmentRecord awaiting;
  // Built from Proposal rather than MakeRecord, because the last case really applies it.
  awaiting.assignment = Proposal(1, 2);
  awaiting.state = "awaiting_approval";
  awaiting.received_at = kNow.Add(-base::kMinute);
  struct Case {
    const char* what;
    std::string payload;
    std::string code;  // empty: ok
    std::string message_part;
    std::string state_after;  // of the stored record
  } cases[] = {
      {"unknown id", IDPayload(9), "not-found", "", "awaiting_approval"},
      {"stale revision", RevisionPayload(1, 1), "conflict", "revision 1", "awaiting_approval"},
      {"reviewed revision", RevisionPayload(1, 2), "", "", "applied"},
  };
  for (const Case& c : cases) {
    // A fresh copy each round, so a case does not depend on what the one before did to the record.
    Bind({awaiting});
    {
      std::lock_guard lock(agent_->mu);
      // Set again after Bind, so the value holds whatever Bind puts in the cache.
      agent_->dashboardAssignments.cache.organization_id = kOrg;
    }
    const ipc::Response answer = Send("assignments.approve", c.payload);
    EXPECT_EQ(answer.code, c.code) << c.what << ": " << answer.message;
    EXPECT_EQ(answer.ok, c.code.empty()) << c.what;
    EXPECT_THAT(answer.message, HasSubstr(c.message_part)) << c.what;
    // The message is the part after the code.
    EXPECT_FALSE(answer.message.starts_with(c.code + ":")) << c.what;
    // Refusals carry a record as well, even for the unknown id, since the handler attaches
    // applied.record to each of its apply results.
    EXPECT_TRUE(answer.data.has_value()) << c.what;
    EXPECT_EQ(Records().at(0).state, c.state_after) << c.what;
  }
  // The store still holds the record of the last case, the one that was applied, so it must name
  // the administrator and the caller's label.
  EXPECT_EQ(Records().at(0).caller, "admin S-1-22-1-1000 via corvane");
  EXPECT_EQ(Records().at(0).decided_by, "administrator");
}

// Approval gives up at once when the gate is taken, before applyAssignment is called, so the
// proposal stays as it was. Rejection needs only `mu` and goes through meanwhile.
TEST_F(AssignmentCommandsTest, ApproveWhileWorkIsHeldIsBusy) {
  Bind({MakeRecord(1, "awaiting_approval", kNow)});
  // Held to the end of the test, so the rejection below is also sent while work is busy.
  const std::lock_guard work(agent_->work);
  const ipc::Response answer = Send("assignments.approve", IDPayload(1));
  EXPECT_EQ(answer.code, "busy");
  EXPECT_EQ(answer.message, kApproveBusy);
  EXPECT_EQ(Records().at(0).state, "awaiting_approval");
  // Reject takes no gate.
  EXPECT_TRUE(Send("assignments.reject", IDPayload(1)).ok);
}

// The list answers from a view that depends on the configured server, while get searches the cache
// directly. After the address changes, the same record is therefore missing from the list but
// still found by its id.
TEST_F(AssignmentCommandsTest, UnboundStoreViewIsEmptyButGetFindsRecords) {
  Bind({MakeRecord(1, "awaiting_approval", kNow)});
  // Changed after Bind, so the records were bound under the earlier address.
  Configure([](config::Config& c) { c.api_base = "https://elsewhere.example"; });
  const ipc::Response list = Send("assignments.list", "");
  ASSERT_TRUE(list.ok);
  AssignmentsStatus view;
  ASSERT_TRUE(base::json::DecodeLenient(base::json::Marshal(*list.data), view));
  // The list still succeeds, but with an unknown status and no live count, even though a proposal
  // awaiting approval is stored.
  EXPECT_EQ(view.status, "unknown");
  EXPECT_EQ(view.live, 0);
  EXPECT_THAT(view.assignments, IsEmpty());
  EXPECT_TRUE(Send("assignments.get", IDPayload(1)).ok);
}

// Goes through the label's optional parts: no caller, both parts present, only the user SID, only
// the image, and neither. In the last case the label is the role word alone, without a trailing
// blank.
TEST(CallerLabelTest, Table) {
  // Returns an optional so that the table can also hold the case without a caller.
  auto with = [](ipc::Role role, std::string sid, std::string image) {
    ipc::Caller caller;
    caller.role = role;
    caller.user_sid = std::move(sid);
    caller.image = std::move(image);
    return std::optional<ipc::Caller>(caller);
  };
  // An image of "/opt/x/app" must come out as "app", and Role(9) must give the word "none".
  struct Case {
    std::optional<ipc::Caller> caller;
    std::string label;
  } cases[] = {
      {std::nullopt, "local"},
      {with(ipc::RoleAdmin, "S-1-22-1-1000", "/usr/bin/corvane"),
       "admin S-1-22-1-1000 via corvane"},
      {with(ipc::RoleLimitedAdmin, "S-1-22-1-1001", ""), "limited-admin S-1-22-1-1001"},
      {with(ipc::RoleUser, "", "/opt/x/app"), "user via app"},
      {with(ipc::RoleSystem, "S-1-5-18", ""), "system S-1-5-18"},
      {with(ipc::Role(9), "", ""), "none"},
  };
  for (const Case& c : cases) {
    const base::Context& background = base::Context::Background();
    // A case without a caller uses the background context itself, since wrapping an empty Caller
    // would test the role word instead of "local".
    EXPECT_EQ(callerLabel(c.caller ? ipc::WithCaller(background, *c.caller) : background), c.label)
        << c.label;
  }
}

}  // namespace
}  // namespace corvane::agent::testing

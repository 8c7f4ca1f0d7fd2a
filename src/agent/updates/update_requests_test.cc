// The platform's update requests end to end: the heartbeat over TLS from the fake platform
// delivers the request, the main loop's step decides it over a scripted update channel, and the
// fake platform receives every report.
#include "agent/updates/update_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/updates/updates_test_util.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "safeio/store.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using corvane::testing::FakeAnswer;
using testing::ChannelScript;
using testing::Offer;

// Drives the request handling through a real agent built by the fixture. Deliver sends one
// heartbeat and then runs the request step. Reports reads back what the fake platform received,
// and Handled reads what the agent left on disk. The scripted channel stands in for the check and
// the installer and logs the calls made to it. Tests that need a restart write the record file and
// reopen the agent, because the file is loaded only once per agent. The last test checks the list
// function alone, without an agent.
constexpr std::string_view kHeartbeatPath = "/api/v1/agents/heartbeat";
constexpr std::string_view kAt = "2026-03-02T10:00:00Z";  // the fixture clock's time

// The agent reports under the lower-case ID, so callers must pass the ID in lower case even if the
// request came in upper case.
std::string StatusPath(std::string_view id) {
  return "/api/v1/agents/update-requests/" + std::string(id) + "/status";
}

// The report body the platform receives from an agent running 1.4.0.
std::string Body(std::string_view state, std::string_view code, std::string_view reason,
                 std::string_view target) {
  // Tests compare whole bodies as text, so the members must be appended in the order in which the
  // agent sends them.
  base::json::Object o;
  o.Append("state", base::json::Value::String(std::string(state)));
  o.Append("reason_code", base::json::Value::String(std::string(code)));
  o.Append("reason", base::json::Value::String(std::string(reason)));
  o.Append("running_version", base::json::Value::String("1.4.0"));
  o.Append("target_version", base::json::Value::String(std::string(target)));
  o.Append("reported_at", base::json::Value::String(std::string(kAt)));
  return base::json::Write(base::json::Value::MakeObject(std::move(o)));
}

class UpdateRequestsTest : public testing::CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    // The address and the key belong together: the agent looks up the key by the configured
    // address and sends no report if either is missing.
    Configure([&](config::Config& c) { c.api_base = platform_.Origin(); });
    StoreKey(platform_.Origin(), testing::kKeyA);
  }
  void AddNeighbours(Neighbours& n) override {
    UpdatesParts parts;
    // The channel shares the script with the test, so a test can change the answers and read the
    // calls while the agent is running.
    parts.channel = std::make_unique<testing::ScriptedChannel>(script_);
    n.updates = newUpdates(std::move(parts)).value();
  }
  agentUpdates& updates() { return static_cast<agentUpdates&>(*agent_->neighbours.updates); }

  // One heartbeat whose answer carries the request, then the main loop's request step.
  void Deliver(std::string_view id, std::string_view target) {
    platform_.Answer("POST", std::string(kHeartbeatPath),
                     {.body = R"({"update_request":{"id":")" + std::string(id) +
                              R"(","target_version":")" + std::string(target) + R"("}})"});
    {
      std::lock_guard lock(agent_->mu);
      // Clearing the time of the next heartbeat makes one due at once, so a test can deliver
      // several requests without moving the clock. The lock is released before the heartbeat is
      // called.
      agent_->approval.heartbeatNext = base::Time();
    }
    agent_->heartbeat(base::Context::Background(), agent_->Config());
    // Called directly in place of the main loop, so the decision and its reports are finished when
    // Deliver returns.
    updates().maybeUpdateRequest(*agent_, base::Context::Background());
  }
  void AnswerReports(std::string_view id, int status) {
    // Sets the answer for the reports of this ID, so it has to come before the delivery that
    // causes them.
    platform_.Answer("POST", StatusPath(id), {.status = status, .body = "{}"});
  }
  std::vector<std::string> Reports(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& r : platform_.Requests("POST", StatusPath(id))) out.push_back(r.body);
    return out;
  }
  // Reads the file and not the agent's memory, so it shows what a restart would find. A missing or
  // undecodable file gives an empty list, so a caller that needs the last entry should check for
  // that first.
  std::vector<updateRequestRecord> Handled() {
    auto data = agent_->Files->Read(kUpdateRequestsFile, kMaxUpdateRequestsBytes);
    if (!data) return {};
    auto decoded = DecodeUpdateRequests(*data);
    return decoded ? decoded->handled : std::vector<updateRequestRecord>{};
  }
  void SetUpdates(bool enabled, bool auto_install) {
    // The two switches are separate: a platform request depends on auto_install, and the cases
    // with enabled set to false show that the periodic check setting does not block it.
    Configure([&](config::Config& c) {
      c.updates = config::UpdateSettings{
          .enabled = enabled, .auto_install = auto_install, .check_interval_hours = 24};
    });
  }

  // Created with the fixture object, before SetUp runs, so it exists when AddNeighbours passes it
  // to the channel. It also outlives an agent that a test destroys.
  std::shared_ptr<ChannelScript> script_ = std::make_shared<ChannelScript>();
};

TEST_F(UpdateRequestsTest, EachRequestIsDecidedUnderTheLocalPolicy) {
  const std::string opt_in =
      "Automatic installation is off on this agent; an administrator must turn it on locally or "
      "install the update.";
  const std::string latest = "This agent already runs the latest verified release.";
  // The field check is the channel's answer and install is the installer's outcome; calls lists
  // what the agent may ask of the channel. An empty calls list proves that the request was refused
  // before the channel was used, and "check" alone that no installation was tried.
  struct Case {
    const char* name;
    const char* id;
    bool enabled;
    bool auto_install;
    const char* target;
    base::Result<updater::Result> check;
    updateAttempt install;
    std::vector<std::string> calls;
    // (state, code, reason) of every report, in order.
    std::vector<std::array<std::string, 3>> reports;
  } cases[] = {
      {"local opt-in off", "0e7c5a10-0000-4000-8000-000000000001", true, false, "1.8.0",
       Offer("1.4.0", "1.8.0", true), {}, {}, {{"refused", "local-opt-in-required", opt_in}}},
      {"same version", "0e7c5a10-0000-4000-8000-000000000002", false, true, "1.4.0",
       Offer("1.4.0", "1.8.0", true), {}, {},
       {{"refused", "already-current", "This agent already runs 1.4.0."}}},
      {"older version", "0e7c5a10-0000-4000-8000-000000000003", false, true, "1.3.9",
       Offer("1.4.0", "1.8.0", true), {}, {},
       {{"refused", "downgrade-refused",
         "This agent runs 1.4.0; it never installs an older version (1.3.9)."}}},
      {"newer release than asked, periodic checks off", "0E7C5A10-0000-4000-8000-000000000004",
       false, true, "1.8.0", Offer("1.4.0", "1.9.0", true),
       {.outcome = {.Result = Offer("1.4.0", "1.9.0", true), .PID = 9, .Started = true}},
       {"check", "install 0e7c5a10-0000-4000-8000-000000000004"},
       {{"accepted", "", ""},
        {"installing", "", "Installing 1.9.0; the agent restarts and reports the result."}}},
      {"target not published", "0e7c5a10-0000-4000-8000-000000000005", true, true, "2.0.0",
       Offer("1.4.0", "1.9.0", true), {}, {"check"},
       {{"refused", "target-not-published",
         "The signed release manifest offers 1.9.0, not 2.0.0 or later."}}},
      {"release information unverifiable", "0e7c5a10-0000-4000-8000-000000000006", true, true,
       "1.8.0", base::Fail("release information sources disagree"), {}, {"check"},
       {{"failed", "verification-failed",
         "The signed release could not be verified: release information sources disagree"}}},
      {"nothing newer offered", "0e7c5a10-0000-4000-8000-000000000007", true, true, "1.5.0",
       Offer("1.4.0", "1.5.0", false), {}, {"check"}, {{"refused", "already-current", latest}}},
      {"installation failed", "0e7c5a10-0000-4000-8000-000000000008", true, true, "1.8.0",
       Offer("1.4.0", "1.8.0", true),
       {.outcome = {.Result = Offer("1.4.0", "1.8.0", true)},
        .status = base::Fail("release package checksum does not match")},
       {"check", "install 0e7c5a10-0000-4000-8000-000000000008"},
       {{"accepted", "", ""},
        {"failed", "install-failed",
         "The update could not be installed: release package checksum does not match"}}},
      {"helper refused", "0e7c5a10-0000-4000-8000-000000000009", true, true, "1.8.0",
       Offer("1.4.0", "1.8.0", true),
       {.outcome = {.Result = Offer("1.4.0", "1.8.0", true), .State = "failed",
                    .Reason = "helper gone"}},
       {"check", "install 0e7c5a10-0000-4000-8000-000000000009"},
       {{"accepted", "", ""}, {"failed", "install-failed", "helper gone"}}},
  };
  // The cases run on one agent and one record file, so each has its own ID; a repeated ID would be
  // answered from the record and not decided.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case sends its ID in upper case. The report path, the installer's request ID and the
    // saved record are all expected in lower case.
    const std::string id = base::ToLowerASCII(c.id);
    SetUpdates(c.enabled, c.auto_install);
    {
      std::lock_guard lock(script_->mu);
      // The call log is shared between the cases and would otherwise still hold the calls of the
      // one before.
      script_->calls.clear();
      script_->check = c.check;
      script_->install = c.install;
    }
    AnswerReports(id, 200);
    Deliver(c.id, c.target);

    EXPECT_EQ(script_->Calls(), c.calls);
    std::vector<std::string> want;
    for (const auto& [state, code, reason] : c.reports) {
      want.push_back(Body(state, code, reason, c.target));
    }
    // Compares the complete list, so a missing, extra or reordered report fails. An accepted
    // request must show "accepted" before its next state.
    EXPECT_EQ(Reports(id), want);
    const std::vector<updateRequestRecord> handled = Handled();
    ASSERT_FALSE(handled.empty());
    // A save puts its record at the end of the list, so the last entry belongs to the request just
    // delivered.
    EXPECT_EQ(handled.back().id, id);
    EXPECT_EQ(handled.back().state, c.reports.back()[0]);
    EXPECT_EQ(handled.back().reason_code, c.reports.back()[1]);
    EXPECT_EQ(handled.back().target_version, c.target);
    EXPECT_TRUE(platform_.HeaderFaults().empty());
  }
  // The states that end a request are events; accepted and installing are not.
  std::lock_guard lock(agent_->mu);
  size_t request_events = 0;
  for (const Event& e : AgentTestAccess::state(*agent_).events) {
    if (e.type.starts_with("update-request-")) request_events++;
  }
  // Nine cases ran, and the one that stops at "installing" has not ended yet, which leaves 9 - 1 =
  // 8 events. The "accepted" steps add none.
  EXPECT_EQ(request_events, 8u);
}

TEST_F(UpdateRequestsTest, MalformedRequestsAreIgnored) {
  SetUpdates(true, true);
  // The first three entries have a valid ID, so only the version can be the cause: a pre-release,
  // a build suffix and a leading "v" are all refused. The last one has a good version and a bad
  // ID.
  for (const auto& [id, target] : std::vector<std::pair<std::string, std::string>>{
           {"0e7c5a10-0000-4000-8000-00000000000a", "1.8.0-rc.1"},
           {"0e7c5a10-0000-4000-8000-00000000000a", "1.8.0+build.5"},
           {"0e7c5a10-0000-4000-8000-00000000000a", "v1.8.0"},
           {"not-a-uuid", "1.8.0"}}) {
    SCOPED_TRACE(id + " " + target);
    Deliver(id, target);
  }
  // One warning for each of the four deliveries. The malformed request is dropped before it can be
  // recorded, so the file stays absent and nothing is reported.
  EXPECT_EQ(log_->With("The platform's update request is malformed and was ignored").size(), 4u);
  EXPECT_THAT(script_->Calls(), IsEmpty());
  EXPECT_THAT(Handled(), IsEmpty());
  EXPECT_THAT(platform_.Requests("POST", StatusPath("0e7c5a10-0000-4000-8000-00000000000a")),
              IsEmpty());
}

TEST_F(UpdateRequestsTest, ARepeatedRequestIsReportedAgainUntilAReportIsTaken) {
  SetUpdates(true, false);
  const std::string opt_in =
      "Automatic installation is off on this agent; an administrator must turn it on locally or "
      "install the update.";
  // With 200, 404 or 409 the first report settles the state, and the two repeats are dropped: one
  // report. With 500 or 503 the first does not count, the second delivery sends it again and gets
  // 200, and the third is dropped: two reports.
  struct Case {
    const char* id;
    int first_answer;
    size_t reports;  // after the request came three times
  } cases[] = {
      {"1a2b3c4d-0000-4000-8000-000000000001", 200, 1},
      {"1a2b3c4d-0000-4000-8000-000000000002", 404, 1},
      {"1a2b3c4d-0000-4000-8000-000000000003", 409, 1},
      {"1a2b3c4d-0000-4000-8000-000000000004", 500, 2},
      {"1a2b3c4d-0000-4000-8000-000000000005", 503, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    AnswerReports(c.id, c.first_answer);
    Deliver(c.id, "1.8.0");
    // The platform takes reports from now on; a request it repeats is never decided again.
    AnswerReports(c.id, 200);
    Deliver(c.id, "1.8.0");
    Deliver(c.id, "1.8.0");
    const std::vector<std::string> reports = Reports(c.id);
    ASSERT_EQ(reports.size(), c.reports);
    // The repeated report must equal the first one, reason text included, because the text is kept
    // in memory while the agent runs.
    for (const std::string& body : reports) {
      EXPECT_EQ(body, Body("refused", "local-opt-in-required", opt_in, "1.8.0"));
    }
    EXPECT_EQ(Handled().back().at, clock_.Now());
  }
  // One warning each for the 500 and the 503 answer; 404 and 409 are taken as final and log none.
  EXPECT_EQ(log_->With("Update request status could not be reported; it is reported again when "
                       "the platform repeats the request")
                .size(),
            2u);
  // After a restart only the state is known: the first repetition is answered with its code.
  Reopen();
  // The new agent has no memory of earlier reports, so it reports this request again although the
  // platform took it before. The code comes from the file, and the reason is empty because its
  // text is not saved.
  Deliver("1a2b3c4d-0000-4000-8000-000000000001", "1.8.0");
  EXPECT_EQ(Reports("1a2b3c4d-0000-4000-8000-000000000001").back(),
            Body("refused", "local-opt-in-required", "", "1.8.0"));
}

TEST_F(UpdateRequestsTest, TheFirstPassAfterAStartClosesInterruptedRequests) {
  const std::string a = "2b3c4d5e-0000-4000-8000-00000000000a";
  const std::string b = "2b3c4d5e-0000-4000-8000-00000000000b";
  const std::string c = "2b3c4d5e-0000-4000-8000-00000000000c";
  const std::string d = "2b3c4d5e-0000-4000-8000-00000000000d";
  // The parameter extra is inserted after the last member, so it must begin with a comma, as the
  // reason code of the refused record does.
  const auto record = [](const std::string& id, const char* state, const char* target,
                         const char* extra = "") {
    return R"({"id":")" + id + R"(","state":")" + state + R"(","target_version":")" + target +
           R"(","at":"2026-03-01T00:00:00Z")" + extra + "}";
  };
  const std::string refused =
      record(d, "refused", "1.5.0", R"(,"reason_code":"downgrade-refused")");
  // The agent runs 1.4.0. Record a was installing 1.4.0 and has succeeded; b was installing 1.5.0
  // and has failed. Record c was only accepted, so it fails even though its target equals the
  // running version. Record d has already ended and must be left alone.
  Put(kUpdateRequestsFile, R"({"schema":1,"handled":[)" + record(a, "installing", "1.4.0") + "," +
                               record(b, "installing", "1.5.0") + "," +
                               record(c, "accepted", "1.4.0") + "," + refused + "]}");
  for (const std::string& id : {a, b, c, d}) AnswerReports(id, 200);
  // The running agent may already have loaded its record, so only a new one is sure to read the
  // file written above.
  Reopen();
  updates().maybeUpdateRequest(*agent_, base::Context::Background());

  EXPECT_THAT(Reports(a), ElementsAre(Body("succeeded", "", "Corvane Agent 1.4.0 is running.",
                                           "1.4.0")));
  EXPECT_THAT(Reports(b),
              ElementsAre(Body("failed", "install-failed",
                               "The update to 1.5.0 did not install; this agent still runs 1.4.0.",
                               "1.5.0")));
  EXPECT_THAT(Reports(c),
              ElementsAre(Body("failed", "install-failed",
                               "The agent restarted before the update to 1.4.0 began; request it "
                               "again.",
                               "1.4.0")));
  EXPECT_THAT(Reports(d), IsEmpty());
  std::vector<std::string> states;
  for (const updateRequestRecord& r : Handled()) states.push_back(r.id + " " + r.state);
  // Each closed request is saved again and moves to the end, in the order a, b, c. The untouched
  // d, which was last in the file, is therefore first now.
  EXPECT_THAT(states, ElementsAre(d + " refused", a + " succeeded", b + " failed", c + " failed"));

  // Once per run.
  updates().maybeUpdateRequest(*agent_, base::Context::Background());
  // The second pass finds the closing done and nothing pending, so it returns without sending
  // another report.
  EXPECT_EQ(Reports(a).size(), 1u);
}

TEST_F(UpdateRequestsTest, ACrashBetweenAcceptanceAndInstallerIsClosedByTheNextStart) {
  SetUpdates(true, true);
  const std::string id = "3c4d5e6f-0000-4000-8000-000000000001";
  AnswerReports(id, 200);
  script_->check = Offer("1.4.0", "1.8.0", true);
  // The process dies when the installer would start: what is on disk then is all a restart sees.
  std::string on_disk;
  // The hook copies the file at the moment the installer is called. The agent must have saved
  // "accepted" by then, or the copy would not contain the request.
  script_->during = [&] {
    if (script_->calls.back().starts_with("install")) {
      on_disk = *agent_->Files->Read(kUpdateRequestsFile, kMaxUpdateRequestsBytes);
    }
  };
  // The delivery itself runs to its end in this process and saves a later state over the file,
  // which is why the earlier copy is put back below.
  Deliver(id, "1.8.0");
  // An empty copy would mean that the installer was never reached, and the rest of the test would
  // prove nothing.
  ASSERT_FALSE(on_disk.empty());
  // The hook refers to a local variable of this test and to the agent, so it is removed before the
  // agent is destroyed.
  script_->during = nullptr;
  // The old agent is gone before the file is put back, so it cannot write over the copy.
  agent_.reset();
  Put(kUpdateRequestsFile, on_disk);

  Reopen();
  updates().maybeUpdateRequest(*agent_, base::Context::Background());
  // Only the last report is checked, because the list also holds those sent before the simulated
  // crash.
  EXPECT_EQ(Reports(id).back(), Body("failed", "install-failed",
                                     "The agent restarted before the update to 1.8.0 began; "
                                     "request it again.",
                                     "1.8.0"));
  EXPECT_EQ(Handled().back().state, "failed");
}

TEST_F(UpdateRequestsTest, AnUnusableRecordFileIsTreatedAsEmpty) {
  // The first file holds an accepted request that would be closed and reported if it were read.
  // One unknown member makes the whole file unusable, so no part of it may be acted on.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"unknown member",
       R"({"schema":1,"handled":[{"id":"4d5e6f70-0000-4000-8000-000000000001","state":"accepted",)"
       R"("target_version":"1.5.0","at":"2026-03-01T00:00:00Z","note":"x"}]})"},
      {"other schema", R"({"schema":2,"handled":[]})"},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.reset();
    Put(kUpdateRequestsFile, c.file);
    // A new log for each case, so that the count below covers only this start.
    log_ = std::make_shared<testing::RecordingHandler>();
    Reopen();
    updates().maybeUpdateRequest(*agent_, base::Context::Background());
    // Exactly one warning: the first load marks the record as loaded even if decoding fails, so
    // later lookups in the same run do not read the file again.
    EXPECT_EQ(log_->With("Update request record is invalid; requests the platform repeats are "
                         "answered again")
                  .size(),
              1u);
    // The accepted entry in the first file must not produce a report, since an invalid record
    // counts as empty.
    EXPECT_THAT(platform_.Requests("POST",
                                   StatusPath("4d5e6f70-0000-4000-8000-000000000001")),
                IsEmpty());
  }
}

TEST(UpdateRequestRecordTest, ASaveKeepsTheLast64AndMovesARepeatedIDToTheEnd) {
  std::vector<updateRequestRecord> handled;
  for (int i = 0; i < 64; i++) {
    handled.push_back({.id = "id-" + std::to_string(i), .state = "refused",
                       .target_version = "1.8.0", .at = {}, .reason_code = {}});
  }
  // The list is full and the ID is new, so 65 entries are cut back to 64: "id-0" is dropped,
  // "id-1" becomes the first, and "ID-64" is stored in lower case at the end.
  std::vector<updateRequestRecord> next =
      withHandledUpdateRequest(handled, {.id = "ID-64", .state = "accepted",
                                         .target_version = "1.9.0", .at = {}, .reason_code = {}});
  ASSERT_EQ(next.size(), 64u);
  EXPECT_EQ(next.front().id, "id-1");
  EXPECT_EQ(next.back().id, "id-64");

  // "Id-5" matches "id-5" whatever its case, so the old entry is taken out and the new one
  // appended. The length stays at 64 and "id-1" is not dropped.
  next = withHandledUpdateRequest(next, {.id = "Id-5", .state = "failed",
                                         .target_version = "1.9.0", .at = {}, .reason_code = {}});
  ASSERT_EQ(next.size(), 64u);
  EXPECT_EQ(next.front().id, "id-1");
  EXPECT_EQ(next.back().id, "id-5");
  EXPECT_EQ(next.back().state, "failed");
  // The length alone would not show a duplicate that had pushed out another entry, so the entries
  // with this ID are counted too.
  EXPECT_EQ(std::count_if(next.begin(), next.end(), [](const auto& r) { return r.id == "id-5"; }),
            1);
}

}  // namespace
}  // namespace corvane::agent

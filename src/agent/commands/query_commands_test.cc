/*
 * Sends the agent its query commands for the activity log, a job and a certificate's issuance
 * state, and checks the answers. The tests plant their data directly: records in the journal, jobs
 * and events in the state under the agent's mutex, or an order file on disk. The request then
 * passes through the agent's command handling and the JSON answer is read member by member. The
 * watch tests set the wait limit before they send, since it decides how long an answer may take.
 */
#include "agent/commands/query_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/commands/issuance_states_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

using testing::CommandFixture;

class InspectTest : public CommandFixture {
 protected:
  // Appends `n` normal records to the activity journal, the newest last.
  void WriteRecords(int n, std::string_view resource = "web") {
    for (int i = 0; i < n; ++i) {
      // The running count becomes the time of day, one second per record: count 75 gives 10:01:15
      // and count 599 gives 10:09:59. The single hour digit after the 1 is enough for 36000
      // records. The number in the message is `i`, which starts at 0 again in each call, while the
      // time goes on.
      const std::string record =
          fmt::format(R"({{"time":"2026-03-02T1{}:{:02}:{:02}Z","level":"INFO","msg":"record {}",)"
                      R"("resource":"{}"}})"
                      "\n",
                      written_ / 3600, written_ / 60 % 60, written_ % 60, i, resource);
      ++written_;
      // A failed assertion returns from this helper, not from the test that called it.
      ASSERT_TRUE(agent_->Journal->Write(record));
    }
  }

  // Kept across calls, so records of a second call get later times than those of the first.
  int written_ = 0;

  // Gives 0 when the revision is missing or not an unsigned number. A refused answer or a missing
  // member also fails the test, so the 0 does not hide it.
  uint64_t Revision(const ipc::Response& answer) {
    EXPECT_TRUE(answer.ok) << answer.message;
    if (!answer.data) return 0;
    const base::json::Value* revision = answer.data->Find("revision");
    EXPECT_NE(revision, nullptr);
    return revision == nullptr ? 0 : revision->AsUint64().value_or(0);
  }

  void AddJob(std::string id, std::string certificate, std::string_view phase) {
    const std::lock_guard lock(agent_->mu);
    Job job;
    job.id = std::move(id);
    job.command = "acme.issue";
    job.certificate_id = std::move(certificate);
    job.phase = std::string(phase);
    AgentTestAccess::state(*agent_).jobs.push_back(std::move(job));
  }
  // Events added here share one fixed time, so their order in the list is the only sign of which
  // came first.
  void AddEvent(std::string job_id, std::string message) {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).events.push_back(Event{.at = base::Time::Date(2026, 3, 2, 10),
                                                           .type = "job-progress",
                                                           .resource = "web",
                                                           .job_id = std::move(job_id),
                                                           .message = std::move(message)});
  }
};

TEST_F(InspectTest, LogsGetLimits) {
  WriteRecords(600);
  // With 600 records the counts tell the rules apart. A limit of 1000 is honoured and gives all
  // 600, while 5000 gives 500: a limit that is too large falls back to the default instead of
  // being cut to the maximum. Zero, a negative number and a missing payload fall back the same
  // way.
  struct Case {
    std::string payload;
    size_t entries;
  } cases[] = {
      {"", 500},
      {"null", 500},
      {R"({"limit":0})", 500},
      {R"({"limit":5000})", 500},
      {R"({"limit":-1})", 500},
      {R"({"limit":10})", 10},
      {R"({"limit":1000,"debug":true})", 600},
  };
  for (const Case& c : cases) {
    const ipc::Response answer = Send("logs.get", c.payload);
    ASSERT_TRUE(answer.ok) << c.payload << ": " << answer.message;
    ASSERT_TRUE(answer.data->is_array()) << c.payload;
    EXPECT_EQ(answer.data->items().size(), c.entries) << c.payload;
  }
  // Newest first.
  const ipc::Response ten = Send("logs.get", R"({"limit":10})");
  EXPECT_EQ(ten.data->items()[0].Find("message")->text(), "record 599");
  // A limit of the wrong JSON type is refused, unlike a number out of range, which gets the
  // default.
  EXPECT_EQ(Send("logs.get", R"({"limit":"10"})").code, "invalid");
}

TEST_F(InspectTest, LogsPageResources) {
  WriteRecords(3, "web");
  WriteRecords(2, "api");
  // An empty resource means no filter, hence 3 + 2 = 5 entries. A well-formed name without records
  // is answered with an empty page; a malformed name is an error.
  struct Case {
    std::string resource;
    std::string code;  // empty: answered
    size_t entries;
  } cases[] = {
      {"", "", 5},
      {"web", "", 3},
      {"api", "", 2},
      {"nothing-here", "", 0},
      {"Web", "invalid", 0},
      {"-web", "invalid", 0},
      {"web/../x", "invalid", 0},
      {std::string(65, 'a'), "invalid", 0},
  };
  for (const Case& c : cases) {
    // The resource is pasted into the JSON without escaping, so a case must not contain quotes or
    // backslashes.
    const ipc::Response answer =
        Send("logs.page", R"({"debug":false,"cursor":"","resource":")" + c.resource + "\"}");
    if (!c.code.empty()) {
      EXPECT_EQ(answer.code, c.code) << c.resource;
      EXPECT_EQ(answer.message, "invalid history resource") << c.resource;
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.resource << ": " << answer.message;
    const base::json::Value* entries = answer.data->Find("entries");
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->items().size(), c.entries) << c.resource;
  }
  const ipc::Response hostile =
      Send("logs.page", R"({"debug":false,"cursor":"not-a-cursor","resource":""})");
  EXPECT_FALSE(hostile.ok);
}

TEST_F(InspectTest, ActivityWatchAnswersAtOnceForAnOldRevision) {
  WriteRecords(2);
  // A wait would outlast the test's time limit: the answer must come without one.
  agent_->localCommands.activityWatchLimit = std::chrono::hours(1);
  EXPECT_EQ(Revision(Send("activity.watch", R"({"since":0})")), 2u);
  // A `since` ahead of the journal, 77 against 2, does not wait either: the watch waits while the
  // two numbers are equal, not until the journal has passed the given one.
  EXPECT_EQ(Revision(Send("activity.watch", R"({"since":77})")), 2u);
}

TEST_F(InspectTest, ActivityWatchAnswersTheSameRevisionAtItsDeadline) {
  WriteRecords(1);
  // One record makes the revision 1, equal to `since`, so this watch has to wait. The short limit
  // ends it, and running out of time is an ok answer with the unchanged revision, not an error.
  agent_->localCommands.activityWatchLimit = std::chrono::milliseconds(20);
  const ipc::Response answer = Send("activity.watch", R"({"since":1})");
  EXPECT_EQ(Revision(answer), 1u);
}

TEST_F(InspectTest, ActivityWatchWakesOnAWrite) {
  agent_->localCommands.activityWatchLimit = std::chrono::hours(1);
  uint64_t revision = 0;
  // Whether the write lands before or during the wait, the watch sees it without its deadline.
  std::thread watcher([&] { revision = Revision(Send("activity.watch", R"({"since":0})")); });
  WriteRecords(1);
  // The join must come before `revision` is read: it ends the watcher's write to that plain
  // variable.
  watcher.join();
  EXPECT_EQ(revision, 1u);
}

TEST_F(InspectTest, ActivityWatchEndsWithTheRequest) {
  agent_->localCommands.activityWatchLimit = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The journal is empty, so `since` 0 is current and the watch would wait for the full hour. The
  // context is cancelled beforehand, and the answer is still ok, with revision 0.
  cancel();
  const ipc::Response answer = agent_->Handle(ctx, RequestOf("activity.watch", R"({"since":0})"));
  EXPECT_EQ(Revision(answer), 0u);
}

TEST_F(InspectTest, JobGetAddsTheEventsTheStateStillHolds) {
  AddJob("job-a", "web", kJobCompleted);
  AddJob("job-b", "web", kJobQueued);
  AddEvent("job-a", "first");
  // An event of the other job stands between the two of job-a, so the answer must select by job id
  // and still keep the list's order.
  AddEvent("job-b", "other job");
  AddEvent("job-a", "second");

  const ipc::Response a = Send("job.get", R"({"id":"job-a"})");
  ASSERT_TRUE(a.ok) << a.message;
  Job answered;
  ASSERT_TRUE(base::json::Strict(base::json::Marshal(*a.data), answered, 1 << 20));
  EXPECT_EQ(answered.id, "job-a");
  ASSERT_EQ(answered.events.size(), 2u);
  EXPECT_EQ(answered.events[0].message, "first");
  EXPECT_EQ(answered.events[1].message, "second");
  {
    // The stored job stays without events.
    const std::lock_guard lock(agent_->mu);
    EXPECT_TRUE(AgentTestAccess::state(*agent_).jobs[0].events.empty());
  }

  // Its events were trimmed from the activity list: the job comes without them.
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).events.clear();
  }
  const ipc::Response trimmed = Send("job.get", R"({"id":"job-a"})");
  ASSERT_TRUE(trimmed.ok) << trimmed.message;
  // With no events left the member is omitted, not sent as an empty array.
  EXPECT_EQ(trimmed.data->Find("events"), nullptr);

  // Ids are compared with case, and an empty id is simply one that no job has. An empty payload is
  // refused here, whereas logs.get takes it as a request for the defaults.
  struct Case {
    std::string payload;
    std::string code;
    std::string message;
  } refusals[] = {
      {R"({"id":"job-c"})", "not-found", "job unavailable"},
      {R"({"id":"JOB-A"})", "not-found", "job unavailable"},
      {R"({"id":""})", "not-found", "job unavailable"},
      {"", "invalid", "malformed JSON: the input is empty"},
  };
  for (const Case& c : refusals) {
    const ipc::Response answer = Send("job.get", c.payload);
    EXPECT_EQ(answer.code, c.code) << c.payload;
    EXPECT_EQ(answer.message, c.message) << c.payload;
  }
}

TEST_F(InspectTest, CertificateInspectAnswersThePublicForm) {
  acmeengine::State stored = testing::StateIn(acmeengine::kPhaseIssued, testing::PreviousOf("web"));
  testing::WriteIssuanceState(*agent_, stored);
  // The raw bytes are kept to show at the end that inspecting did not rewrite the order file.
  const std::string before = *agent_->Files->Read(acmeengine::orderFile("web"), 1 << 20);

  const ipc::Response answer = Send("certificate.inspect", R"({"id":"web"})");
  ASSERT_TRUE(answer.ok) << answer.message;
  const base::json::Value& data = *answer.data;
  EXPECT_EQ(data.Find("phase")->text(), "issued");
  EXPECT_EQ(data.Find("csr"), nullptr);
  // The two kinds of removal differ: `csr` and `certificate_b64` are left out, while `key_ref`
  // stays as a member with empty text. The nested previous issuance must follow the same rule, so
  // it is checked separately below.
  ASSERT_NE(data.Find("key_ref"), nullptr);
  EXPECT_EQ(data.Find("key_ref")->text(), "");
  EXPECT_EQ(data.Find("facts")->Find("thumbprint")->text(), "CURRENT");
  EXPECT_EQ(data.Find("facts")->Find("certificate_b64"), nullptr);
  const base::json::Value* previous = data.Find("previous_issued");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->Find("csr"), nullptr);
  EXPECT_EQ(previous->Find("key_ref")->text(), "");
  EXPECT_EQ(previous->Find("facts")->Find("certificate_b64"), nullptr);
  EXPECT_EQ(previous->Find("generation")->text(), testing::kOldGeneration);
  // Nothing was written.
  EXPECT_EQ(*agent_->Files->Read(acmeengine::orderFile("web"), 1 << 20), before);
}

TEST_F(InspectTest, CertificateInspectRefusals) {
  // A certificate never issued has a fresh state.
  const ipc::Response fresh = Send("certificate.inspect", R"({"id":"web"})");
  ASSERT_TRUE(fresh.ok) << fresh.message;
  EXPECT_EQ(fresh.data->Find("phase")->text(), "configured");

  // A state file of a certificate that is not configured is not shown.
  testing::WriteIssuanceState(*agent_, testing::StateIn(acmeengine::kPhaseIssued, {}, "gone"));
  const ipc::Response gone = Send("certificate.inspect", R"({"id":"gone"})");
  EXPECT_EQ(gone.code, "not-found");
  EXPECT_EQ(gone.message, "certificate policy unavailable");
  // The lookup is case-sensitive: "web" is configured, "WEB" is not.
  EXPECT_EQ(Send("certificate.inspect", R"({"id":"WEB"})").code, "not-found");

  // An unreadable state: a fixed text, never the decoder's.
  ASSERT_TRUE(agent_->Files->Write(acmeengine::orderFile("web"), R"({"id":"web","phase":)"));
  // The file now ends in the middle of its JSON. A state that cannot be decoded is an error, and
  // does not pass for the fresh state that was answered above.
  const ipc::Response broken = Send("certificate.inspect", R"({"id":"web"})");
  EXPECT_EQ(broken.code, "storage");
  EXPECT_EQ(broken.message, "certificate state unavailable");
}

}  // namespace
}  // namespace corvane::agent

/*
 * Exercises how the agent saves its state document: writes that succeed, writes that fail with or
 * without touching the file, documents refused for their content or size, and workflow runs too
 * large to keep whole. The fixture opens an agent, the tests change its state and persist it, then
 * compare the returned error, the `persistence` fields and the file itself. Failures come from the
 * `stateWrite` hook, which replaces the real file write while it is set, except in one test that
 * limits file size in a child process. A restart is played by destroying the agent and opening
 * another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/budgets.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

class PersistTest : public AgentFixture {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use `agent_` without a
    // null check.
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }

  // Changes one value under `mu` and persists it, restoring it on failure as callers do.
  base::Status ChangeCheckin(base::Time at) {
    // Takes `mu` itself, so a test that already holds the lock has to call persistLocked directly
    // instead.
    std::lock_guard lock(agent_->mu);
    const base::Time previous = AgentTestAccess::state(*agent_).last_checkin;
    AgentTestAccess::state(*agent_).last_checkin = at;
    base::Status s = agent_->persistLocked();
    // Without this restore, memory would keep a time that the file lacks, and the later comparison
    // of the marshalled state with the file would fail.
    if (!s) AgentTestAccess::state(*agent_).last_checkin = previous;
    return s;
  }

  // A failed read yields the error's text in angle brackets instead of ending the test. A missing
  // file can thus be compared like any content, and is not mistaken for a document, which starts
  // with a brace.
  std::string OnDisk() {
    auto data = agent_->Files->Read(kStateFile, kMaxStateBytes);
    return data ? *data : "<" + data.error().message() + ">";
  }

  // Every entry below the store's folder, temporary files included.
  size_t FilesInStore() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent_->Files->Path())) {
      // Folders are not counted, so only a file that was added or left behind changes the number.
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // Tests that play a restart replace this pointer. They reset it before opening the next agent,
  // so two agents never run on one folder.
  std::unique_ptr<Agent> agent_;
};

TEST_F(PersistTest, WritesTheDocumentAndRecordsItsHash) {
  ASSERT_TRUE(ChangeCheckin(base::Time::Date(2026, 3, 1)));
  const std::string disk = OnDisk();
  auto decoded = DecodeState(disk);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->last_checkin, base::Time::Date(2026, 3, 1));
  // The file must equal the encoding of the live state byte for byte, not merely decode to the
  // same values.
  EXPECT_EQ(disk, MarshalJSON(AgentTestAccess::state(*agent_)));
  // The document written is kept to compare the file with after a failed write.
  EXPECT_EQ(agent_->persistence.document.Joined(), disk);
  EXPECT_TRUE(agent_->persistence.hasState);
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  // With nothing queued, the reporting share is the 29 bytes of this text: an empty outbox and an
  // empty delivery map still count with their keys and brackets.
  EXPECT_EQ(agent_->persistence.reportingBytes,
            static_cast<int64_t>(std::string(R"({"outbox":[],"deliveries":{}})").size()));
}

// The hook does the real write and then reports an error, so the file already holds the new
// document while the caller is told of a failure. Memory goes back to the old time and no longer
// matches the file, which is why the agent must refuse further writes until it is restarted.
TEST_F(PersistTest, AWriteThatLandedButReportedFailureSetsTheLatch) {
  int writes = 0;
  agent_->stateWrite = [&](std::string_view bytes) -> base::Status {
    ++writes;
    // A genuine write error is passed on as it is; the invented one below is returned only once
    // the bytes are on disk.
    if (base::Status s = agent_->Files->Write(kStateFile, bytes); !s) return s;
    return base::Fail("the disk answered late");
  };
  base::Status s = ChangeCheckin(base::Time::Date(2026, 3, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "agent state persistence is uncertain; restart required");
  EXPECT_TRUE(agent_->persistence.stateUncertain);
  const std::string landed = OnDisk();
  // Proves that the new document did land, without which the latch would be set for another reason
  // than the one tested.
  EXPECT_NE(landed.find("2026-03-01T00:00:00Z"), std::string::npos);

  // Every later write fails at once, without writing.
  base::Status later = ChangeCheckin(base::Time::Date(2026, 3, 2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "agent state persistence is uncertain; restart required");
  // The count is still 1 from the first attempt, so the second call stopped before it reached the
  // hook.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(OnDisk(), landed);
  EXPECT_EQ(agent_->persistenceReady().error().message(),
            "state durability is uncertain; restart the agent before changing credentials or "
            "reporting");

  // A restart reads what is on disk and starts with the latch clear.
  agent_.reset();
  auto again = OpenAgent();
  ASSERT_TRUE(again) << again.error().message();
  // The restarted agent takes the landed time, 1 March, although the caller was told that this
  // change had failed.
  EXPECT_EQ(AgentTestAccess::state(**again).last_checkin, base::Time::Date(2026, 3, 1));
  EXPECT_FALSE((*again)->persistence.stateUncertain);
  EXPECT_TRUE((*again)->persistenceReady());
}

TEST_F(PersistTest, AWriteThatFailedUnwrittenKeepsTheLatchClear) {
  // A write that fails and leaves `disk` as it was returns its own error and no latch.
  const auto fails_unwritten = [&](base::Time at, const std::string& disk) {
    // This hook drops the bytes, so the file keeps what it held before, or stays absent.
    agent_->stateWrite = [](std::string_view) { return base::Fail("no space left"); };
    base::Status s = ChangeCheckin(at);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "no space left");
    EXPECT_FALSE(agent_->persistence.stateUncertain);
    EXPECT_EQ(OnDisk(), disk);
    // An empty hook brings back the normal file write, which the successful ChangeCheckin further
    // down depends on.
    agent_->stateWrite = nullptr;
  };
  // First without any file on disk, then over a file written before.
  fails_unwritten(base::Time::Date(2026, 3, 1),
                  "<" + agent_->Files->Read(kStateFile, 1).error().message() + ">");
  // No check-in was made before the failed one, so the restored value is the zero time.
  EXPECT_TRUE(AgentTestAccess::state(*agent_).last_checkin.IsZero());

  ASSERT_TRUE(ChangeCheckin(base::Time::Date(2026, 3, 1)));
  const std::string written = OnDisk();
  fails_unwritten(base::Time::Date(2026, 3, 2), written);
  // The caller's restore leaves memory and disk equal.
  EXPECT_EQ(MarshalJSON(AgentTestAccess::state(*agent_)), written);

  // After a restart the file read at start is what a failed write is compared with.
  agent_.reset();
  auto reopened = OpenAgent();
  ASSERT_TRUE(reopened) << reopened.error().message();
  agent_ = std::move(*reopened);
  const std::string at_start = OnDisk();
  // Nothing was written since the reopening, so this copy can only come from the file that was
  // read at start.
  EXPECT_EQ(agent_->persistence.document.Joined(), at_start);
  fails_unwritten(base::Time::Date(2026, 3, 3), at_start);
}

// Here the file ends up as neither the old document nor the new one. The agent cannot tell what
// happened to it, so it must set the latch, unlike after a failure that left the old document in
// place.
TEST_F(PersistTest, AnUnexplainedFileAfterAFailedWriteSetsTheLatch) {
  ASSERT_TRUE(ChangeCheckin(base::Time::Date(2026, 3, 1)));
  struct Case {
    const char* name;
    std::function<base::Status(Agent&)> disk;  // what happens to the file during the write
  } cases[] = {
      {"other content", [](Agent& a) { return a.Files->Write(kStateFile, "{}"); }},
      {"vanished", [](Agent& a) { return a.Files->Remove(kStateFile); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a folder and an agent of its own, because the latch set by the previous case
    // would make the next first write fail.
    NextDir();
    auto opened = OpenAgent();
    ASSERT_TRUE(opened);
    agent_ = std::move(*opened);
    ASSERT_TRUE(ChangeCheckin(base::Time::Date(2026, 3, 1)));
    agent_->stateWrite = [&](std::string_view) -> base::Status {
      // If the tampering itself fails, its own error is returned and the message check below shows
      // it.
      if (base::Status s = c.disk(*agent_); !s) return s;
      return base::Fail("write failed");
    };
    base::Status s = ChangeCheckin(base::Time::Date(2026, 3, 2));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "agent state persistence is uncertain; restart required");
    EXPECT_TRUE(agent_->persistence.stateUncertain);
  }
}

TEST_F(PersistTest, ARealWriteFailureReturnsTheWriteError) {
  // A document larger than the child may write.
  {
    // The inner block releases `mu` before the child starts, since the child's callback locks it
    // again.
    std::lock_guard lock(agent_->mu);
    // Twenty messages of 1,000 characters make at least 20,000 bytes, well above the 4,096 the
    // child may write.
    for (int i = 0; i < 20; ++i) {
      AgentTestAccess::state(*agent_).events.push_back(
          Event{.at = clock_.Now(),
                .type = "note",
                .resource = "",
                .job_id = "",
                .message = std::string(1000, 'a' + i)});
    }
  }
  // The write runs in a child so that the file size limit does not bind the test process. Its exit
  // code names the step that went wrong: 10 the limit could not be set, 11 the write succeeded, 12
  // the latch was set, 13 the latch's text came back instead of the write's own error.
  auto child = platform::testing::ChildProcess::Start([&](const auto&) {
    if (!platform::testing::LimitFileSize(4096)) return 10;
    std::lock_guard lock(agent_->mu);
    base::Status s = agent_->persistLocked();
    if (s) return 11;
    if (agent_->persistence.stateUncertain) return 12;
    if (s.error().message() == std::string(kErrStateUncertainText)) return 13;
    return 0;
  });
  ASSERT_TRUE(child) << child.error().message();
  auto code = child->Wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  // Nothing of the failed write is left behind.
  auto files = Snapshot();
  // This agent had not saved anything before, so after the failure there must be no state file at
  // all.
  EXPECT_FALSE(files.contains(std::string(kStateFile)));
  for (const auto& [name, data] : files) EXPECT_FALSE(name.starts_with("txn-")) << name;
}

TEST_F(PersistTest, RefusesADocumentTheNextStartWouldRefuse) {
  ASSERT_TRUE(ChangeCheckin(base::Time::Date(2026, 3, 1)));
  const std::string before = OnDisk();
  // Counted after a good write, so a temporary file left by either refusal below would raise the
  // number.
  const size_t files = FilesInStore();
  // Held to the end of the test; OnDisk and FilesInStore do not take `mu`, so they may still be
  // called.
  std::lock_guard lock(agent_->mu);
  AgentTestAccess::state(*agent_).pending_enrollment =
      EnrollmentIntent{.api_base = "http://x", .key_hash = ""};
  base::Status s = agent_->persistLocked();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid pending enrollment origin");
  // The bad enrollment has to go first, or it could be refused again and hide the check of the
  // list.
  AgentTestAccess::state(*agent_).pending_enrollment.reset();

  // A collection over 50,000 members.
  AgentTestAccess::state(*agent_).ignored_policy.fingerprints.assign(50'001, "a");
  s = agent_->persistLocked();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "agent state contains an unsupported value");
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  // The refused document was checked while its temporary file was written: the state file is
  // the last one written and no temporary file is left.
  EXPECT_EQ(OnDisk(), before);
  EXPECT_EQ(agent_->persistence.document.Joined(), before);
  EXPECT_EQ(FilesInStore(), files);
}

TEST_F(PersistTest, RefusesADocumentOverEightMebibytes) {
  std::lock_guard lock(agent_->mu);
  // A list no budget trims.
  for (int i = 0; i < 9; ++i) {
    StorePredecessor p;
    p.thumbprint = std::string(1024 * 1024, 'x');
    AgentTestAccess::state(*agent_).store_predecessors.push_back(std::move(p));
  }
  base::Status s = agent_->persistLocked();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "agent state size limit");
}

TEST_F(PersistTest, APolicyInASlotFileIsWrittenWithoutItsInlineList) {
  std::lock_guard lock(agent_->mu);
  AgentTestAccess::state(*agent_).ignored_policy.fingerprints = {std::string(64, 'a')};
  AgentTestAccess::state(*agent_).ignored_policy.fingerprint_file = "ignored-policy-a.bin";
  ASSERT_TRUE(agent_->persistLocked());
  const std::string disk = OnDisk();
  // The list is still filled in memory; naming a slot file is enough to keep its key out of the
  // document.
  EXPECT_EQ(disk.find("\"fingerprints\""), std::string::npos);
  auto back = DecodeState(disk);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ignored_policy.fingerprints.empty());
  EXPECT_EQ(back->ignored_policy.fingerprint_file, "ignored-policy-a.bin");

  AgentTestAccess::state(*agent_).ignored_policy.fingerprint_file.clear();
  // With the file name cleared, the same list is written inline again, so the choice is made anew
  // at each write.
  ASSERT_TRUE(agent_->persistLocked());
  EXPECT_NE(OnDisk().find("\"fingerprints\":[\"aaaa"), std::string::npos);
}

// Builds a run whose encoded size is roughly `steps` times `output_bytes`. Its start time is
// fixed, so two calls with equal arguments give equal results and can be compared with what was
// stored.
workflow::Result WorkflowRun(std::string status, size_t output_bytes, int steps = 1) {
  workflow::Result r;
  r.workflow_id = "wf";
  r.status = std::move(status);
  r.started_at = base::Time::Date(2026, 3, 1);
  for (int i = 0; i < steps; ++i) {
    workflow::StepResult step;
    step.id = "s" + std::to_string(i);
    step.action = "file.write";
    step.status = "succeeded";
    step.outputs.Set("stdout", base::json::Value::String(std::string(output_bytes, 'o')));
    r.steps.push_back(std::move(step));
  }
  return r;
}

TEST_F(PersistTest, WorkflowRunsAreKeptWholeOrAsSummaries) {
  ASSERT_TRUE(agent_->persistWorkflowRun("run-1", WorkflowRun("succeeded", 100)));
  EXPECT_EQ(AgentTestAccess::state(*agent_).workflow_runs.at("run-1"),
            WorkflowRun("succeeded", 100));

  // Too large while running: nothing changes.
  base::Status running =
      agent_->persistWorkflowRun("run-2", WorkflowRun("running", 2 * 1024 * 1024));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "workflow result persistence budget exceeded");
  EXPECT_FALSE(AgentTestAccess::state(*agent_).workflow_runs.contains("run-2"));

  // Once ended, it is kept as its summary.
  ASSERT_TRUE(agent_->persistWorkflowRun("run-2", WorkflowRun("failed", 2 * 1024 * 1024, 200)));
  // This refers into the live map, so it is read before the next persistWorkflowRun call, which
  // may replace the map.
  const workflow::Result& kept = AgentTestAccess::state(*agent_).workflow_runs.at("run-2");
  EXPECT_TRUE(kept.diagnostics_truncated);
  // Of the 200 steps the summary keeps 128, and their outputs are dropped.
  EXPECT_EQ(kept.steps.size(), 128u);
  EXPECT_TRUE(kept.steps[0].outputs.empty());
  EXPECT_NE(OnDisk().find("run-2"), std::string::npos);

  // A failed write puts the previous map back.
  agent_->stateWrite = [](std::string_view) { return base::Fail("no space left"); };
  // The run is small enough for the budget, so the refusal can come only from the failing hook.
  ASSERT_FALSE(agent_->persistWorkflowRun("run-3", WorkflowRun("succeeded", 10)));
  EXPECT_FALSE(AgentTestAccess::state(*agent_).workflow_runs.contains("run-3"));
  EXPECT_TRUE(AgentTestAccess::state(*agent_).workflow_runs.contains("run-1"));
}

}  // namespace
}  // namespace corvane::agent

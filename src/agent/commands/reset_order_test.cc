/*
 * Sends acme.reset-order through the command dispatcher to an agent whose stored issuance states
 * and jobs are set up by hand. The two table tests begin each row with a fresh agent, place an
 * operator hold, send the command and then look at the answer, the order file, the events and the
 * hold. A refusal has to leave the file and the hold as they were and record no event, while a
 * reset changes the stored phase, records one event and lifts the hold. The last test goes through
 * the refusals that come from configuration, locking, storage and the payload.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/commands/issuance_states_test_util.h"
#include "agent/core/agent_test_access.h"

namespace corvane::agent {
namespace {

using testing::CommandFixture;
using testing::kGeneration;
using testing::kOldGeneration;
using testing::PreviousOf;
using testing::StateIn;

// The engine's own error text, which resetOrder passes on as the message of an `invalid` answer.
// The same text comes back for an issued, revoked or revoking certificate and for one without any
// state file.
constexpr std::string_view kRefused =
    "only an in-progress, uncertain or failed certificate order can be reset";

// The helpers that touch the live state or the holds lock `mu` themselves, so a test must not hold
// it when it calls them.
class ResetOrderTest : public CommandFixture {
 protected:
  // Returns copies, so the events can be examined after `mu` is released.
  std::vector<Event> ResetEvents() {
    const std::lock_guard lock(agent_->mu);
    std::vector<Event> found;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == "order-reset") found.push_back(e);
    }
    return found;
  }
  // A failed read gives a fixed text instead of an error. Comparing before and after therefore
  // also works for a certificate that was never issued, and shows that a refusal creates no file.
  std::string OrderFile(std::string_view id = "web") {
    auto data = agent_->Files->Read(acmeengine::orderFile(id), 1 << 20);
    return data ? *data : "<missing>";
  }
  // Puts the job straight into the state instead of going through the queue, so that it can have
  // any phase and nothing starts it.
  void AddJob(std::string_view certificate, std::string_view phase) {
    const std::lock_guard lock(agent_->mu);
    Job job;
    // The id is one letter repeated 32 times, chosen by the number of jobs already there: the
    // first job gets all `a`, the second all `b`.
    job.id = std::string(32, 'a' + static_cast<char>(AgentTestAccess::state(*agent_).jobs.size()));
    job.command = "acme.renew";
    job.certificate_id = std::string(certificate);
    job.phase = std::string(phase);
    AgentTestAccess::state(*agent_).jobs.push_back(std::move(job));
  }
  // The reset erases the hold by certificate id, whatever reason is stored with it.
  void Hold(std::string id) {
    const std::lock_guard lock(agent_->mu);
    agent_->renewal.operatorHolds[std::move(id)] = "attempt-limit";
  }
  bool Held(const std::string& id) {
    const std::lock_guard lock(agent_->mu);
    return agent_->renewal.operatorHolds.contains(id);
  }
};

TEST_F(ResetOrderTest, OverIssuanceStates) {
  struct Case {
    std::string name;
    std::optional<acmeengine::State> stored;  // none: no state file
    std::string code;                         // empty: reset
    std::string phase_after;
    std::string generation_after;
    std::string event;
  } cases[] = {
      {"failed after an earlier issue", StateIn(acmeengine::kPhaseFailed, PreviousOf("web")), "",
       "issued", kOldGeneration,
       "Abandoned the failed certificate order and returned to the issued certificate "
       "(generation " +
           kOldGeneration + "); renewal continues on its schedule"},
      {"validating renewal", StateIn(acmeengine::kPhaseValidating, PreviousOf("web")), "", "issued",
       kOldGeneration,
       "Abandoned the validating certificate order and returned to the issued certificate "
       "(generation " +
           kOldGeneration + "); renewal continues on its schedule"},
      {"failed first order", StateIn(acmeengine::kPhaseFailed), "", "configured", "",
       "Abandoned the failed certificate order; the certificate is configured and will be "
       "issued again"},
      {"uncertain first order", StateIn(acmeengine::kPhaseUncertain), "", "configured", "",
       "Abandoned the uncertain certificate order; the certificate is configured and will be "
       "issued again"},
      {"issued", StateIn(acmeengine::kPhaseIssued, PreviousOf("web")), "invalid", "", "", ""},
      {"revoked", StateIn(acmeengine::kPhaseRevoked), "invalid", "", "", ""},
      {"revoking", StateIn(acmeengine::kPhaseRevoking), "invalid", "", "", ""},
      {"never issued", std::nullopt, "invalid", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state below is written through `agent_`, so the new agent has to exist first.
    NextDir();
    SetUp();
    // Without a file the expected code is `invalid`, not `storage`: loading a certificate that was
    // never issued succeeds, and the refusal comes from the engine's reset.
    if (c.stored) testing::WriteIssuanceState(*agent_, *c.stored);
    Hold("web");
    const std::string before = OrderFile();

    const ipc::Response answer = Send("acme.reset-order", R"({"id":"web"})");
    if (!c.code.empty()) {
      EXPECT_EQ(answer.code, c.code);
      EXPECT_EQ(answer.message, kRefused);
      EXPECT_TRUE(ResetEvents().empty());
      EXPECT_EQ(OrderFile(), before);
      EXPECT_TRUE(Held("web"));
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.message;
    EXPECT_EQ(answer.data->Find("phase")->text(), c.phase_after);
    EXPECT_EQ(answer.data->Find("generation")->text(), c.generation_after);
    // The public form.
    EXPECT_EQ(answer.data->Find("csr"), nullptr);
    // `csr` is left out of the answer altogether, while `key_ref` is still there as an empty
    // string, hence the text check here and the null check above.
    EXPECT_EQ(answer.data->Find("key_ref")->text(), "");
    if (const base::json::Value* facts = answer.data->Find("facts")) {
      EXPECT_EQ(facts->Find("certificate_b64"), nullptr);
    }
    // Loads the state again through the engine, since the answer alone would not show that the
    // reset was stored.
    auto loaded = agent_->neighbours.issuance->LoadFull("web");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Phase, c.phase_after);
    const std::vector<Event> events = ResetEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].resource, "web");
    // The command does its work directly and not as a job, so its event names none.
    EXPECT_EQ(events[0].job_id, "");
    EXPECT_EQ(events[0].message, c.event);
    EXPECT_FALSE(Held("web"));
  }
}

// A job blocks the reset when it belongs to this certificate and is queued or running; either
// condition alone does not.
TEST_F(ResetOrderTest, JobsOfTheCertificate) {
  struct Case {
    std::string_view phase;
    std::string certificate;
    bool allowed;
  } cases[] = {
      {kJobCompleted, "web", true}, {kJobFailed, "web", true},   {kJobQueued, "web", false},
      {kJobRunning, "web", false},  {kJobQueued, "other", true}, {kJobRunning, "other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.certificate);
    NextDir();
    SetUp();
    // A failed renewal can be reset, so in the refused rows the job is the one thing in the way.
    testing::WriteIssuanceState(*agent_, StateIn(acmeengine::kPhaseFailed, PreviousOf("web")));
    AddJob(c.certificate, c.phase);
    Hold("web");
    const std::string before = OrderFile();
    const ipc::Response answer = Send("acme.reset-order", R"({"id":"web"})");
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << answer.message;
      continue;
    }
    EXPECT_EQ(answer.code, "busy");
    EXPECT_EQ(answer.message,
              "a job for this certificate is queued or running; wait for it to finish");
    EXPECT_EQ(OrderFile(), before);
    EXPECT_TRUE(Held("web"));
    EXPECT_TRUE(ResetEvents().empty());
    // Released at the end of the loop body, before the next row replaces the agent that owns the
    // mutex.
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 1u);
  }
}

TEST_F(ResetOrderTest, Refusals) {
  // Not configured, even with a state file of its own.
  testing::WriteIssuanceState(*agent_, StateIn(acmeengine::kPhaseFailed, std::nullopt, "gone"));
  // The stored order is in a phase that could be reset, so the refusal rests on the missing policy
  // alone.
  const std::string gone_before = OrderFile("gone");
  const ipc::Response gone = Send("acme.reset-order", R"({"id":"gone"})");
  EXPECT_EQ(gone.code, "not-found");
  EXPECT_EQ(gone.message, "certificate policy unavailable");
  EXPECT_EQ(OrderFile("gone"), gone_before);

  // Long work holds `work`.
  testing::WriteIssuanceState(*agent_, StateIn(acmeengine::kPhaseFailed));
  {
    const std::lock_guard pass(agent_->work);
    const ipc::Response busy = Send("acme.reset-order", R"({"id":"web"})");
    EXPECT_EQ(busy.code, "busy");
    EXPECT_EQ(busy.message, "agent is working; retry when the current job finishes");
  }

  // An unreadable state.
  ASSERT_TRUE(agent_->Files->Write(acmeengine::orderFile("web"), "{not json"));
  // Loading fails before the engine is asked to reset, which gives `storage` where a refused reset
  // would give `invalid`.
  const ipc::Response unreadable = Send("acme.reset-order", R"({"id":"web"})");
  EXPECT_EQ(unreadable.code, "storage");
  EXPECT_EQ(unreadable.message, "certificate state unavailable");

  // Payloads.
  EXPECT_EQ(Send("acme.reset-order", "").code, "invalid");
  // The id is good here; the unknown field is enough to refuse the payload.
  EXPECT_EQ(Send("acme.reset-order", R"({"id":"web","force":true})").code, "invalid");
  EXPECT_TRUE(ResetEvents().empty());
  // Both locks were given back on every way out.
  EXPECT_TRUE(agent_->work.try_lock());
  // The successful try_lock above took the mutex, so it has to be given back.
  agent_->work.unlock();
}

}  // namespace
}  // namespace corvane::agent

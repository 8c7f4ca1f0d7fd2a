/*
 * Exercises the agent's job queue and its work pass against fakes that record their calls. SetUp
 * opens an agent with fake neighbours, gives it two certificates and a stored credential, and then
 * replaces its work steps, so that enqueue, process and cleanupDNS run as real code between
 * recorded ends. A test queues jobs, runs one pass with Process, and compares the recorded call
 * list, the stored state, the events and the log. The shared Recorder can also act in the middle
 * of a pass, which is how tests bring about a cancel, a latch or a failing write at an exact step.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/work_steps.h"
#include "agent/jobs/jobs.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/service/default_steps.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

constexpr char kAPIBase[] = "https://platform.example.com";

// Records every call of the pass's neighbours and steps, in order, and does the test's action
// when the call named by `at` is made: set the persistence latch or cancel the pass's context.
struct Recorder {
  std::vector<std::string> calls;
  // Compared with the whole recorded string, arguments included, so a job step is named as
  // "certificate web acme.renew" and not as "certificate".
  std::string at;
  std::function<void()> action;
  void Call(Agent&, const std::string& name) {
    // The call is recorded before the action runs, so a step that ends the pass is still the last
    // entry in the list.
    calls.push_back(name);
    if (name == at && action) action();
  }
};

// Reporting neighbour of the pass. The overrides with empty bodies are left out of the record on
// purpose, so the expected call lists need not mention them.
class PassReporting final : public testing::ReportingStub {
 public:
  explicit PassReporting(Recorder& r) : r_(r) {}
  void configLockState(Agent&, base::Duration) override {}
  void maybeBranding(Agent&, const base::Context&) override {}
  void maybeHeartbeat(Agent&, const base::Context&) override {}
  base::Status loadIgnoredPolicy(Agent&) override { return base::Ok(); }
  // Recorded so that an unexpected call shows up: NothingWithoutACredential expects an empty list,
  // so a removed credential must not lead here.
  void noteCredentialUnreadable(Agent& a, std::string_view) override {
    r_.Call(a, "noteCredentialUnreadable");
  }
  bool revalidateCredential(Agent& a, const base::Context&, const config::Config&) override {
    r_.Call(a, "revalidateCredential");
    // The pass carries on to its job after this answer, as the expected call lists show.
    return false;
  }
  void refreshIgnoredPolicy(Agent& a, const base::Context&, const config::Config&) override {
    r_.Call(a, "refreshIgnoredPolicy");
  }
  void flush(Agent& a, const base::Context&, const config::Config&) override {
    r_.Call(a, "flush");
  }

 private:
  Recorder& r_;
};

class PassProvisioning final : public testing::ProvisioningStub {
 public:
  explicit PassProvisioning(Recorder& r) : r_(r) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent& a, const base::Context&, const config::Config&) override {
    r_.Call(a, "maybeProbePrivateCA");
  }

 private:
  Recorder& r_;
};

// Assignments neighbour whose answer about drifted jobs is set by the test.
class PassAssignments final : public testing::AssignmentsStub {
 public:
  explicit PassAssignments(Recorder& r, bool& current) : r_(r), current_(current) {}
  void loadCaches(Agent&) override {}
  void maybeAssignments(Agent&, const base::Context&) override {}
  bool assignmentJobCurrent(Agent&, const Job& job, const config::Config&) override {
    // Only issue jobs can still match an assignment. With current_ true, a renewal queued under an
    // older revision therefore still fails.
    return current_ && job.command == kCommandIssue;
  }
  void assignmentJobFinished(Agent& a, std::string_view failure, const Job&) override {
    // The failure text follows a space, so a success is recorded with a trailing space and nothing
    // after it.
    r_.Call(a, "assignmentJobFinished " + std::string(failure));
  }

 private:
  Recorder& r_;
  // A reference to the fixture's flag, because SetUp builds this object before the test body
  // chooses the value.
  bool& current_;
};

// Issuance states by certificate ID; a missing one fails to load.
class PassIssuance final : public testing::IssuanceStub {
 public:
  explicit PassIssuance(Recorder& r) : r_(r) {}
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  base::Result<IssuanceState> Load(std::string_view id) override {
    const auto it = states.find(std::string(id));
    // Stands for a certificate whose state cannot be read. Tests reach it by erasing an entry from
    // states.
    if (it == states.end()) return base::Fail("order state unreadable");
    return it->second;
  }
  base::Status RecoverExcept(const base::Context& ctx,
                             const std::set<std::string>& active) override {
    std::string call = "RecoverExcept";
    // The set is ordered, so the names are joined alphabetically whatever the order of
    // certificates or domains in the configuration.
    for (const std::string& d : active) call += " " + d;
    // Appended directly and not through Recorder::Call, so `at` cannot name this call and no
    // action runs here.
    r_.calls.push_back(call);
    // Process passes a context that has no deadline of its own, so a true value means the pass set
    // a time limit for the clean-up.
    deadline_set = ctx.Deadline().has_value();
    return base::Ok();
  }

  // Public so that tests can move an order from phase to phase through issuance_ after the agent
  // has taken ownership of this object.
  std::map<std::string, IssuanceState> states;
  bool deadline_set = false;

 private:
  Recorder& r_;
};

// Builds a state from the two fields these tests vary. The issuer matters only to the clean-up
// test, where it marks an order as belonging to the private CA.
IssuanceState Phase(std::string phase, std::string issuer = "") {
  return IssuanceState{.id = "",
                       .run_id = "",
                       .generation = "",
                       .phase = std::move(phase),
                       .issuer = std::move(issuer)};
}

// Fixture with a ready agent per test. The result and duration members at the end steer the fake
// steps and are read when a step runs, so a test may change them between passes.
class WorkPassTest : public AgentFixture {
 protected:
  // Also called by hand from the table tests, after NextDir, to give each row a newly opened
  // agent. Anything a row must not inherit from the one before, such as rec_, has to be reset
  // separately.
  void SetUp() override {
    OpenOptions options = Options();
    options.neighbours.reporting = std::make_unique<PassReporting>(rec_);
    options.neighbours.provisioning = std::make_unique<PassProvisioning>(rec_);
    options.neighbours.assignments = std::make_unique<PassAssignments>(rec_, current_);
    auto issuance = std::make_unique<PassIssuance>(rec_);
    // The raw pointer is taken before the move. The agent owns the object from then on, so
    // issuance_ is valid only as long as the current agent_.
    issuance_ = issuance.get();
    options.neighbours.issuance = std::move(issuance);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    // Both orders start out issued, a phase that is not in progress, so clean-up keeps no names
    // until a test changes one of them.
    for (const char* id : {"web", "api"}) issuance_->states[id] = Phase("issued");

    {
      // Configuration and state are edited under the agent's mutex, as in the rest of these tests.
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::config(*agent_).api_base = kAPIBase;
      config::Certificate web;
      web.id = "web";
      web.friendly_name = "Web site";
      // The wildcard is here for the clean-up checks: "*.example.com" must come out as
      // "example.com" in the list of kept names.
      web.domains = {"*.example.com", "www.example.com"};
      config::Certificate api;
      api.id = "api";
      api.domains = {"api.example.com"};
      AgentTestAccess::config(*agent_).certificates = {web, api};
      // Everything due on the first pass (the first scans otherwise fall shortly after start).
      AgentTestAccess::state(*agent_).next_scan = base::Time();
      AgentTestAccess::state(*agent_).next_managed_scan = base::Time();
    }
    // The credential is stored under a name built from the API base. Without it enqueue refuses
    // with the setup message and a pass does nothing.
    ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + kAPIBase, base::SecretBuffer("key")));

    WorkSteps& s = agent_->steps;
    s.certificate = [this](Agent& a, const base::Context&, std::string_view id,
                           std::string_view command, bool operator_run,
                           const config::Config&) -> base::Status {
      // No expected list contains the " (automatic)" suffix, so a queued job that reached this
      // step without operator_run set would fail the comparisons.
      rec_.Call(a, "certificate " + std::string(id) + " " + std::string(command) +
                       (operator_run ? "" : " (automatic)"));
      // Moving the clock inside the step makes the time fall between the job's start and its
      // completion, which is what the "took" text reports.
      if (certificate_takes > base::Duration()) clock_.Advance(certificate_takes);
      return certificate_result;
    };
    s.evaluateRenewals = [this](Agent& a, const base::Context&, const config::Config&) {
      rec_.Call(a, "evaluateRenewals");
    };
    s.planRenewalCheck = [this](Agent& a, base::Time now, const config::Config&) {
      rec_.Call(a, "planRenewalCheck");
      // A fixed six hours lets the test check next_renewal_check exactly, whereas the two scan
      // times are checked as ranges.
      return now.Add(std::chrono::hours(6));
    };
    s.replanRenewalCheck = [this](Agent& a, const config::Config&) {
      rec_.Call(a, "replanRenewalCheck");
    };
    s.scan = [this](Agent& a, const base::Context&, const config::Config&) -> base::Status {
      rec_.Call(a, "scan");
      return scan_result;
    };
    s.scanManaged = [this](Agent& a, const base::Context&, const config::Config&) {
      rec_.Call(a, "scanManaged");
      return base::Status(base::Ok());
    };
    s.runStorePurgeIfDue = [this](Agent& a, const base::Context&, base::Time,
                                  const config::Config&) { rec_.Call(a, "runStorePurgeIfDue"); };
    s.renewalJobFinished = [this](Agent& a, std::string_view failure, const Job&) {
      rec_.Call(a, "renewalJobFinished " + std::string(failure));
    };
  }

  // Runs exactly one pass under a fresh context. The cancel function is stored before the pass
  // starts so that a recorder action can cancel from inside a step.
  void Process() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    agent_->process(ctx);
    cancel();
  }

  std::vector<Event> Events(std::string_view type) { return testing::EventsOfType(*agent_, type); }

  // Returns a copy made under the lock. An unknown ID gives a default Job, so the caller's check
  // of the phase or error fails instead of the lookup.
  Job JobByID(const std::string& id) {
    std::lock_guard lock(agent_->mu);
    for (const Job& j : AgentTestAccess::state(*agent_).jobs) {
      if (j.id == id) return j;
    }
    return Job{};
  }

  // The whole state as JSON, so that comparing two of these catches a change in any serialised
  // field and not just in the job list.
  std::string StateDocument() {
    std::lock_guard lock(agent_->mu);
    return MarshalJSON(AgentTestAccess::state(*agent_));
  }

  // rec_ and current_ are declared before agent_ and so are destroyed after it, because the
  // neighbours handed to the agent hold references to them.
  Recorder rec_;
  bool current_ = false;
  PassIssuance* issuance_ = nullptr;
  std::unique_ptr<Agent> agent_;
  base::CancelFunc cancel_;
  base::Status certificate_result = base::Ok();
  base::Status scan_result = base::Ok();
  base::Duration certificate_takes;
};

using Calls = std::vector<std::string>;

// --- enqueue ----------------------------------------------------------------------------------

TEST_F(WorkPassTest, EnqueueRefusalsLeaveTheStateUnchanged) {
  const std::string setup =
      "setup required: connect with an install token before starting agent work (corvane enroll "
      "--api-base URL), or register an API key of the form crv_<id>.<secret> (corvane register "
      "--api-base URL)";
  struct Case {
    const char* name;
    std::function<void(Agent&)> change;
    std::string command;
    std::string certificate;
    std::string want;
  } cases[] = {
      {"latch", [](Agent& a) { a.persistence.stateUncertain = true; }, "acme.renew", "web",
       "state durability is uncertain; restart the agent before changing credentials or "
       "reporting"},
      {"pending removal",
       [](Agent& a) {
         AgentTestAccess::state(a).pending_credential_removal =
             CredentialRemovalIntent{.api_bases = {kAPIBase}};
       },
       "acme.renew", "web",
       "credential removal is pending; retry unregister before starting agent work"},
      {"no credential", [](Agent& a) { (void)a.Secrets->Remove(std::string("cloud:") + kAPIBase); },
       "scan", "", setup},
      {"empty API base", [](Agent& a) { AgentTestAccess::config(a).api_base.clear(); }, "scan", "",
       setup},
      {"pending enrollment",
       [](Agent& a) {
         // The credential from SetUp is still stored here, so a pending enrollment is enough by
         // itself to bring the setup message.
         AgentTestAccess::state(a).pending_enrollment =
             EnrollmentIntent{.api_base = kAPIBase, .key_hash = ""};
       },
       "scan", "", setup},
      {"unknown certificate", [](Agent&) {}, "acme.renew", "Web", "unknown certificate ID"},
      {"queue full",
       [](Agent& a) {
         // 64 queued and 64 running jobs: none is finished, so nothing can be dropped to make
         // room. Their command is a different one, so the request cannot be answered by reusing a
         // job either.
         for (int i = 0; i < 128; ++i) {
           Job j;
           j.id = fmt::format("{:032x}", i);
           j.command = "acme.revoke";
           j.phase = i % 2 ? "queued" : "running";
           AgentTestAccess::state(a).jobs.push_back(j);
         }
       },
       "acme.renew", "web", "job queue full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    SetUp();
    {
      std::lock_guard lock(agent_->mu);
      c.change(*agent_);
    }
    // Taken after the row's change, so the comparison covers only what enqueue does. The wake
    // signal is drained next for the same reason.
    const std::string before = StateDocument();
    (void)agent_->signals.TakeWake();
    base::Result<Job> job = agent_->enqueue(c.command, c.certificate);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), c.want);
    EXPECT_EQ(StateDocument(), before);
    EXPECT_FALSE(agent_->signals.TakeWake());
  }
}

// A request is the same only if both command and certificate match. The repeat returns the
// existing job without a state write or a wake, while force-renew for the same certificate gets a
// job of its own.
TEST_F(WorkPassTest, EnqueueReusesAQueuedOrRunningJob) {
  int writes = 0;
  // Counts the writes but still performs them, so the agent behaves as usual.
  agent_->stateWrite = [&](std::string_view bytes) {
    ++writes;
    return agent_->Files->Write(kStateFile, bytes);
  };
  base::Result<Job> first = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_EQ(first->phase, "queued");
  EXPECT_EQ(first->queued_at, clock_.Now());
  EXPECT_TRUE(agent_->signals.TakeWake());
  EXPECT_EQ(writes, 1);

  base::Result<Job> again = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(agent_->signals.TakeWake());

  base::Result<Job> other = agent_->enqueue("acme.force-renew", "web");
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);

  // A scan is never looked up, whatever ID it names.
  base::Result<Job> scan = agent_->enqueue("scan", "not-a-certificate");
  ASSERT_TRUE(scan) << scan.error().message();
}

TEST_F(WorkPassTest, AFullQueueDropsEveryFinishedJob) {
  {
    std::lock_guard lock(agent_->mu);
    for (int i = 0; i < 128; ++i) {
      Job j;
      j.id = fmt::format("{:032x}", i);
      j.command = "acme.revoke";
      // Jobs 0 to 99 are finished, half completed and half failed, and 100 to 127 are queued.
      j.phase = i < 100 ? (i % 2 ? "completed" : "failed") : "queued";
      AgentTestAccess::state(*agent_).jobs.push_back(j);
    }
  }
  base::Result<Job> job = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(job) << job.error().message();
  std::lock_guard lock(agent_->mu);
  // 128 jobs less 100 finished ones leaves 28, and the new one makes 29. The survivors keep their
  // order, so job 100 is now first and the new job last.
  ASSERT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 29u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs.front().id, fmt::format("{:032x}", 100));
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs.back().id, job->id);
}

TEST_F(WorkPassTest, AFailedRandomReadQueuesNothing) {
  // The job ID needs random bytes. When they cannot be had, the error goes back to the caller
  // before anything is added to the state.
  agent_->jobRun.randomBytes = [](std::span<uint8_t>) {
    return base::Status(base::Fail("no entropy"));
  };
  const std::string before = StateDocument();
  base::Result<Job> job = agent_->enqueue("acme.renew", "web");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "no entropy");
  EXPECT_EQ(StateDocument(), before);
}

TEST_F(WorkPassTest, ConcurrentRequestsForOneJobGiveOneJob) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      base::Result<Job> job = agent_->enqueue("acme.renew", "web");
      // Each thread writes only its own element, so ids needs no lock. An error text is stored in
      // place of an ID and would differ from the others' IDs.
      ids[i] = job ? job->id : job.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  std::lock_guard lock(agent_->mu);
  // Needed besides the ID comparison, which would also hold if all eight requests had failed with
  // the same message.
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 1u);
}

// --- the pass ---------------------------------------------------------------------------------

TEST_F(WorkPassTest, OneJobThenThePeriodicStepsInOrderEachWhenDue) {
  ASSERT_TRUE(agent_->enqueue("acme.renew", "web"));
  ASSERT_TRUE(agent_->enqueue("acme.revoke", "api"));
  // An order in progress, so the names of "web" must be kept by the clean-up at the end of the
  // pass.
  issuance_->states["web"] = Phase("validating");
  Process();
  EXPECT_EQ(rec_.calls,
            (Calls{"revalidateCredential", "certificate web acme.renew", "replanRenewalCheck",
                   "refreshIgnoredPolicy", "maybeProbePrivateCA", "scanManaged", "scan",
                   "evaluateRenewals", "planRenewalCheck", "runStorePurgeIfDue", "flush",
                   "RecoverExcept example.com www.example.com"}));
  EXPECT_TRUE(issuance_->deadline_set);
  {
    std::lock_guard lock(agent_->mu);
    const base::Time now = clock_.Now();
    EXPECT_EQ(AgentTestAccess::state(*agent_).last_scan, now);
    // The next scan is 24 hours away plus up to 5 minutes, and the managed scan below 60 minutes
    // plus up to 5.
    EXPECT_GE(AgentTestAccess::state(*agent_).next_scan, now.Add(std::chrono::hours(24)));
    EXPECT_LE(AgentTestAccess::state(*agent_).next_scan,
              now.Add(std::chrono::hours(24) + std::chrono::minutes(5)));
    EXPECT_GE(AgentTestAccess::state(*agent_).next_managed_scan, now.Add(std::chrono::minutes(60)));
    EXPECT_LE(AgentTestAccess::state(*agent_).next_managed_scan, now.Add(std::chrono::minutes(65)));
    EXPECT_EQ(AgentTestAccess::state(*agent_).next_renewal_check, now.Add(std::chrono::hours(6)));
    EXPECT_TRUE(agent_->jobRun.activeJobID.empty());
  }

  // The second job in the next pass; nothing periodic is due yet.
  rec_.calls.clear();
  // The clock has not moved, so scans and the renewal check are still in the future. The store
  // purge is called in every pass and is given the time to decide for itself.
  Process();
  EXPECT_EQ(rec_.calls,
            (Calls{"revalidateCredential", "certificate api acme.revoke", "replanRenewalCheck",
                   "refreshIgnoredPolicy", "maybeProbePrivateCA", "runStorePurgeIfDue", "flush",
                   "RecoverExcept example.com www.example.com"}));

  // After 61 minutes only the endpoint checks are due again; a suspended credential skips the
  // policy refresh and the private CA probe.
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).credential_rejected =
        CredentialRejection{.at = clock_.Now(), .status = 401, .route = ""};
  }
  // 66 minutes is past the latest possible managed scan time of 65, yet well short of the 6 hours
  // and 24 hours of the other two.
  clock_.Advance(std::chrono::minutes(66));
  rec_.calls.clear();
  Process();
  EXPECT_EQ(rec_.calls, (Calls{"revalidateCredential", "scanManaged", "runStorePurgeIfDue", "flush",
                               "RecoverExcept example.com www.example.com"}));
}

// Due times are read before the job runs. The job here pushes next_scan 100 hours ahead, and the
// scan must still happen in this pass.
TEST_F(WorkPassTest, DueTimesAreThoseTheJobFound) {
  ASSERT_TRUE(agent_->enqueue("acme.renew", "web"));
  rec_.at = "certificate web acme.renew";
  rec_.action = [&] {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).next_scan = clock_.Now().Add(std::chrono::hours(100));
  };
  Process();
  EXPECT_NE(std::find(rec_.calls.begin(), rec_.calls.end(), "scan"), rec_.calls.end());
}

TEST_F(WorkPassTest, NothingWithoutACredential) {
  // Queued while the credential still exists, since enqueue would refuse afterwards.
  ASSERT_TRUE(agent_->enqueue("acme.renew", "web"));
  ASSERT_TRUE(agent_->Secrets->Remove(std::string("cloud:") + kAPIBase));
  Process();
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(Events("job-started").size(), 0u);
}

// The pass checks for the latch and for a cancelled context after its steps, so the step that
// caused either must be the last one recorded. For the certificate rows this means that even the
// job's follow-up, replanRenewalCheck, is not called.
TEST_F(WorkPassTest, TheLatchOrACancelEndsThePassWhereItIs) {
  struct Case {
    const char* at;
    bool cancel;  // else the latch
    std::string last;
  } cases[] = {
      {"certificate web acme.renew", false, "certificate web acme.renew"},
      {"certificate web acme.renew", true, "certificate web acme.renew"},
      {"refreshIgnoredPolicy", false, "refreshIgnoredPolicy"},
      {"maybeProbePrivateCA", true, "maybeProbePrivateCA"},
      {"scanManaged", false, "scanManaged"},
      {"scan", false, "scan"},
      {"runStorePurgeIfDue", false, "runStorePurgeIfDue"},
      {"flush", true, "flush"},
      {"flush", false, "flush"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + (c.cancel ? " cancel" : " latch"));
    NextDir();
    // Assigned in place, so the references held by the previous agent's neighbours stay valid
    // until SetUp replaces that agent.
    rec_ = Recorder{};
    SetUp();
    ASSERT_TRUE(agent_->enqueue("acme.renew", "web"));
    rec_.at = c.at;
    rec_.action = [&] {
      if (c.cancel) {
        cancel_();
      } else {
        agent_->persistence.stateUncertain = true;
      }
    };
    Process();
    ASSERT_FALSE(rec_.calls.empty());
    EXPECT_EQ(rec_.calls.back(), c.last);
  }
}

TEST_F(WorkPassTest, ALatchFoundAtTheStartEndsThePassAtOnce) {
  agent_->persistence.stateUncertain = true;
  Process();
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(
      log_->With("agent state durability is uncertain; restart required before work can continue")
          .size(),
      1u);
}

// With every state write failing, each schedule change is undone in memory, so the step stays due
// for a later pass. Three separate messages in one pass show that one failure does not stop the
// steps after it, and a plain write error does not set the latch.
TEST_F(WorkPassTest, AFailedScheduleWritePutsTheTimesBack) {
  agent_->stateWrite = [](std::string_view) { return base::Status(base::Fail("disk full")); };
  Process();
  std::lock_guard lock(agent_->mu);
  EXPECT_TRUE(AgentTestAccess::state(*agent_).last_scan.IsZero());
  EXPECT_TRUE(AgentTestAccess::state(*agent_).last_managed_scan.IsZero());
  EXPECT_TRUE(AgentTestAccess::state(*agent_).next_renewal_check.IsZero());
  EXPECT_TRUE(AgentTestAccess::state(*agent_).last_renewal_check.IsZero());
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  for (const char* message :
       {"Internal TLS Probe - Cloud scan schedule persistence failed",
        "scan schedule persistence failed", "renewal check schedule persistence failed"}) {
    EXPECT_EQ(log_->With(message).size(), 1u) << message;
  }
}

TEST_F(WorkPassTest, AFailedJobTakeLeavesItQueued) {
  base::Result<Job> job = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(job);
  // Installed after enqueue, which has to write the state itself.
  agent_->stateWrite = [](std::string_view) { return base::Status(base::Fail("disk full")); };
  Process();
  EXPECT_EQ(JobByID(job->id).phase, "queued");
  EXPECT_TRUE(agent_->jobRun.activeJobID.empty());
  EXPECT_EQ(log_->With("work state could not be persisted").size(), 1u);
  // Unlike a failed schedule write, a job that cannot be marked as taken ends the pass: neither
  // the job nor any periodic step runs.
  EXPECT_EQ(rec_.calls, (Calls{"revalidateCredential"}));
}

TEST_F(WorkPassTest, RevisionDriftFailsTheJobUnlessItsAssignmentStillMatches) {
  struct Case {
    const char* command;
    bool current;
    bool runs;
  } cases[] = {
      {"acme.renew", false, false},
      {"acme.renew", true, false},
      {"acme.issue", false, false},
      {"acme.issue", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.current ? " current" : ""));
    NextDir();
    rec_ = Recorder{};
    SetUp();
    current_ = c.current;
    base::Result<Job> job = agent_->enqueue(c.command, "web");
    ASSERT_TRUE(job);
    {
      std::lock_guard lock(agent_->mu);
      // Raised after queueing, so the job is taken under a newer revision than the one it was
      // queued with. Only an issue job whose assignment is still current may run then.
      AgentTestAccess::config(*agent_).revision++;
    }
    Process();
    const bool ran = std::find(rec_.calls.begin(), rec_.calls.end(),
                               "certificate web " + std::string(c.command)) != rec_.calls.end();
    EXPECT_EQ(ran, c.runs);
    const Job done = JobByID(job->id);
    if (c.runs) {
      EXPECT_EQ(done.phase, "completed");
    } else {
      EXPECT_EQ(done.phase, "failed");
      EXPECT_EQ(done.error, "configuration changed after job was queued; submit again");
    }
  }
}

TEST_F(WorkPassTest, JobEventsNameTheJobAndItsTime) {
  base::Result<Job> job = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(job);
  certificate_takes = std::chrono::seconds(75);
  Process();
  const std::vector<Event> started = Events("job-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].resource, job->id);
  EXPECT_EQ(started[0].job_id, job->id);
  // The text uses the certificate's friendly name. "api" has none, so the failure message further
  // down shows its ID.
  EXPECT_EQ(started[0].message, "Scheduled renewal for Web site started");
  const std::vector<Event> completed = Events("job-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].job_id, job->id);
  EXPECT_EQ(completed[0].message, "Scheduled renewal for Web site completed (took 1m15s)");
  const Job done = JobByID(job->id);
  EXPECT_EQ(done.phase, "completed");
  EXPECT_EQ(done.completed_at.Sub(done.started_at), base::Duration(std::chrono::seconds(75)));

  // A failure: the certificate operation of this build over an engine that cannot begin.
  agent_->steps = defaultWorkSteps();
  base::Result<Job> failing = agent_->enqueue("acme.force-renew", "api");
  ASSERT_TRUE(failing);
  Process();
  const std::vector<Event> failed = Events("job-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].job_id, failing->id);
  EXPECT_EQ(failed[0].message,
            "Renew now for api failed (took 0s): renewal run identity could not be persisted");
  EXPECT_EQ(JobByID(failing->id).error, "renewal run identity could not be persisted");
}

// Three jobs in three passes show which follow-up belongs to which command. A failed issue reports
// to assignments, a force-renew reports to renewals, both replan the renewal check, and a scan
// does neither.
TEST_F(WorkPassTest, FollowUpsOfStoredResults) {
  ASSERT_TRUE(agent_->enqueue("acme.issue", "web"));
  certificate_result = base::Fail("CA refused the order");
  Process();
  ASSERT_TRUE(agent_->enqueue("acme.force-renew", "web"));
  certificate_result = base::Ok();
  Process();
  ASSERT_TRUE(agent_->enqueue("scan", ""));
  Process();
  std::vector<std::string> follow;
  for (const std::string& c : rec_.calls) {
    if (c.starts_with("assignmentJobFinished") || c.starts_with("renewalJobFinished") ||
        c == "replanRenewalCheck") {
      follow.push_back(c);
    }
  }
  // The second pass succeeded, so its failure text is empty and the entry ends in a space.
  EXPECT_EQ(follow, (Calls{"assignmentJobFinished CA refused the order", "replanRenewalCheck",
                           "renewalJobFinished ", "replanRenewalCheck"}));
}

TEST_F(WorkPassTest, AFailedScanIsAnEvent) {
  scan_result = base::Fail("store unreadable");
  Process();
  const std::vector<Event> failed = Events("scan-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "store unreadable");
  EXPECT_TRUE(failed[0].resource.empty());
}

// --- DNS-01 clean-up --------------------------------------------------------------------------

TEST_F(WorkPassTest, CleanupKeepsTheNamesOfOrdersInProgress) {
  // A copy: the two private CA certificates are passed to cleanupDNS but never become part of the
  // agent's own configuration.
  config::Config config = agent_->Config();
  config::Certificate pca;
  pca.id = "pca";
  pca.issuer = "private-ca";
  pca.domains = {"pca.example.com"};
  config::Certificate pcb;
  pcb.id = "pcb";
  pcb.domains = {"pcb.example.com"};
  config.certificates.push_back(pca);
  config.certificates.push_back(pcb);
  // Both orders are in phases that count as in progress, but neither name may appear in the
  // results. "pca" is left out because of its configured issuer, "pcb" because of the issuer
  // recorded in its state.
  issuance_->states["pca"] = Phase("validating");
  issuance_->states["pcb"] = Phase("finalizing", "private-ca");
  struct Case {
    std::string web;
    std::string api;
    std::string want;
  } cases[] = {
      {"validating", "issued", "RecoverExcept example.com www.example.com"},
      {"creating-order", "uncertain", "RecoverExcept api.example.com example.com www.example.com"},
      {"order-known", "finalizing", "RecoverExcept api.example.com example.com www.example.com"},
      {"failed", "configured", "RecoverExcept"},
  };
  for (const Case& c : cases) {
    issuance_->states["web"] = Phase(c.web);
    issuance_->states["api"] = Phase(c.api);
    rec_.calls.clear();
    ASSERT_TRUE(agent_->cleanupDNS(base::Context::Background(), config));
    EXPECT_EQ(rec_.calls, (Calls{c.want}));
  }

  // One unreadable state removes nothing.
  issuance_->states.erase("api");
  rec_.calls.clear();
  // "api" might have an order in progress, which cannot be known without its state, so cleanupDNS
  // returns the load error before calling RecoverExcept.
  base::Status s = agent_->cleanupDNS(base::Context::Background(), config);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "order state unreadable");
  EXPECT_TRUE(rec_.calls.empty());
}

// --- a job result that could not be written ---------------------------------------------------

TEST_F(WorkPassTest, AnUnsavedJobResultIsStoredByTheNextPass) {
  base::Result<Job> first = agent_->enqueue("acme.force-renew", "web");
  ASSERT_TRUE(first);
  bool fail_next = false;
  agent_->stateWrite = [&](std::string_view bytes) -> base::Status {
    if (fail_next) {
      // Fails one write and then recovers, so the schedule writes later in the same pass succeed.
      fail_next = false;
      return base::Fail("disk full");
    }
    return agent_->Files->Write(kStateFile, bytes);
  };
  rec_.at = "certificate web acme.force-renew";
  // Armed during the certificate step, when the write that marked the job as running is already
  // done. The next write is the job's result.
  rec_.action = [&] { fail_next = true; };
  Process();

  // The job stays running, in memory as on disk, and is the one queueing returns.
  EXPECT_EQ(JobByID(first->id).phase, "running");
  EXPECT_TRUE(Events("job-completed").empty());
  EXPECT_EQ(log_->With("job result persistence failed").size(), 1u);
  base::Result<Job> again = agent_->enqueue("acme.force-renew", "web");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  auto disk = DecodeState(*agent_->Files->Read(kStateFile, kMaxStateBytes));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->jobs.front().phase, "running");
  // The follow-up and the completion event wait until the result is stored, so neither may have
  // happened yet.
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "renewalJobFinished "), 0);

  base::Result<Job> second = agent_->enqueue("acme.renew", "web");
  ASSERT_TRUE(second);
  rec_.calls.clear();
  // The action is still set but names the force-renew call, which this pass does not make, so no
  // write fails now.
  Process();
  const Job stored = JobByID(first->id);
  EXPECT_EQ(stored.phase, "completed");
  const std::vector<Event> completed = Events("job-completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].job_id, first->id);
  EXPECT_EQ(completed[0].resource, first->id);
  EXPECT_EQ(completed[0].message, "Renew now for Web site completed (took 0s)");
  EXPECT_EQ(completed[1].job_id, second->id);
  // The saved-up result is stored ahead of everything else in the pass, even the credential check,
  // and its follow-up comes with it. That frees the pass to take the second job as well.
  EXPECT_EQ(rec_.calls[0], "renewalJobFinished ");
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "renewalJobFinished "), 1);
  EXPECT_NE(std::find(rec_.calls.begin(), rec_.calls.end(), "certificate web acme.renew"),
            rec_.calls.end());
  EXPECT_FALSE(agent_->jobRun.unsavedJobResult.has_value());
}

TEST_F(WorkPassTest, AnUnsavedJobResultThatStillFailsHoldsBackJobsButNotThePass) {
  ASSERT_TRUE(agent_->enqueue("acme.renew", "web"));
  // Queued before the writes begin to fail, because enqueue needs a successful write.
  base::Result<Job> waiting = agent_->enqueue("scan", "");
  ASSERT_TRUE(waiting);
  int failures = 0;
  rec_.at = "certificate web acme.renew";
  rec_.action = [&] {
    // From the first job's result onwards every write fails, through both passes.
    agent_->stateWrite = [&](std::string_view) -> base::Status {
      ++failures;
      return base::Fail("disk full");
    };
  };
  Process();
  ASSERT_TRUE(agent_->jobRun.unsavedJobResult.has_value());
  rec_.calls.clear();
  Process();
  // One message from each pass: the second tries the write again, fails and keeps the result for
  // another attempt.
  EXPECT_EQ(log_->With("job result persistence failed").size(), 2u);
  EXPECT_TRUE(agent_->jobRun.unsavedJobResult.has_value());
  // No job was taken while the result waits; the periodic work of the pass ran.
  EXPECT_EQ(JobByID(waiting->id).phase, kJobQueued);
  // Due again in this pass because the first one could not store its schedule and put the times
  // back.
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "evaluateRenewals"), 1);
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "runStorePurgeIfDue"), 1);
  for (const std::string& call : rec_.calls) EXPECT_FALSE(call.starts_with("certificate")) << call;
}

}  // namespace
}  // namespace corvane::agent
